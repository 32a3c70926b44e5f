// For the reader's tests only.
#pragma once

#include <string_view>

#include "internal/yaml/yaml.h"

namespace orvanel::yaml::internal {

// ParseYAML with the plain algorithm for multi-line quoted and flow values:
// on a value that is not closed, one more line is joined and the whole value
// is read again from its start. Quadratic; the differential test holds the
// reader to it.
base::Result<Value> ParseYAMLRereading(std::string_view text, int first_line = 1);

// The message of a piece of the document cut to 40 bytes, then "...".
std::string Cut40(std::string_view s);

}  // namespace orvanel::yaml::internal
