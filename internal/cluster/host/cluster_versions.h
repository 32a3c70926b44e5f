// The versions of the components installed on this host (versions.json
// beside the executable, written by the installer and the upgrades), which a
// node's version record carries.
#pragma once

#include <map>
#include <string>

namespace orvanel::cluster::host {

// Component name ("clickhouse", "vector") to version; empty when the file is
// missing or does not decode.
std::map<std::string, std::string> Components(const std::string& root);

}  // namespace orvanel::cluster::host
