#include "internal/base/regex.h"

namespace orvanel::base {

namespace {
bool NameHead(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameByte(char c) { return NameHead(c) || (c >= '0' && c <= '9'); }

// The length of "(?<name>" at s, or 0.
size_t NamedGroupAt(std::string_view s) {
  if (!s.starts_with("(?<") || s.size() < 5 || !NameHead(s[3])) return 0;
  size_t i = 4;
  while (i < s.size() && NameByte(s[i])) ++i;
  return i < s.size() && s[i] == '>' ? i + 1 : 0;
}

// The end of the class opened at p[i] ("["): just past its "]", or the end.
size_t ClassEnd(std::string_view p, size_t i) {
  ++i;
  // A "]" first in a class (after an optional "^") is a literal.
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // [:alpha:] holds a "]" of its own.
      size_t end = p.find(":]", i + 2);
      i = end == std::string_view::npos ? i + 1 : end + 2;
    } else if (c == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return p.size();
}
}  // namespace

std::pair<PatternPart, size_t> PatternPartAt(std::string_view p, size_t i) {
  const char c = p[i];
  if (c == '\\') {
    if (i + 1 == p.size()) return {PatternPart::kEscape, 1};
    if (p[i + 1] != 'Q') return {PatternPart::kEscape, 2};
    size_t end = p.find("\\E", i + 2);
    return {PatternPart::kQuoted, end == std::string_view::npos ? p.size() - i : end + 2 - i};
  }
  if (c == '[') return {PatternPart::kClass, ClassEnd(p, i) - i};
  return {PatternPart::kByte, 1};
}

std::string RewriteNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool opener = false;  // the "?" of an opener just written as "(?P"
  ForEachPatternPart(p, [&](PatternPart kind, std::string_view part) {
    if (std::exchange(opener, false)) return;
    if (kind == PatternPart::kByte && part[0] == '(' &&
        NamedGroupAt(p.substr(static_cast<size_t>(part.data() - p.data()))) > 0) {
      out += "(?P";
      opener = true;
      return;
    }
    out.append(part);
  });
  return out;
}

}  // namespace orvanel::base
