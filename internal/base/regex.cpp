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
}  // namespace

std::string RewriteNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out.push_back(c);
      out.push_back(p[++i]);
      continue;
    }
    if (in_class) {
      // [:alpha:] inside a class holds a "]" of its own.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" first in a class (after an optional "^") is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    if (c == '(' && NamedGroupAt(p.substr(i)) > 0) {
      out += "(?P";
      i += 1;  // the "?" is written; the loop goes on at "<"
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace orvanel::base
