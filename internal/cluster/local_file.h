// This host's cluster file under an install root (/etc/orvanel/cluster.json
// below it): whether this host is in a cluster and as which node, and which
// events table inserts and counts use here.
//
//   auto local = LoadCluster(root);           // none: not in a cluster
//   if (!local) return Fail(local.error());   // a damaged file is an error
//   std::string table = EventsTable(*local);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cluster/membership.h"

namespace orvanel::cluster {

// <root>/etc/orvanel/cluster.json
std::string ClusterFile(std::string_view root);
// None when the file does not exist; otherwise the file as the cluster
// area reads it, or its error unchanged.
base::Result<std::optional<Local>> LoadCluster(std::string_view root);

// The table an insert or a count on this node uses: "events_all" (the
// Distributed table) on a data or ingest node, else "events".
std::string EventsTable(const std::optional<Local>& local);

}  // namespace orvanel::cluster
