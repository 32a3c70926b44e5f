// What the cluster refusals read of the cluster's shared records: each
// node's version record, the upgrade round, the leader lease and the
// rebalance journal. The readers are hooks: the cluster room's by default,
// a test's own where it sets them.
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
#include "internal/cluster/versions.h"
#include "internal/json/stamp.h"
#include "internal/state/store.h"

namespace orvanel::upgrade {

// The cluster room's records: each node's versions (cluster/nodes/<node>.json)
// and the upgrade round (cluster/upgrade.json).
using cluster::NodeVersions;
using cluster::UpgradedNode;
using cluster::UpgradeRound;
using cluster::VersionOrder;
using VersionMap = std::map<std::string, NodeVersions>;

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
