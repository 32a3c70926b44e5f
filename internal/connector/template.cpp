#include "internal/connector/template.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <cctype>

#include "internal/egress/urls/urls.h"

namespace orvanel::connector {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The placeholder that starts at text[i] ("{{" there), its end in *end:
// \{\{\s*([a-z][a-z0-9_.]*)\s*(?:\|\s*([a-z0-9_]+)\s*)?\}\}
bool placeholderAt(std::string_view t, size_t i, placeholder* p) {
  size_t j = i + 2;
  while (j < t.size() && space(t[j])) j++;
  if (j >= t.size() || t[j] < 'a' || t[j] > 'z') return false;
  size_t n = j;
  while (j < t.size() && (lowerDigit(t[j]) || t[j] == '_' || t[j] == '.')) j++;
  std::string_view name = t.substr(n, j - n), filter;
  while (j < t.size() && space(t[j])) j++;
  if (j < t.size() && t[j] == '|') {
    j++;
    while (j < t.size() && space(t[j])) j++;
    size_t f = j;
    while (j < t.size() && (lowerDigit(t[j]) || t[j] == '_')) j++;
    if (j == f) return false;
    filter = t.substr(f, j - f);
    while (j < t.size() && space(t[j])) j++;
  }
  if (j + 1 >= t.size() || t[j] != '}' || t[j + 1] != '}') return false;
  p->begin = i;
  p->end = j + 2;
  p->name = std::string(name);
  p->filter = std::string(filter);
  return true;
}

// Year-month-day and the time, in UTC, from the civil fields; written by
// hand, as a formatting call costs more than the rest of a render.
std::string civil(base::Time t, bool date, bool zone) {
  absl::CivilSecond c = absl::ToCivilSecond(t, absl::UTCTimeZone());
  char buf[32];
  auto put = [&](size_t at, int64_t v, int width) {
    for (int i = width - 1; i >= 0; i--, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  int64_t y = c.year();
  if (y < 0 || y > 9999) return absl::FormatTime(date ? "%Y-%m-%d" : zone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", t,
                                                 absl::UTCTimeZone());
  put(0, y, 4);
  buf[4] = '-';
  put(5, c.month(), 2);
  buf[7] = '-';
  put(8, c.day(), 2);
  if (date) return std::string(buf, 10);
  buf[10] = 'T';
  put(11, c.hour(), 2);
  buf[13] = ':';
  put(14, c.minute(), 2);
  buf[16] = ':';
  put(17, c.second(), 2);
  buf[19] = 'Z';
  return std::string(buf, zone ? 20 : 19);
}

}  // namespace

std::vector<placeholder> placeholders(std::string_view text) {
  std::vector<placeholder> out;
  size_t i = 0;
  while ((i = text.find("{{", i)) != std::string_view::npos) {
    placeholder p;
    if (placeholderAt(text, i, &p)) {
      i = p.end;
      out.push_back(std::move(p));
    } else {
      i++;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kFilters[] = {"rfc3339", "unix", "unix_ms", "date", "datetime"};

}  // namespace

base::Status checkTemplate(std::string_view text) {
  auto ps = placeholders(text);
  for (const auto& p : ps) {
    if (p.filter.empty()) continue;
    bool known = false;
    for (auto f : kFilters) known = known || f == p.filter;
    if (!known) {
      return base::Failf("{}: the filter {} is not one of rfc3339, unix, unix_ms, date, datetime", base::Quote(text),
                         p.filter);
    }
  }
  std::string rest;
  size_t at = 0;
  for (const auto& p : ps) {
    rest.append(text.substr(at, p.begin - at));
    rest += '\0';  // so braces either side of a placeholder do not meet
    at = p.end;
  }
  rest.append(text.substr(at));
  if (rest.find("{{") != std::string::npos || rest.find("}}") != std::string::npos) {
    return base::Failf("{}: a placeholder that does not read", base::Quote(text));
  }
  return base::kOk;
}

vars::rendered vars::value(std::string_view name, std::string_view filter) const {
  if (name == "cursor") return {cursor};
  if (name == "window.start" || name == "window.end") {
    base::Time t = name == "window.start" ? start : end;
    if (filter == "unix") return {std::to_string(absl::ToUnixSeconds(t)), true};
    if (filter == "unix_ms") return {std::to_string(absl::ToUnixMillis(t)), true};
    if (filter == "date") return {civil(t, true, false)};
    if (filter == "datetime") return {civil(t, false, false)};
    return {civil(t, false, true)};
  }
  auto it = settings.find(std::string(name));
  return {it == settings.end() ? std::string() : it->second};
}

vars::rendered vars::single(std::string_view text) const {
  std::string_view t = base::TrimSpace(text);
  auto ps = placeholders(t);
  if (ps.empty() || ps[0].begin != 0 || ps[0].end != t.size()) return {};
  rendered r = value(ps[0].name, ps[0].filter);
  r.lone = true;
  return r;
}

std::string vars::render(std::string_view text, const std::function<std::string(std::string_view)>& escape) const {
  return renderWith(text, placeholders(text), escape);
}

std::string vars::renderWith(std::string_view text, const std::vector<placeholder>& ps,
                             const std::function<std::string(std::string_view)>& escape) const {
  std::string out;
  size_t at = 0;
  for (const auto& p : ps) {
    out.append(text.substr(at, p.begin - at));
    std::string v = value(p.name, p.filter).text;
    out += escape ? escape(v) : v;
    at = p.end;
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> vars::renderField(std::string_view text) const {
  auto ps = placeholders(text);
  std::string_view t = base::TrimSpace(text);
  size_t off = static_cast<size_t>(t.data() - text.data());
  if (!ps.empty() && ps[0].begin == off && ps[0].end == off + t.size()) {
    rendered v = value(ps[0].name, ps[0].filter);
    if (v.text.empty()) return std::nullopt;
    return std::string(text.substr(0, off)) + v.text + std::string(text.substr(off + t.size()));
  }
  return renderWith(text, ps, {});
}

std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::string> vars::renderURL(std::string_view text) const {
  size_t sep = text.find("://");
  std::string_view scheme = sep == std::string_view::npos ? text : text.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string out = std::string(scheme) + "://" + render(rest.substr(0, slash));
  if (slash != std::string_view::npos) out += "/" + render(rest.substr(slash + 1), escapeSegment);
  auto u = ORV_TRY(egress::ParseURL(out));
  if (u.scheme != "https" || u.host.empty()) return base::Failf("{} is not an https URL", base::Quote(out));
  return u.String();
}

std::optional<json::Value> vars::renderBody(const json::Value& v) const {
  switch (v.type()) {
    case json::Type::kNull:
      return std::nullopt;
    case json::Type::kArray: {
      json::Value out = json::Value::NewArray();
      for (const auto& e : v.items()) {
        auto r = renderBody(e);
        out.Push(r ? std::move(*r) : json::Value());
      }
      return out;
    }
    case json::Type::kString: {
      rendered s = single(v.AsString());
      if (s.lone) {
        if (s.text.empty()) return std::nullopt;
        if (s.numeric) return json::Value::Number(s.text);
        return json::Value(s.text);
      }
      return json::Value(render(v.AsString()));
    }
    case json::Type::kObject: {
      json::Value out = json::Value::NewObject();
      for (const auto& [k, m] : v.members()) {
        if (auto r = renderBody(m)) out.members().emplace_back(k, std::move(*r));
      }
      return out;
    }
    case json::Type::kNumber:
      if (auto d = v.AsDouble()) return json::Value(*d);
      return v;
    default:
      return v;
  }
}

}  // namespace orvanel::connector
