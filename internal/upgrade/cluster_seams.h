// What the cluster refusals read of the cluster's shared records: each
// node's version record, the upgrade round, the leader lease and the
// rebalance journal. The records have the cluster room's field names; the
// readers are hooks, so this room builds before the cluster room's own
// readers are there, and tests give their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/json/stamp.h"
#include "internal/state/store.h"

namespace orvanel::upgrade {

// A node's version record (cluster/nodes/<node>.json).
struct NodeVersions {
  std::string Node;
  std::string Engine;
  std::string ClickHouse;
  std::string Vector;
  std::vector<std::string> Roles;
  json::Stamp Seen;
  std::string Via;
  std::string TLSClient;
};

struct UpgradedNode {
  std::string Node;
  std::string From;
  json::Stamp At;
};

// The cluster's upgrade round (cluster/upgrade.json), the parts read here.
struct UpgradeRound {
  std::string Target;
  std::string StartedBy;
  json::Stamp Started;
  std::string From;
  std::vector<UpgradedNode> Nodes;
};

using VersionMap = std::map<std::string, NodeVersions>;
// Tells whether the first version sorts before the second.
using VersionOrder = std::function<bool(std::string_view, std::string_view)>;

struct ClusterSources {
  // Every node's last record; never fails.
  std::function<VersionMap(const base::Context&, const ch::Client*, state::Store&)> Versions;
  // The round; none when absent or unreadable.
  std::function<std::optional<UpgradeRound>(state::Store&)> Round;
  // The lease's holder and whether the lease is live; an error counts as none.
  std::function<std::pair<std::string, bool>(state::Store&)> Leader;
  // The hosts of the rebalance journal; none when absent or unreadable.
  std::function<std::vector<std::string>(state::Store&)> Rebalancing;
  // The members grouped by engine version, one line.
  std::function<std::string(const VersionMap&, const VersionOrder&, const cluster::Membership&)> EngineVersions;
  // Notes on other members' records that may be stale.
  std::function<std::vector<std::string>(const VersionMap&, std::string_view, base::Time, const cluster::Local&)>
      Unconfirmed;
};

// The process's sources; a test or the engine's start replaces them.
ClusterSources& clusterSources();

}  // namespace orvanel::upgrade
