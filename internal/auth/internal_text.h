// Small text steps shared by the package's files.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::auth {

// Trimmed and lower-cased, as names are compared.
std::string NormName(std::string_view name);

}  // namespace orvanel::auth
