// Whether this node may restart on the target version now: the cluster's
// facts gathered once, one server at a time, then judged without asking
// anything. A witness host has rows of its own and never comes here.
//
//   auto facts = gatherClusterFacts(ctx, root, client, *store, local, now);
//   store->Close();
//   for (auto& row : clusterRefusals(from, target, force, facts)) report.rows.push_back(row);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/health/report.h"
#include "internal/cluster/host/replicas.h"
#include "internal/state/store.h"
#include "internal/upgrade/cluster_seams.h"

namespace orvanel::upgrade {

struct clusterFacts {
  cluster::Membership Membership;
  std::string This;
  VersionMap Versions;
  std::map<std::string, std::string> Keepers;   // "" in the quorum, else what is wrong
  std::map<std::string, std::string> Replicas;  // "" fit, else what is wrong
  std::string Leader;
  std::vector<std::string> Rebalancing;
  std::optional<UpgradeRound> Round;
  base::Time Now = base::kZeroTime;
};

// How a Keeper and a data node are asked; the standard ones probe mntr
// with ProbeKeeperAt and read the replica through DataNodeClient.
struct ClusterProbes {
  // The server state mntr gives.
  std::function<base::Result<std::string>(const base::Context&, const std::string& root, const std::string& addr)>
      KeeperState;
  std::function<base::Result<ch::Client>(const std::string& root, const cluster::Node&)> NodeClient;
  std::function<base::Result<cluster::host::ReplicaState>(const base::Context&, const ch::Client&)> Replica;
};
ClusterProbes standardProbes();

// Never fails: a source that does not answer is a problem text or none.
clusterFacts gatherClusterFacts(const base::Context& ctx, const std::string& root, const ch::Client& client,
                                state::Store& store, const cluster::Local& local, base::Time now,
                                const ClusterProbes& probes = standardProbes(),
                                const ClusterSources& sources = clusterSources());

// The rows, in order; pure.
std::vector<health::Check> clusterRefusals(std::string_view installed, std::string_view target, bool force,
                                           const clusterFacts& facts,
                                           const ClusterSources& sources = clusterSources());

// The minor releases from one version to another: 99 across a major.
int64_t minorGap(std::string_view from, std::string_view to);

// The version order of the refusals: release versions numerically, other
// text byte-wise.
bool versionLess(std::string_view a, std::string_view b);

}  // namespace orvanel::upgrade
