// A witness's standalone ClickHouse Keeper: its configuration keeper.xml,
// rendered whole from this host's Local, and its unit orvanel-keeper.service.
//
//   sys.WriteFile(p.KeeperConfig(), KeeperXML(root, local), 0640, "", "orvanel-clickhouse");
//   sys.WriteFile(p.Unit(kKeeperService), KeeperUnitFile(root), 0644, "", "");
#pragma once

#include <string>
#include <string_view>

#include "internal/cluster/membership.h"

namespace orvanel::cluster::host {

// keeper.xml for the node the Local names ("this"). Pure.
std::string KeeperXML(std::string_view root, const cluster::Local& local);
// The witness Keeper's unit. Pure.
std::string KeeperUnitFile(std::string_view root);

}  // namespace orvanel::cluster::host
