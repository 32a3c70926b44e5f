// The bytes of release.pub, carried in the executable (generated at configure time).
#pragma once

#include <string_view>

namespace orvanel::releasekey {
std::string_view CarriedList();
}  // namespace orvanel::releasekey
