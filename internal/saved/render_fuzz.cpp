// libFuzzer target over webhook URL rendering: the input up to its first tab is the
// query part of a template on a fixed base, the rest is the row (a JSON
// object, or else the value of the field "v"). A rendered URL must keep the
// base's scheme, user information, host and path; otherwise the send must be
// refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/saved/render.h"
#include "internal/saved/texts.h"

namespace {

using namespace orvanel;
constexpr std::string_view kBase = "https://user:pw@hooks.example.test:8443/base/path";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\t');
  std::string_view tmpl = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  saved::Row row;
  if (auto v = json::Parse(rest); v.has_value() && v->is_object()) {
    for (const auto& [k, val] : v->members()) row[k] = val;
  } else {
    row["v"] = json::Value(std::string(rest));
  }
  saved::Payload p;
  p.Title = std::string(rest);
  p.Count = static_cast<int64_t>(size);
  saved::tokenEnv env{&p, &row};
  std::string url = std::string(kBase) + "?" + std::string(tmpl);
  saved::renderedURL r = saved::renderURL(url, env);
  if (r.error.empty()) {
    std::string prefix = std::string(kBase) + "?";
    if (r.url.compare(0, prefix.size(), prefix) != 0) {
      std::fprintf(stderr, "rendered URL left the base: %s\n", r.url.c_str());
      std::abort();
    }
    // Query values come out escaped: nothing but the template's own text may
    // hold a "#" or a "/".
    size_t extraHash = 0, tmplHash = 0;
    for (char c : r.url.substr(prefix.size())) extraHash += c == '#';
    for (char c : tmpl) tmplHash += c == '#';
    if (extraHash > tmplHash) {
      std::fprintf(stderr, "a value added a fragment: %s\n", r.url.c_str());
      std::abort();
    }
  } else if (r.error != saved::kURLMoved) {
    std::abort();
  }
  (void)saved::shownURL(url, env);
  // Literal text is the action's own and is never encoded; values are.
  bool plainTemplate = true;
  for (unsigned char c : tmpl) plainTemplate = plainTemplate && c >= 0x20 && c != 0x7f;
  for (auto enc : {saved::encText, saved::encLine}) {
    if (!plainTemplate) break;
    std::string t = saved::render(saved::parseTemplate(tmpl), enc, ", ", env).text;
    for (unsigned char c : t) {
      if (c < 0x20 && c != '\t' && c != '\n') std::abort();
      if (enc == saved::encLine && (c == '\n' || c == '\t')) std::abort();
    }
  }
  return 0;
}
