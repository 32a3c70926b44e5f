/*
 * Parses spath paths into steps and builds the regular expression text for reading XML elements
 * and attributes. A path is cut at its dots; a segment gives a key step for its name, if it has
 * one, then one step per brace group. The two pattern builders escape the name first, so it
 * matches literally.
 */
#include "internal/spl/spath.h"

#include <algorithm>
#include <string>

#include "internal/base/text.h"
#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

// ^[A-Za-z_:][A-Za-z0-9_:-]*$
bool IsXMLName(std::string_view s) {
  // A colon is allowed, so a prefixed name such as xml:lang passes; digits and "-" may only follow
  // the first character.
  auto start = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  };
  if (s.empty() || !start(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!start(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// Exactly these metacharacters: the name's other characters stay as they
// are, so the pattern text is the same wherever it is built.
std::string QuoteName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string XMLElement(std::string_view name) {
  const std::string n = QuoteName(name);
  // (?s) lets the content run over line breaks. Attribute text must begin with white space, so the
  // name a does not match <ab>. The group opened by (?: closes only in the last piece, after the
  // closing tag.
  return "(?s)<" + n + R"((\s[^>]*?)?(?:/>|>(.*?)</)" + n + R"(\s*>))";
}

std::string XMLAttr(std::string_view name) {
  // The leading \s keeps id from matching inside grid. XMLElement's attribute group includes the
  // white space before the first attribute, so that one is found too. The re delimiter is needed
  // because the pattern itself contains )".
  return R"(\s)" + QuoteName(name) + R"re(\s*=\s*(?:"([^"]*)"|'([^']*)'))re";
}

base::Result<std::vector<PathStep>> ParseSpathPath(std::string_view path) {
  if (path.empty()) return base::Fail("spath path is empty");
  // Quoted only for a refusal: most paths parse.
  auto qp = [path] { return base::Quote(path); };
  std::vector<PathStep> steps;
  // An upper bound: at most one key per segment and one step per "{", so a{0}.b reserves 3.
  steps.reserve(1 + static_cast<size_t>(std::count(path.begin(), path.end(), '.')) +
                static_cast<size_t>(std::count(path.begin(), path.end(), '{')));
  size_t from = 0;
  while (true) {
    size_t dot = path.find('.', from);
    std::string_view seg = path.substr(from, dot == path.npos ? path.npos : dot - from);
    // Tested when a further segment begins, so even a lone dot after the attribute is refused.
    if (!steps.empty() && !steps.back().Attr.empty()) {
      return base::Failf("spath path {}: an attribute {{@...}} ends the path", qp());
    }
    size_t brace = seg.find('{');
    std::string_view name = seg.substr(0, brace);
    std::string_view rest = brace == seg.npos ? std::string_view{} : seg.substr(brace);
    // Catches "a..b" and a trailing dot. A segment of braces alone, as in "a.{}", is allowed.
    if (name.empty() && rest.empty()) return base::Failf("spath path {} has an empty step", qp());
    if (name.find('}') != std::string_view::npos) {
      return base::Failf("spath path {} has an unbalanced }}", qp());
    }
    // Steps are filled where they sit in the list.
    if (!name.empty()) SetText(steps.emplace_back().Key, name);
    while (!rest.empty()) {
      size_t close = rest.find('}');
      // Also refuses text between or after brace groups, such as the b of "a{0}b".
      if (rest[0] != '{' || close == std::string_view::npos) {
        return base::Failf("spath path {} has an unbalanced {{", qp());
      }
      std::string_view inside = rest.substr(1, close - 1);
      rest = rest.substr(close + 1);
      if (inside.empty()) {
        steps.emplace_back().Each = true;
      } else if (inside[0] == '@') {
        if (!IsXMLName(inside.substr(1))) {
          return base::Failf("spath path {}: {{{}}} is not an XML attribute", qp(), inside);
        }
        // An attribute must be the last group of a segment that has a name: "{@id}" and
        // "a{@id}{0}" both fail.
        if (name.empty() || !rest.empty()) {
          return base::Failf(
              "spath path {}: an attribute {{@...}} follows an element's name and ends its step",
              qp());
        }
        SetText(steps.emplace_back().Attr, inside.substr(1));
      } else {
        int64_t n;
        if (!ParseInt64(inside, &n) || n < 0) {
          return base::Failf(
              "spath path {}: {{{}}} is not an array index; use {{N}} counting from 0, or {{}} "
              "for every element",
              qp(), inside);
        }
        // For "a{2}" this is the second step, after the key a, with Index 2.
        PathStep& s = steps.emplace_back();
        s.Indexed = true;
        s.Index = n;
      }
    }
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return steps;
}

}  // namespace orvanel::spl
