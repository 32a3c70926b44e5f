// The cluster over HTTP: GET /api/cluster (what this engine knows of its
// cluster, in one report that only reads), GET /api/cluster/upgrades and
// POST /api/cluster/upgrades/{node} (an upgrade step asked of one node,
// through a request document that the node's own engine takes up in
// RunClusterUpgrades), and the health summary's "cluster" member.
//
//   cluster::api::Deps d{.Root = root, .ClusterState = store, .Replicas = picker};
//   health.Cluster = cluster::api::Register(router, std::move(d), cfg, auditor);
//   loops.Start("cluster upgrades", [a](const base::Context& c) { RunClusterUpgrades(c, *a, node); });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/lease.h"
#include "internal/cluster/picker.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/ops/client.h"
#include "internal/server/handler.h"
#include "internal/state/store.h"

namespace orvanel::server {
class Auditor;
struct Config;
}  // namespace orvanel::server

namespace orvanel::cluster::api {

struct nodeUpgradeRequest;

// What the release area records of a request for a node (the upgrade
// notice): whether the node is a witness without an engine, its recorded
// engine version, the request and this host's cluster file.
using RequestNotice = std::function<void(bool witness, const std::string& engine, const nodeUpgradeRequest& req,
                                         const cluster::Local& local)>;

struct Deps {
  std::string Root;     // the installation root; empty: "/"
  std::string Version;  // this engine's
  std::optional<ch::Client> Client;
  std::string Database;  // the events database; empty: "orvanel"
  std::shared_ptr<state::Store> ClusterState;
  // The replica picker; absent outside a cluster. Without its opener (the
  // cluster CA not readable) no other node's ClickHouse is reached.
  std::shared_ptr<cluster::Picker> Replicas;
  // Reads the leader lease; absent: a lease over ClusterState asks.
  std::function<base::Result<cluster::LeaderView>()> LeaseHolder;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Logger;
  RequestNotice NoticeForRequest;  // absent: no notice
  // The root helper's socket; empty: the one under Root.
  std::string HelperSocket;

  std::string root() const { return Root.empty() ? "/" : Root; }
  const logx::Logger& log() const;
  ops::Client opsClient() const;
  base::Result<cluster::LeaderView> holder() const;
};

// The cluster's name and this node's, or none outside a cluster.
std::optional<json::Value> clusterBrief(const Deps& d);

// Fills what d left unset from the server's configuration, registers the
// routes and gives the health summary's "cluster" member.
std::function<std::optional<json::Value>()> Register(server::Router& router, Deps d, const server::Config& c,
                                                     std::shared_ptr<const server::Auditor> audit,
                                                     std::shared_ptr<const Deps>* area = nullptr);

// The loop of a cluster node: at once and then every 2 seconds, this node's
// request and those of the witnesses without an engine that this node
// relays. Returns at once without a cluster state store or a name.
void RunClusterUpgrades(const base::Context& ctx, const Deps& d, const std::string& node);

}  // namespace orvanel::cluster::api
