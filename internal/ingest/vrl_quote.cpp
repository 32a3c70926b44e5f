/*
 * Builds VRL source text from C++ values, byte by byte and with no state kept between calls.
 * String quoting is the base: lists, field names that are no identifiers and time zones pass
 * through it. Regular expressions are translated first and quoted second, and the timestamp helper
 * puts fixed statements around an expression the caller supplies as VRL.
 */
#include "internal/ingest/vrl_quote.h"

#include <fmt/format.h>

#include "internal/ingest/pattern.h"

namespace orvanel::ingest {

std::string vrlString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '{': out += "\\{"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string vrlStringList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += vrlString(list[i]);
  }
  out += "]";
  return out;
}

namespace {
// Compares ASCII ranges, so the locale plays no part and a UTF-8 letter does not count: "é" and
// "1st" both end up quoted.
bool PlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}
}  // namespace

std::string fieldPath(std::string_view name) {
  if (PlainIdentifier(name)) return ".fields." + std::string(name);
  return ".fields." + vrlString(name);
}

std::string vrlRegex(std::string_view re2_pattern) {
  // A refused pattern is quoted as it stands, so the loop below must also cope with a backslash at
  // the very end.
  auto translated = VectorPattern(re2_pattern);
  std::string_view pattern = translated ? std::string_view(*translated) : re2_pattern;
  std::string out = "r'";
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Pairs are taken together: in \\' the two backslashes go out as one pair, then the apostrophe
    // is seen alone and escaped, giving \\\'.
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(c);
      out.push_back(pattern[++i]);
    } else if (c == '\\') {
      out += "\\\\";  // a lone one would escape the closing quote
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string BestEffortTimestampVRL(std::string_view indent, std::string_view expr,
                                   std::string_view timezone) {
  std::string tz = timezone.empty() ? "" : ", timezone: " + vrlString(timezone);
  // The expression is pasted in up to four times, so evaluating it again must be harmless.
  // 1714557600123 is read as milliseconds and 1714557600 as seconds; zero, a negative or a
  // non-number leaves ._time untouched.
  const std::string lines[] = {
      fmt::format("t, err = parse_timestamp({}, \"%+\"{})", expr, tz),
      fmt::format("if err != null {{ t, err = parse_timestamp({}, \"%Y-%m-%d %H:%M:%S%.f\"{}) }}",
                  expr, tz),
      fmt::format("if err != null {{ t, err = parse_timestamp({}, \"%Y-%m-%d %H:%M:%S\"{}) }}",
                  expr, tz),
      "if err == null {",
      "  ._time = t",
      "} else {",
      fmt::format("  n = to_int({}) ?? 0", expr),
      "  if n > 100000000000 {",
      "    ._time = from_unix_timestamp!(n, unit: \"milliseconds\")",
      "  } else if n > 0 {",
      "    ._time = from_unix_timestamp!(n, unit: \"seconds\")",
      "  }",
      "}",
  };
  std::string out;
  for (const auto& line : lines) {
    out += indent;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace orvanel::ingest
