// Helpers the rule and correlation readers share.
#pragma once

#include <optional>
#include <string>

#include "internal/yaml/yaml.h"

namespace orvanel::sigma::internal {

// The scalar text of a value: a number as written, a text trimmed, nothing
// for any other kind.
std::optional<std::string> ScalarText(const yaml::Value& v);

}  // namespace orvanel::sigma::internal
