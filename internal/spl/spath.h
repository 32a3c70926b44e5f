// Paths of spath: keys separated by ".", with {} (every element), {N} (one
// element, from 0) and {@name} (an XML attribute, ending the path).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {

// Plain errors ("spath path is empty", ...).
base::Result<std::vector<PathStep>> ParseSpathPath(std::string_view path);

// The regular expressions of XML reading, shared by the SQL and the engine:
// an element of that name, self-closing or with content (group 1 its
// attribute text, group 2 its content up to the first closing tag of the
// name), and an attribute's value in double or single quotes (group 1 or 2).
std::string XMLElement(std::string_view name);
std::string XMLAttr(std::string_view name);

}  // namespace orvanel::spl
