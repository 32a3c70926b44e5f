// The cluster area: whether this host is a sound member (its cluster file,
// the Keeper count, the Keeper connection, its replicated tables, the shards).
#include <fmt/format.h>

#include "internal/doctor/checks.h"
#include "internal/doctor/cluster_shards_check.h"
#include "internal/install/cluster.h"
#include "internal/install/paths.h"
#include "internal/install/storage_record.h"

namespace orvanel::doctor {

using namespace install;

namespace {

const cluster::Node* thisNode(const cluster::Local& l) {
  for (const auto& n : l.Nodes) {
    if (n.Name == l.This) return &n;
  }
  return nullptr;
}

void quorumRow(checker& c, const cluster::Local& l) {
  const int64_t k = static_cast<int64_t>(l.Keepers().size());
  if (l.Nodes.size() == 1) {
    c.report.Add("cluster quorum", health::kWarn, "one node: nothing is replicated yet",
                 "orvanel cluster join on a second host, then a witness");
  } else if (k < 3) {
    c.report.Add("cluster quorum", health::kWarn, fmt::format("{} Keepers: no failover while one is down", k),
                 "orvanel cluster join --witness on a third host");
  } else if (k % 2 == 1) {
    c.report.Add("cluster quorum", health::kOK, fmt::format("{} Keepers", k));
  } else {
    c.report.Add("cluster quorum", health::kWarn,
                 fmt::format("{} Keepers: an even count tolerates no more failures than {}", k, k - 1),
                 "orvanel cluster join --witness on another host makes the count odd");
  }
}

void replicaRow(checker& c, const base::Context& ctx, std::string_view db, std::string_view table) {
  const std::string name = fmt::format("cluster replica {}", table);
  auto r = ReadReplica(ctx, *c.client, db, table);
  if (!r) {
    c.report.Add(name, health::kWarn, "cannot read system.replicas: " + r.error().message());
  } else if (!r->Found) {
    c.report.Add(name, health::kFail, fmt::format("{}.{} is not replicated", db, table),
                 "orvanel cluster init was interrupted before the conversion; run it again");
  } else if (r->ReadOnly) {
    c.report.Add(name, health::kFail, r->Exception.empty() ? "read-only" : "read-only: " + r->Exception,
                 "the Keeper quorum is lost or the replica metadata is missing; `SYSTEM RESTORE REPLICA` once "
                 "the Keepers are back");
  } else if (r->Delay <= 60) {
    c.report.Add(name, health::kOK,
                 fmt::format("{} of {} replicas active, {} s behind, {} in the queue", r->Active, r->Total, r->Delay,
                             r->Queue));
  } else {
    c.report.Add(name, health::kWarn, fmt::format("{} s behind, {} in the queue", r->Delay, r->Queue),
                 "the replica is catching up; see the Cluster page");
  }
}

}  // namespace

void checker::cluster(const base::Context& ctx) {
  const std::string file = ClusterFile(paths.Root);
  auto loaded = LoadCluster(paths.Root);
  if (!loaded) {
    report.Add("cluster", health::kFail, loaded.error().message(), "check " + file);
    return;
  }
  if (!*loaded) return;
  const cluster::Local& l = **loaded;
  const cluster::Node* self = thisNode(l);
  if (!self) {
    report.Add("cluster", health::kFail, "cluster.json does not say which node this host is", "check " + file);
    return;
  }
  report.Add("cluster", health::kOK,
             fmt::format("node {} ({}) of {}, {} nodes, {} shard(s)", self->Name, self->Addr, l.Name, l.Nodes.size(),
                         l.Shards().size()));
  quorumRow(*this, l);
  clusterTLS(l, now());
  if (!client) return;

  {
    auto qctx = ctx.WithTimeout(std::chrono::seconds(15));
    auto n = client->Query(qctx, "SELECT count() FROM system.zookeeper WHERE path = '/'");
    if (!n) {
      report.Add("cluster keeper", health::kFail, "ClickHouse cannot reach a Keeper: " + n.error().message(),
                 "journalctl -u orvanel-clickhouse.service; with no quorum the replicas are read-only");
    } else {
      report.Add("cluster keeper", health::kOK, "answers");
    }
  }
  const bool data = self->HasRole(cluster::kRoleData);
  if (data) replicaRow(*this, ctx, db.empty() ? "orvanel" : db, "events");
  replicaRow(*this, ctx, "orvanel_meta", "documents");
  if (data || self->HasRole(cluster::kRoleIngest)) {
    std::string cold;
    if (auto s = LoadStorage(paths.Root)) cold = s->ColdVolume();
    shardRows(*this, ctx, l, doctorOpener(paths.Root), cold);
  }
}

}  // namespace orvanel::doctor
