// The host-side readers of the cluster: whether this host is in a cluster
// and as which node (this host's cluster file, /etc/orvanel/cluster.json
// below the root), which events table inserts and counts use here, and one
// table's replication state.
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

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/secrets/secrets.h"

namespace orvanel::install {

// <root>/etc/orvanel/cluster.json
std::string ClusterFile(std::string_view root);
// None when the file does not exist; otherwise the file as the cluster
// area reads it, or its error unchanged.
base::Result<std::optional<cluster::Local>> LoadCluster(std::string_view root);

// The table an insert or a count on this node uses: "events_all" (the
// Distributed table) on a data or ingest node, else "events".
std::string EventsTable(const std::optional<cluster::Local>& local);

// One table's replication state on one server (system.replicas).
struct ReplicaState {
  bool ReadOnly = false;
  int64_t Delay = 0;  // seconds behind
  int64_t Queue = 0;
  int64_t Active = 0;
  int64_t Total = 0;
  std::string Exception;  // empty when the replica has none
  bool Found = false;     // false: the table is not replicated there (or absent)
};
// The statement ReadReplica runs; the names go in as string literals.
std::string replicaQuery(std::string_view database, std::string_view table);
// Bounded by 30 s. A failing server is the error; a table without
// replication is Found false with no error.
base::Result<ReplicaState> ReadReplica(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                       std::string_view table);

struct State;
// Opens the sealed ClickHouse passwords of an install state in place, in
// memory only; key absent: the host has no master key.
base::Status openPasswords(std::string_view root, const secrets::Key& key, State* state);

}  // namespace orvanel::install
