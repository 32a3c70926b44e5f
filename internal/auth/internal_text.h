// Small text steps shared by the package's files.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::auth {

// strings.TrimSpace: Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Trimmed and lower-cased, as names are compared.
std::string NormName(std::string_view name);

}  // namespace orvanel::auth
