// The cluster block of serve. Without a cluster file the engine is a single
// node: it leads, inserts into "events" and has no node name. With one it
// builds its Lease, its leader function answers Held, and the lease loop and
// the membership reconciler run for the engine's whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "cmd/orvanel/serve_loops.h"
#include "internal/ch/client.h"
#include "internal/cluster/lease.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

struct servedCluster {
  std::optional<cluster::Local> local;  // none: not in a cluster
  std::string events_table = "events";
  std::string node_name;
  std::shared_ptr<cluster::Lease> lease;  // data nodes of a cluster only
  std::function<bool()> leader = [] { return true; };
  // Set from this node's entry at start and at each applied membership.
  std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> standing = std::make_shared<std::atomic<bool>>(true);
  bool data = false;
  // Told each membership the reconciler applied here (the replica picker).
  std::function<void(const cluster::Membership&)> applied;
};

// The lease's TTL and the passes of both loops: the defaults (30 s, 10 s)
// unless ORVANEL_TEST_LEASE_TTL and ORVANEL_TEST_CLUSTER_EVERY shorten them.
struct clusterTimes {
  std::chrono::nanoseconds ttl{}, every{};
};
clusterTimes clusterTimesFromEnv();

// Reads the host's cluster file below root; a damaged file is an error.
base::Result<servedCluster> openCluster(std::string_view root, std::shared_ptr<state::Store> store,
                                        const clusterTimes& times);

// An audit event of the engine itself (actor "system").
using engineAuditFunc = std::function<void(std::string_view, std::map<std::string, json::Value>)>;

// The loops "lease", "tls call-off" and "cluster reconciler" (a cluster node
// only). The membership is applied through the root helper's
// "cluster-apply".
void startClusterLoops(backgroundLoops& loops, const servedCluster& c, std::shared_ptr<state::Store> store,
                       const ch::Client& client, std::string root, std::shared_ptr<logx::Logger> log,
                       const clusterTimes& times, engineAuditFunc audit = nullptr);

// One pass of the leader's TLS call-off: a phase whose runner went away
// gets its batch nodes' levels back (fenced by the lease's term) and an
// audit event "cluster.tls.called_off". True when it wrote.
base::Result<bool> tlsCallOffPass(const base::Context& ctx, state::Store& store, const ch::Client* client,
                                  int64_t term, absl::Time now, const engineAuditFunc& audit);

}  // namespace orvanel::cmd
