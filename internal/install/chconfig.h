// ClickHouse's two configuration files, which the installer owns and writes
// whole on every install, upgrade and tune: config.xml (the server) and
// users.xml (two profiles, the engine's and the search account, one quota).
//
//   std::string cfg = ClickHouseConfigOn(p.Root, {"127.0.0.1"}, prof);
//   std::string users = ClickHouseUsersFrom(pw, search_pw, {}, false, prof, lim);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cluster/membership.h"
#include "internal/cluster/membership.h"
#include "internal/install/profile.h"
#include "internal/limits/limits.h"

namespace orvanel::install {

std::string ClickHouseConfigOn(std::string_view root, const std::vector<std::string>& listen, const Profile& prof);
std::string ClickHouseUsersFrom(std::string_view password, std::string_view search_password,
                                const std::vector<std::string>& networks, bool cluster, const Profile& prof,
                                const limits::Limits& search);
// The search account's grants, indented for their place in users.xml.
std::string SearchGrantsXML(bool cluster);

// The addresses ClickHouse's users accept connections from: loopback, then
// every node's address, every moving address and every pending join's
// address, each once; loopback alone outside a cluster.
std::vector<std::string> clusterNetworks(const std::optional<cluster::Local>& local);

}  // namespace orvanel::install
