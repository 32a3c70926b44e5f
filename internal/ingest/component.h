// Names of Vector components. Vector's names are lower-case letters, digits
// and "_", so an input id or sourcetype name is reduced to that alphabet: two
// names that reduce alike would make one component, and the stores refuse
// such pairs.
//
//   componentName("st_", "nginx:access")  // "st_nginx_access"
//   InputComponent("web-in")               // "in_web_in"
#pragma once

#include <string>
#include <string_view>

namespace orvanel::ingest {

// prefix + id lower-cased, each run of characters outside a-z, 0-9 and "_"
// made one "_".
std::string componentName(std::string_view prefix, std::string_view id);
std::string InputComponent(std::string_view id);
std::string FirewallComponent(std::string_view id);

}  // namespace orvanel::ingest
