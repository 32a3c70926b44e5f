// Helpers the host steps share with other steps and subsystems: the names a
// certificate must carry, and the random secrets the installer makes.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace orvanel::install {

// Every name of want is in have, ignoring case.
bool covers(const std::vector<std::string>& have, const std::vector<std::string>& want);
// Every address of want equals one of have (an IPv4 address and its mapped
// IPv6 form are equal).
bool coversIPs(const std::vector<std::string>& have, const std::vector<std::string>& want);
// The names a public certificate authority can certify, from all lists in
// order: trimmed, lower case, dotted, not localhost, each once.
std::vector<std::string> acmeNames(std::initializer_list<std::vector<std::string>> lists);
// n letters and digits from the system's secure random source.
std::string randomSecret(size_t n);

}  // namespace orvanel::install
