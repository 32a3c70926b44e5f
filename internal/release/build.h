// The build settings the generated source carries.
#pragma once

#include <optional>
#include <string_view>

#include "internal/signing/signing.h"

namespace orvanel::release {
std::string_view Version();
// ORVANEL_BUILD_KEY as set; buildKey() reads it.
std::string_view buildKeyText();
// 64 hexadecimal digits, blanks around ignored; anything else is no key.
std::optional<signing::PublicKey> parseBuildKey(std::string_view setting);
}  // namespace orvanel::release
