// Expected SQL in the tests writes a text read as a number by a marker, so
// that the cases read as the SQL around it: NUM(x) for a text's reading
// (numOf of a String), DNUM(x) for an event's value (a Dynamic), ORD(x)
// and DORD(x) for a String's and a Dynamic's ORDER BY item, NTXT(x) for a
// number's text and DTXT(x) for an event's value's text. Markers may nest.
#pragma once

#include <string>
#include <string_view>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql::testing {

inline std::string Numbers(std::string_view want) {
  std::string out;
  for (size_t i = 0; i < want.size();) {
    std::string_view rest = want.substr(i);
    const bool word = i == 0 || !(std::isalnum(static_cast<unsigned char>(want[i - 1])) || want[i - 1] == '_');
    std::string_view mark;
    for (std::string_view m : {"DNUM(", "NUM(", "DORD(", "ORD(", "NTXT(", "DTXT("}) {
      if (word && rest.starts_with(m)) {
        mark = m;
        break;
      }
    }
    if (mark.empty()) {
      out += want[i++];
      continue;
    }
    // The argument: up to the parenthesis that closes the marker's, outside
    // quotes and backquotes.
    size_t at = i + mark.size(), depth = 1;
    char quote = 0;
    for (; at < want.size() && depth > 0; at++) {
      const char c = want[at];
      if (quote) {
        if (c == '\\') at++;
        else if (c == quote) quote = 0;
      } else if (c == '\'' || c == '`') {
        quote = c;
      } else if (c == '(') {
        depth++;
      } else if (c == ')') {
        depth--;
      }
    }
    const std::string arg = Numbers(want.substr(i + mark.size(), at - 1 - (i + mark.size())));
    out += mark == "DNUM("  ? numOf(arg, Kind::kDynamic)
           : mark == "NUM("  ? numOf(arg, Kind::kString)
           : mark == "NTXT(" ? strOf(arg, Kind::kNumber)
           : mark == "DTXT(" ? strOf(arg, Kind::kDynamic)
           : mark == "ORD("  ? textOrder(arg, "")
                             : textOrder("toString(" + arg + ")", arg);
    i = at;
  }
  return out;
}

}  // namespace orvanel::chsql::testing
