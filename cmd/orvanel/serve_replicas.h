// The replicas side of the cluster in serve, on a host with a cluster file:
// the replica picker with its clients to the other data nodes, the one
// adapter that lends it to the search and jobs areas, the replica lists the
// GeoIP, baseline and retention areas walk, this node's version record loop
// and the leader's record of the shards' backup nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/picker.h"
#include "internal/geoip/clickhouse.h"
#include "internal/baseline/manager.h"
#include "internal/jobs/api/api.h"
#include "internal/logx/logx.h"
#include "internal/lookup/engine.h"
#include "internal/retention/reconcile.h"
#include "internal/search/api/api.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

// The picker as the search and jobs areas ask it.
class pickerAdapter final : public search::api::Picker, public jobs::api::ReplicaFinder {
 public:
  explicit pickerAdapter(std::shared_ptr<cluster::Picker> p) : p_(std::move(p)) {}
  search::api::Replica Pick() override;
  search::api::Replica PickConfirmed(const base::Context& ctx) override;
  std::string TableConfirmed(const base::Context& ctx, std::string_view node, std::string_view table) override;
  bool ReadsShards() override;
  std::optional<search::api::Replica> Find(std::string_view node) override;
  std::optional<ch::Client> Find(const std::string& node) override;

 private:
  std::shared_ptr<cluster::Picker> p_;
};

// The engine's Open: the node's ClickHouse at https://addr:8443 with copies
// of the engine's main and search clients that trust only the CA and present
// the engine's cluster client certificate. Fails when the CA file holds no
// certificate; reads files only, never dials.
using replicaOpener = std::function<base::Result<cluster::Replica>(const cluster::Node&)>;
base::Result<replicaOpener> engineOpener(const std::string& root, const std::string& ca_path, const ch::Client& main,
                                         const ch::Client& search);

// The engine's Keeper sessions for the picker's confirmations: TLS with the
// engine's cluster client certificate and the CA at ca_path where clients
// reach the Keepers so, plain otherwise; with the cluster's Keeper identity
// when this host lets the engine read it. Files are read at each open.
using keeperOpener =
    std::function<base::Result<cluster::KeeperSession>(const base::Context&, const cluster::KeeperPoint&)>;
keeperOpener engineKeeper(const std::string& root, const std::string& ca_path);

// The picker's data replicas as the lookups walk them: a search over the
// shards brings each one's copy of a lookup up to date, or joins in the
// engine when one cannot be.
class lookupReplicas final : public lookup::Replicas {
 public:
  explicit lookupReplicas(std::shared_ptr<cluster::Picker> p) : p_(std::move(p)) {}
  std::vector<lookup::Replica> DataReplicas() override;

 private:
  std::shared_ptr<cluster::Picker> p_;
};

// Every data replica as the GeoIP manager loads them; the search account's
// client only when it is an account of its own.
std::vector<geoip::Node> geoipNodes(cluster::Picker& p);
std::vector<baseline::Node> baselineNodes(cluster::Picker& p);
// One replica in step per shard for the retention reconciler; a shard
// without one carries the reason.
std::vector<retention::Target> retentionShards(cluster::Picker& p);

// One pass of this node's version record: its components, ClickHouse's
// version, then the witnesses' records copied from Keeper.
struct nodeVersionsOptions {
  std::string root = "/";
  std::string version;  // the running engine's
  cluster::Local local;
  ch::Client client;
  state::Store* store = nullptr;
  std::shared_ptr<logx::Logger> log;
};
void recordNodeVersions(const base::Context& ctx, const nodeVersionsOptions& o);
// recordNodeVersions at once and then every 60 s.
void runNodeVersions(const base::Context& ctx, const nodeVersionsOptions& o);

// The leader's record of which node backs up each shard. The lease is the
// lease room's: held and term are its Held and Term, wired by serve.
struct backupNodesOptions {
  std::shared_ptr<cluster::Picker> picker;
  state::Store* store = nullptr;
  std::string node;               // this engine's node
  std::function<bool()> held;     // holds the leader lease; absent: never
  std::function<int64_t()> term;  // the lease's term; absent: 0
  std::shared_ptr<logx::Logger> log;
};
// One pass: nothing unless this engine leads a cluster of two shards or more.
void recordBackupNodes(const backupNodesOptions& o, base::Time now);
// A pass every 60 s, the first 60 s after start.
void runBackupNodes(const base::Context& ctx, const backupNodesOptions& o);

}  // namespace orvanel::cmd
