// One table's replication state on one server (system.replicas), as the
// cluster's checks on a host read it.
//
//   auto r = ReadReplica(ctx, client, "orvanel", "events");
//   if (r && r->Found && r->ReadOnly) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"

namespace orvanel::cluster::host {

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

}  // namespace orvanel::cluster::host
