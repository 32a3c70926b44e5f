#include "cmd/orvanel/serve_replicas.h"

#include <map>
#include <utility>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/cluster/backup_nodes.h"
#include "internal/cluster/versions.h"
#include "internal/fsutil/fsutil.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/cluster/host/cluster_versions.h"
#include "internal/cluster/host/keeper_identity.h"

namespace orvanel::cmd {

namespace {

std::optional<ch::Client> value(const std::shared_ptr<const ch::Client>& c) {
  if (!c) return std::nullopt;
  return *c;
}

search::api::Replica forSearch(const cluster::Replica& r) {
  return {.Node = r.Node, .Local = r.Local, .Shard = r.Shard ? std::to_string(r.Shard) : "", .Addr = r.Addr,
          .Drained = r.Drained, .Client = value(r.Client), .Search = value(r.Search), .OutOfStep = r.OutOfStep};
}

// The search account's client only when it signs in as an account of its
// own: a dictionary's source never signs in with the engine's write account.
std::optional<ch::Client> ownReader(const cluster::Replica& r) {
  if (r.Search && r.Client && r.Search->Credentials() == r.Client->Credentials()) return std::nullopt;
  return value(r.Search);
}

// Why the areas that load every data node have no client of r, as the
// picker's own lists say it; "" when they have.
std::string unopened(const cluster::Replica& r) {
  return r.Client || r.Unopened.empty() ? "" : cluster::NoClientWhy(r.Unopened);
}

}  // namespace

search::api::Replica pickerAdapter::Pick() { return forSearch(p_->Pick()); }

// A search over the shards leaves the choice of replicas to ClickHouse,
// whose bound on a replica's delay is in seconds: every replica it may
// choose has its place in the log read here, as a search of one replica
// has its pick's.
search::api::Replica pickerAdapter::PickConfirmed(const base::Context& ctx) {
  if (!p_->ReadsShards()) return forSearch(p_->PickConfirmed(ctx));
  cluster::Replica r = p_->Pick();
  if (std::string note = p_->ShardsConfirmed(ctx); !note.empty()) {
    r.OutOfStep += (r.OutOfStep.empty() ? "" : "; ") + note;
  }
  return forSearch(r);
}

std::string pickerAdapter::TableConfirmed(const base::Context& ctx, std::string_view node, std::string_view table) {
  return p_->TableConfirmed(ctx, node, table);
}

bool pickerAdapter::ReadsShards() { return p_->ReadsShards(); }

std::optional<search::api::Replica> pickerAdapter::Find(std::string_view node) {
  auto r = p_->Find(node);
  if (!r) return std::nullopt;
  return forSearch(*r);
}

std::optional<ch::Client> pickerAdapter::Find(const std::string& node) {
  auto r = p_->Find(node);
  if (!r) return std::nullopt;
  return value(r->Client);
}

base::Result<replicaOpener> engineOpener(const std::string& root, const std::string& ca_path, const ch::Client& main,
                                         const ch::Client& search) {
  auto files = cluster::host::engineTLSFiles(root);
  auto tls = cluster::host::clientTLS(files.Cert, files.Key, ca_path);
  if (!tls) return base::Fail(std::move(tls).error());
  return replicaOpener([tls = *tls, main, search](const cluster::Node& n) -> base::Result<cluster::Replica> {
    std::string host = n.Addr.find(':') != std::string::npos ? "[" + n.Addr + "]" : n.Addr;
    std::string base = fmt::format("https://{}:8443", host);
    auto c = tls.Apply(main.ForServer(base));
    if (!c) return base::Fail(std::move(c).error());
    auto s = tls.Apply(search.ForServer(base));
    if (!s) return base::Fail(std::move(s).error());
    return cluster::Replica{.Client = std::make_shared<const ch::Client>(std::move(*c)),
                            .Search = std::make_shared<const ch::Client>(std::move(*s))};
  });
}

keeperOpener engineKeeper(const std::string& root, const std::string& ca_path) {
  return [root, ca_path](const base::Context& ctx, const cluster::KeeperPoint& k) -> base::Result<cluster::KeeperSession> {
    const std::string identity = cluster::host::localKeeperIdentity(root);
    if (!k.TLS) return cluster::KeeperSession::Open(ctx, k.Addr, nullptr, identity);
    auto files = cluster::host::engineTLSFiles(root);
    cluster::KeeperTLS tls{.CA = ORV_TRY(fsutil::ReadFile(ca_path)),
                           .Cert = ORV_TRY(fsutil::ReadFile(files.Cert)),
                           .Key = ORV_TRY(fsutil::ReadFile(files.Key))};
    return cluster::KeeperSession::Open(ctx, k.Addr, &tls, identity);
  };
}

std::vector<lookup::Replica> lookupReplicas::DataReplicas() {
  std::vector<lookup::Replica> out;
  for (const auto& r : p_->DataReplicas()) out.push_back({r.Node, r.Local, value(r.Client)});
  return out;
}

std::vector<geoip::Node> geoipNodes(cluster::Picker& p) {
  std::vector<geoip::Node> out;
  for (const auto& r : p.DataReplicas()) out.push_back({r.Node, value(r.Client), ownReader(r), unopened(r)});
  return out;
}

std::vector<baseline::Node> baselineNodes(cluster::Picker& p) {
  std::vector<baseline::Node> out;
  for (const auto& r : p.DataReplicas()) out.push_back({r.Node, value(r.Client), unopened(r)});
  return out;
}

std::vector<retention::Target> retentionShards(cluster::Picker& p) {
  std::vector<retention::Target> out;
  for (auto& pick : p.ShardPicks()) {
    retention::Target t{.Shard = pick.Shard, .Node = pick.Replica.Node, .Client = value(pick.Replica.Client)};
    if (!pick.OK) t.Err = pick.Why;
    out.push_back(std::move(t));
  }
  return out;
}

void recordNodeVersions(const base::Context& ctx, const nodeVersionsOptions& o) {
  auto pass = ctx.WithTimeout(std::chrono::seconds(10));
  auto components = cluster::host::Components(o.root);
  std::string clickhouse;
  if (auto v = o.client.Ping(pass)) {
    clickhouse = *v;
  } else {
    clickhouse = components["clickhouse"];
  }
  cluster::NodeVersions rec{.Node = o.local.This,
                            .Engine = o.version,
                            .ClickHouse = clickhouse,
                            .Seen = absl::Now(),
                            .Via = std::string(cluster::kViaEngine),
                            .TLSClient = cluster::host::EngineClientCertState(o.root)};
  for (const auto& n : o.local.Nodes) {
    if (n.Name != o.local.This) continue;
    rec.Roles = n.Roles;
    if (n.HasRole(cluster::kRoleIngest)) rec.Vector = components["vector"];
    // What the servers here run, for the leader that calls off a phase
    // whose runner went away; left out when a probe had no answer, so that
    // the leader goes by the step's record rather than a guess.
    auto probe = cluster::host::probeLocalTLS(pass, o.root, n.KeeperID != 0, false);
    if (auto running = cluster::host::probedLevel(probe, n.TLS, n.KeeperID != 0)) {
      rec.TLSRunning = static_cast<int64_t>(*running);
    }
  }
  if (auto w = cluster::WriteNodeVersions(*o.store, rec); !w) {
    o.log->Warn("this node's versions not recorded", {{"err", w.error()}});
  }
  auto keeper = cluster::KeeperNodeRecords(pass, o.client);
  if (!keeper) return;  // a Keeper that cannot be asked is the doctor's to say
  for (const auto& k : *keeper) {
    if (auto w = cluster::WriteNodeVersions(*o.store, k); !w) {
      o.log->Warn("a witness's versions not copied from Keeper", {{"node", k.Node}, {"err", w.error()}});
    }
  }
}

void runNodeVersions(const base::Context& ctx, const nodeVersionsOptions& o) {
  do {
    recordNodeVersions(ctx, o);
  } while (ctx.SleepFor(std::chrono::seconds(60)));
}

void recordBackupNodes(const backupNodesOptions& o, base::Time now) {
  if (!o.held || !o.held() || !o.picker->Sharded()) return;
  std::map<int64_t, std::string> shards;
  int64_t own = o.picker->LocalShard();
  for (const auto& pick : o.picker->ShardPicks()) {
    if (pick.Shard == own) {
      shards[pick.Shard] = o.node;  // the leader backs up its own shard, whatever its health
    } else if (pick.OK) {
      shards[pick.Shard] = pick.Replica.Node;
    } else {
      // The record then names no node for the shard: say why.
      o.log->Warn("a shard's backup node not recorded",
                  {{"shard", std::to_string(pick.Shard)}, {"err", pick.Why}});
    }
  }
  if (own != 0) shards[own] = o.node;
  auto st = cluster::WriteBackupNodes(*o.store, o.node, o.term ? o.term() : 0, shards, now);
  if (!st) o.log->Warn("the shards' backup nodes not recorded", {{"err", st.error()}});
}

void runBackupNodes(const base::Context& ctx, const backupNodesOptions& o) {
  while (ctx.SleepFor(std::chrono::seconds(60))) recordBackupNodes(o, absl::Now());
}

}  // namespace orvanel::cmd
