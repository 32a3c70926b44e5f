// Where the cluster stands while it is upgraded node by node: each node's
// version record ("cluster/nodes/<node>.json", written by its engine every
// minute when something changed and every 5 minutes otherwise, by upgrades
// and rollbacks, and for a witness copied from Keeper's "/orvanel/nodes"),
// and the one upgrade round under way ("cluster/upgrade.json").
//
//   auto records = cluster::ClusterVersions(ctx, &client, store);
//   std::string line = cluster::EngineVersions(records, nullptr, membership);
//   ORV_CHECK(cluster::UpdateUpgradeRound(store, [&](cluster::UpgradeRound& r) {
//     r.Nodes.push_back({.Node = self, .From = from, .At = now});
//   }));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"
#include "internal/state/store.h"

namespace orvanel::cluster {

// One node's record. A record without Node is ignored by every reader.
struct NodeVersions {
  std::string Node;
  std::string Engine;
  std::string ClickHouse;
  std::string Vector;  // ingest nodes only
  std::vector<Role> Roles;
  json::Stamp Seen;
  std::string Via;        // "engine", "upgrade" or "witness-sync"
  std::string TLSClient;  // the cluster client certificate's expiry, RFC 3339
  // The TLS level the node's servers run, read from its own probes; none on
  // a node that does not probe.
  std::optional<int64_t> TLSRunning;
};

inline constexpr std::string_view kViaEngine = "engine";
inline constexpr std::string_view kViaUpgrade = "upgrade";
inline constexpr std::string_view kViaWitnessSync = "witness-sync";

// A node that finished its upgrade in the round.
struct UpgradedNode {
  std::string Node;
  std::string From;
  json::Stamp At;
};

// A shard's pre-upgrade backup taken in the round.
struct RoundBackup {
  std::string Node;
  std::string Name;
  json::Stamp At;
};

// The cluster's upgrade round. The first three fields are those the change
// and TLS planners read; the order of the stored keys is the ORV_JSON's.
struct UpgradeRound {
  std::string Target;
  std::string StartedBy;
  json::Stamp Started;
  std::string From;
  std::vector<UpgradedNode> Nodes;
  std::map<std::string, RoundBackup> Backups;  // by shard number in decimal

  // The shard's backup of this round, if one was taken.
  std::optional<RoundBackup> Backup(int64_t shard) const;
  void SetBackup(int64_t shard, std::string node, std::string name, base::Time at);
};

inline constexpr std::string_view kNodesPrefix = "cluster/nodes/";
inline constexpr std::string_view kUpgradeDoc = "cluster/upgrade.json";
// The Keeper path witnesses record their versions under.
inline constexpr std::string_view kKeeperNodes = "/orvanel/nodes";

// "cluster/nodes/<node>.json".
std::string NodeVersionsDoc(std::string_view node);

// Writes the record unless the stored one is the same and under 5 minutes
// old; false when nothing was written, also when another writer won the
// conditional write.
base::Result<bool> WriteNodeVersions(state::Store& store, const NodeVersions& record);
// Every decodable record under "cluster/nodes/", by the node it names.
base::Result<std::map<std::string, NodeVersions>> ReadNodeVersions(state::Store& store);
// The witnesses' records under "/orvanel/nodes", through ClickHouse's
// system.zookeeper; none when the path does not exist.
base::Result<std::vector<NodeVersions>> KeeperNodeRecords(const base::Context& ctx, const ch::Client& client);
// The store's records with every newer Keeper record over them; client
// may be null. Never fails: a source that cannot be read adds nothing.
std::map<std::string, NodeVersions> ClusterVersions(const base::Context& ctx, const ch::Client* client,
                                                    state::Store& store);

// The numbers of a release version ("v1.7.0-rc1" is 1, 7, 0); false when
// the text is none.
std::pair<std::vector<int64_t>, bool> versionParts(std::string_view v);
// -1, 0 or 1 and true; (0, false) when either side is no release version.
std::pair<int, bool> CompareVersions(std::string_view a, std::string_view b);

// Tells whether the first version sorts before the second.
using VersionOrder = std::function<bool(std::string_view, std::string_view)>;
// The membership's nodes grouped by engine version ("1.8.2: a, b; 1.9.0: c;
// no record: w"); order null sorts the versions as text.
std::string EngineVersions(const std::map<std::string, NodeVersions>& records, const VersionOrder& order,
                           const Membership& membership);
// The other members' records that an upgrade's version count cannot trust
// yet: too old, or written by an upgrade that the engine has not confirmed.
std::vector<std::string> unconfirmedRecords(const std::map<std::string, NodeVersions>& records,
                                            std::string_view self, base::Time now, const Local& local);

// Missing: none and no error. A document that does not decode: none, with
// *version set and the error.
base::Result<std::optional<UpgradeRound>> ReadUpgradeRound(state::Store& store, std::string* version = nullptr);
// Conditional on expected ("" for a new round); the new version.
base::Result<std::string> WriteUpgradeRound(state::Store& store, std::string_view expected,
                                            const UpgradeRound& round);
// Read, edit, write, again on a lost race: six attempts in all.
base::Status UpdateUpgradeRound(state::Store& store, const std::function<void(UpgradeRound&)>& edit);

ORV_JSON_NAMED(NodeVersions, "cluster.NodeVersions", F("node", &NodeVersions::Node),
               F("engine", &NodeVersions::Engine), F("clickhouse", &NodeVersions::ClickHouse, kOmitEmpty),
               F("vector", &NodeVersions::Vector, kOmitEmpty), F("roles", &NodeVersions::Roles, kOmitEmpty),
               F("seen", &NodeVersions::Seen), F("via", &NodeVersions::Via, kOmitEmpty),
               F("tls_client", &NodeVersions::TLSClient, kOmitEmpty),
               F("tls_running", &NodeVersions::TLSRunning, kOmitEmpty))
ORV_JSON_NAMED(UpgradedNode, "cluster.UpgradedNode", F("node", &UpgradedNode::Node),
               F("from", &UpgradedNode::From, kOmitEmpty), F("at", &UpgradedNode::At))
ORV_JSON_NAMED(RoundBackup, "cluster.RoundBackup", F("node", &RoundBackup::Node), F("name", &RoundBackup::Name),
               F("at", &RoundBackup::At))
ORV_JSON_NAMED(UpgradeRound, "cluster.UpgradeRound", F("target", &UpgradeRound::Target),
               F("from", &UpgradeRound::From, kOmitEmpty), F("started_by", &UpgradeRound::StartedBy),
               F("started", &UpgradeRound::Started), F("nodes", &UpgradeRound::Nodes, kOmitEmpty),
               F("backups", &UpgradeRound::Backups, kOmitEmpty))

}  // namespace orvanel::cluster
