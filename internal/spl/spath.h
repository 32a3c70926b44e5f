// Paths of spath: keys separated by ".", with {} (every element), {N} (one
// element, from 0) and {@name} (an XML attribute, ending the path).
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {

// Plain errors ("spath path is empty", ...).
base::Result<std::vector<PathStep>> ParseSpathPath(std::string_view path);

}  // namespace orvanel::spl
