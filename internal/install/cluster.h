// The host-side readers of the cluster: whether this host is in a cluster
// and as which node (this host's cluster file, /etc/orvanel/cluster.json
// below the root), which events table inserts and counts use here, one
// table's replication state, and the ClickHouse client of another node.
// The cluster area owns the file's form and its validation.
//
//   auto local = LoadCluster(root);           // none: not in a cluster
//   if (!local) return Fail(local.error());   // a damaged file is an error
//   std::string table = EventsTable(*local);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cluster/membership.h"

namespace orvanel::install {

// <root>/etc/orvanel/cluster.json
std::string ClusterFile(std::string_view root);
// None when the file does not exist; otherwise the file as the cluster
// area reads it, or its error unchanged.
base::Result<std::optional<cluster::Local>> LoadCluster(std::string_view root);

// The table an insert or a count on this node uses: "events_all" (the
// Distributed table) on a data or ingest node, else "events".
std::string EventsTable(const std::optional<cluster::Local>& local);

class Sys;

// A cluster membership document as the root helper's "cluster-apply" gets
// it: the cluster it belongs to. The cluster area owns the rest.
struct Membership {
  std::string ID;
};
base::Result<Membership> ParseMembership(std::string_view text);
// Brings this host's files to the membership; what changed. Until the
// cluster area renders those files, nothing does.
base::Result<std::vector<std::string>> ApplyMembership(std::string_view root, Sys& sys, const Membership& m);

}  // namespace orvanel::install
