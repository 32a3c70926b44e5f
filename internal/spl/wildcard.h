// Field-name patterns whose "*" stand for any text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace orvanel::spl {

// The number of "*" in a field name or pattern.
inline int64_t WildcardCount(std::string_view s) { return std::count(s.begin(), s.end(), '*'); }

}  // namespace orvanel::spl
