// The build settings the generated source carries.
#pragma once

#include <string_view>

namespace orvanel::release {
std::string_view Version();
// ORVANEL_BUILD_KEY as set; buildKey() reads it.
std::string_view buildKeyText();
}  // namespace orvanel::release
