// strconv.ParseBool, for flags and query keys alike.
#pragma once

#include <optional>
#include <string_view>

namespace orvanel::base {

// 1, t, T, TRUE, true, True and their false forms; none for anything else.
inline std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace orvanel::base
