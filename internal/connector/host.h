// Where a connector may go: host patterns (labels, "*" for any one label),
// and the address hosts an app must declare.
//
//   connector::hostAllowed("API.Example.com.", {"*.example.com"});   // true
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::connector {

// Two or more labels; each "*" or 1 to 63 of a-z, 0-9 and "-", not at either end.
bool isHostPattern(std::string_view s);
bool matchHost(std::string_view host, std::string_view pattern);
bool hostAllowed(std::string_view host, const std::vector<std::string>& patterns);
// The URL's host without port or brackets, lower-cased.
base::Result<std::string> urlHost(std::string_view url);
// Four labels of digits or "*" (a leading "*." counting as one).
bool IsAddressHost(std::string_view pattern);

}  // namespace orvanel::connector
