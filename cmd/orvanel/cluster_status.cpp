// `orvanel cluster status`: the membership as this host holds it and, on an
// installed data or ingest node, the live state around it, one line per
// finding; a reading that fails says so on its line and the report goes on.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/cluster_cmd.h"
#include "internal/cluster/backup_nodes.h"
#include "internal/cluster/lease.h"
#include "internal/cluster/tls.h"
#include "internal/cluster/versions.h"
#include "internal/egress/manager.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/replicas.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_rebalance.h"
#include "internal/cluster/host/cluster_shards.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/profile.h"
#include "internal/install/statestore.h"

namespace orvanel::cmd {

namespace {

// Times print in UTC to the minute, whatever the host's zone: a membership created at
// 2026-03-01T09:00:00Z shows as "2026-03-01 09:00 UTC". The live test matches this text literally.
std::string statusTime(absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M UTC", t, absl::UTCTimeZone()); }

// Formats one finding and hands it to writeAll for descriptor 1. The live test captures the report
// by putting a file over that descriptor with dup2, so output must keep going there. The format
// has to be a literal, which fmt checks against the arguments when compiling.
template <typename... A>
void say(fmt::format_string<A...> f, A&&... a) {
  writeAll(1, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace

// Describes, joined by "; ", what the Keeper's membership has that this host's file has not yet.
// Each phrase gives the Keeper's value as the present one and the file's value after "not".
// clusterStatus calls it only when the two encodings differ, so it never has to answer "no
// difference".
std::string membershipDifference(const cluster::Membership& file, const cluster::Membership& keeper) {
  std::vector<std::string> out;
  auto find = [](const cluster::Membership& m, const std::string& name) -> const cluster::Node* {
    for (const auto& n : m.Nodes) {
      if (n.Name == name) return &n;
    }
    return nullptr;
  };
  // Nodes are matched by name, first from the Keeper's side for joins and changed fields, then
  // from the file's side for removals. A renamed node would therefore read as one joined and one
  // removed.
  for (const auto& k : keeper.Nodes) {
    const cluster::Node* f = find(file, k.Name);
    if (!f) {
      out.push_back(k.Name + " joined");
      // A node that the file lacks has nothing to compare with: f is null here, and the checks
      // below dereference it.
      continue;
    }
    if (f->IsDrained() != k.IsDrained()) out.push_back(k.Name + (k.IsDrained() ? " drained" : " back in service"));
    if (cluster::ShardOf(*f) != cluster::ShardOf(k)) {
      out.push_back(fmt::format("{} in shard {} (not {})", k.Name, cluster::ShardOf(k), cluster::ShardOf(*f)));
    }
    if (f->Addr != k.Addr) out.push_back(fmt::format("{} at {} (not {})", k.Name, k.Addr, f->Addr));
    if (f->Moving != k.Moving) {
      // Moving is empty when no move is under way, so a changed value means either that a move
      // ended or that there is a new destination.
      out.push_back(k.Moving.empty() ? k.Name + " no longer moving" : k.Name + " moving to " + k.Moving);
    }
    if (f->Roles != k.Roles) {
      out.push_back(fmt::format("{} with roles {} (not {})", k.Name, absl::StrJoin(k.Roles, ", "),
                                absl::StrJoin(f->Roles, ", ")));
    }
    if (f->KeeperID != k.KeeperID) {
      // A KeeperID of 0 means the node runs no Keeper. Going from 2 to 0 gives "n2 no longer a
      // Keeper"; going from 0 to 2 gives "n2 Keeper 2 (not 0)".
      out.push_back(k.KeeperID == 0 ? k.Name + " no longer a Keeper"
                                    : fmt::format("{} Keeper {} (not {})", k.Name, k.KeeperID, f->KeeperID));
    }
    if (f->TLS != k.TLS) {
      out.push_back(fmt::format("{} at TLS level {} (not {})", k.Name, cluster::TLSLevelName(k.TLS),
                                cluster::TLSLevelName(f->TLS)));
    }
  }
  for (const auto& f : file.Nodes) {
    if (!find(keeper, f.Name)) out.push_back(f.Name + " removed");
  }
  const auto& kc = keeper.Change;
  const auto& fc = file.Change;
  // A change is told apart by its action and target alone. If just its times or its author differ,
  // nothing is added here. When one change has replaced another, only the new one is named;
  // "ended" is said when Keeper holds no change at all.
  if (kc && (!fc || fc->Action != kc->Action || fc->Target != kc->Target)) {
    out.push_back(fmt::format("a {} of {} under way", kc->Action, kc->Target));
  } else if (!kc && fc) {
    out.push_back(fmt::format("the {} of {} ended", fc->Action, fc->Target));
  }
  // Only the counts are compared. One reservation exchanged for another leaves the count as it
  // was, and if nothing else differs the catch-all line below covers it.
  if (keeper.Joins.size() != file.Joins.size()) {
    out.push_back(fmt::format("{} join reservations (not {})", keeper.Joins.size(), file.Joins.size()));
  }
  if (keeper.Retiring.size() != file.Retiring.size()) {
    out.push_back(fmt::format("{} shards retiring (not {})", keeper.Retiring.size(), file.Retiring.size()));
  }
  // The encodings differed, yet no check above found where. The caller puts this text in
  // parentheses in its note, so an empty string would leave the note without a reason.
  if (out.empty()) out.push_back("records that the node table does not show (the TLS state, cancelled joins, times)");
  return absl::StrJoin(out, "; ");
}

// Builds the line about a rebalance that stopped part-way, newline included, or returns an empty
// string when no host is listed, which the caller takes as nothing to print.
std::string rebalanceStatusLine(state::Store& store) {
  std::vector<std::string> twice;
  auto [hosts, from] = cluster::host::rebalancingHosts(store, &twice);
  if (hosts.empty()) return "";
  std::vector<std::string> items;
  for (const auto& h : hosts) {
    // The parenthesis opened here is closed only when the item is pushed, so that the warning
    // about a copy sent twice lands inside it.
    std::string item = fmt::format("{} (from shard {}", h, from[h]);
    if (std::find(twice.begin(), twice.end(), h) != twice.end()) {
      item += "; its copy was sent twice and still fell short: compare its events on both shards by hand";
    }
    items.push_back(item + ")");
  }
  return fmt::format("rebalance: stopped part-way; {} lists {}\n", cluster::host::kRebalanceDoc, absl::StrJoin(items, ", "));
}

// Walks the membership rather than the records, so every node gets a line even without a record,
// and a record whose node has left the membership is not shown.
void printClusterVersions(const base::Context& ctx, const ch::Client& client, state::Store& store,
                          const cluster::Local& local) {
  auto records = cluster::ClusterVersions(ctx, &client, store);
  const absl::Time now = absl::Now();
  say("versions:\n");
  for (const auto& n : local.Nodes) {
    auto it = records.find(n.Name);
    if (it == records.end() || it->second.Engine.empty()) {
      say("  {:<16} no record (an engine before 1.3.0, or a witness not yet upgraded by this version)\n", n.Name);
      continue;
    }
    const cluster::NodeVersions& v = it->second;
    std::string text = "engine " + v.Engine;
    if (!v.ClickHouse.empty()) text += ", ClickHouse " + v.ClickHouse;
    if (!v.Vector.empty()) text += ", Vector " + v.Vector;
    // A record is marked only once it is more than 15 minutes old. At 12:00, one seen at 11:50
    // prints without a time, and one seen at 11:40 gets "last seen".
    if (absl::Time(v.Seen) < now - absl::Minutes(15)) text += ", last seen " + statusTime(v.Seen);
    say("  {:<16} {}\n", n.Name, text);
  }
  // Two layers are tested: the read may fail, or succeed with no round recorded. Either way the
  // upgrade line is left out.
  auto round = cluster::ReadUpgradeRound(store);
  if (!round || !*round) return;
  std::vector<std::string> done;
  for (const auto& u : (*round)->Nodes) done.push_back(u.Node);
  say("upgrade:   to {}, started on {} at {}; done: {}\n", (*round)->Target, (*round)->StartedBy,
      statusTime((*round)->Started), done.empty() ? "none" : absl::StrJoin(done, ", "));
}

namespace {

// The cluster's znodes that do not admit its identity alone, and what to do.
void printKeeperStrays(const base::Context& ctx, const std::string& root, const cluster::Local& local) {
  auto pass = cluster::host::surveyFromMember(ctx.WithTimeout(std::chrono::seconds(30)), root, local, local.This);
  // Status and Strays are independent, since a survey can find strays and still fail before its
  // end. The all-clear needs both a completed survey and no strays; a failed survey prints what it
  // found and then "not all checked", or "not checked" if it found none.
  if (pass.Status && pass.Strays.empty()) {
    say("keeper acl: every znode under {} admits the cluster's identity alone\n",
        absl::StrJoin(cluster::host::kClusterZnodeTrees, " and "));
  }
  for (const auto& stray : pass.Strays) say("keeper acl: {}\n", stray.Text());
  if (!pass.Status) {
    say("keeper acl: {}: {}\n", pass.Strays.empty() ? "not checked" : "not all checked", pass.Status.error().message());
  }
}

}  // namespace

// Prints the report from the membership outwards: the table first, then the Keepers, the other
// data nodes, this host's ClickHouse and last what the state store holds. It returns an error only
// when the cluster file cannot be loaded or the local ClickHouse client cannot be opened.
base::Status clusterStatus(const clusterRun& r) {
  const base::Context& ctx = *r.ctx;
  hostpaths::Paths p{r.root};
  auto loaded = cluster::LoadCluster(r.root);
  if (!loaded) return base::Fail(std::move(loaded).error());
  // The outer result says whether loading worked, the inner one whether there is a cluster at all.
  // A host outside any cluster is a normal answer and returns success.
  if (!*loaded) {
    say("this host is not in a cluster ({} is absent); `orvanel cluster init --addr IP` makes it the first node\n",
        p.ClusterFile());
    return base::kOk;
  }
  // A working copy, because its membership part may be replaced by the Keeper's below.
  cluster::Local local = **loaded;
  // Kept as a function because the answer points into local.Nodes and must be looked up again once
  // that list is replaced. It is null when the table does not list this host.
  auto findSelf = [&]() -> const cluster::Node* {
    for (const auto& n : local.Nodes) {
      if (n.Name == local.This) return &n;
    }
    return nullptr;
  };
  const cluster::Node* self = findSelf();
  // The Keeper copy is written as each membership is applied: right after a
  // join this host's file may not have the new node yet.
  if (self && !r.sys->Rehearsal) {
    auto copy = cluster::host::ReadKeeperMembership(ctx.WithTimeout(std::chrono::seconds(10)), *r.sys, r.root,
                                                     "127.0.0.1");
    bool listed = false;
    for (const auto& n : copy.membership.Nodes) listed = listed || n.Name == local.This;
    // The Keeper's copy is used only if it carries the same cluster ID and lists this host;
    // otherwise the report stays with the file and prints no note.
    if (copy.err && copy.membership.ID == local.ID && listed) {
      // The qualified call encodes only the shared membership part. The host's own This is not
      // part of what is compared with the Keeper's copy.
      auto mine = local.Membership::Encode();
      auto theirs = copy.membership.Encode();
      if (mine && theirs && *mine != *theirs) {
        if (self->HasRole(cluster::kRoleWitness)) {
          say("note:      {} is behind the membership in Keeper (in Keeper: {}); `sudo orvanel cluster "
              "witness-sync`, or {} runs within a minute. Shown below: the membership in Keeper.\n",
              p.ClusterFile(), membershipDifference(local, copy.membership), "orvanel-witness-sync.timer");
        } else {
          say("note:      {} is behind the membership in Keeper (in Keeper: {}): an update is pending, which "
              "this host's engine applies within 10 seconds. Shown below: the membership in Keeper.\n",
              p.ClusterFile(), membershipDifference(local, copy.membership));
        }
        // Assigns the base part only, so local.This keeps naming this host. The old nodes are gone
        // after this, which is why self is looked up again; it cannot become null, as the copy was
        // checked to list this host.
        static_cast<cluster::Membership&>(local) = copy.membership;
        self = findSelf();
      }
    }
  }
  say("cluster:   {} ({}), created {}\n", local.Name, local.ID, statusTime(local.Created));
  say("this node: {}\n", local.This);
  std::vector<std::string> entries;
  const auto shards = local.Shards();
  for (int64_t s : shards) {
    std::vector<std::string> names;
    for (const auto& n : local.Nodes) {
      // Only data nodes are listed under a shard; a witness or an ingest node appears in the node
      // table further down.
      if (n.HasRole(cluster::kRoleData) && cluster::ShardOf(n) == s) names.push_back(n.Name);
    }
    entries.push_back(fmt::format("shard {}: {}", s, absl::StrJoin(names, ", ")));
  }
  say("shards:    {} ({})\n", shards.size(), absl::StrJoin(entries, "; "));
  const auto keepers = local.Keepers();
  const size_t k = keepers.size();
  // A quorum is a majority: with 2 Keepers it is 2, with 1 it is 1, so below three the loss of one
  // stops it. This has to be tested before the parity, or 1 would count as a good odd number.
  if (k < 3) {
    say("quorum:    {} Keeper(s): no failover while one is down\n", k);
  } else if (k % 2 == 1) {
    say("quorum:    {} Keepers, one may be down\n", k);
  } else {
    // With 4 Keepers the majority is 3, so one may fail, the same as with 3 Keepers, where the
    // majority is 2.
    say("quorum:    {} Keepers, an even count: no more failures tolerated than with {}; a witness makes it odd\n", k,
        k - 1);
  }
  // A join whose node is in the table is used: the file of the host that
  // joined still carries its reservation until the next membership.
  std::vector<std::string> addrs;
  for (const auto& j : local.Joins) {
    bool used = std::any_of(local.Nodes.begin(), local.Nodes.end(), [&](const cluster::Node& n) {
      // Both sides are brought to canonical form first, so that two spellings of one address still
      // match.
      return cluster::CanonicalAddr(n.Addr) == cluster::CanonicalAddr(j.Addr);
    });
    if (!used) addrs.push_back(j.Addr);
  }
  if (!addrs.empty()) {
    say("pending:   {} bundle(s) not yet used, for {}; `orvanel cluster bundle --cancel ADDRESS` takes one back\n",
        addrs.size(), absl::StrJoin(addrs, ", "));
  }
  for (const auto& rs : local.Retiring) {
    say("removing:  shard {} since {} (on {}): {}; `orvanel cluster remove-shard {}` goes on with it\n", rs.Shard,
        statusTime(rs.Started), rs.By,
        rs.Emptied ? "its events moved, its nodes next" : "out of the routing, its events moving", rs.Shard);
  }
  if (local.Change) {
    const auto& c = *local.Change;
    say("changing:  `orvanel {}` since {} (on {}{}); another change refuses until it ends, and run again it goes on "
        "from where it stopped\n",
        cluster::ChangeCommand(c), statusTime(c.Started), c.By,
        c.Renewed.IsZero() ? std::string() : ", renewed " + statusTime(c.Renewed));
  }
  say("nodes:\n{}", local.Summary());
  // A rehearsal ends here. The Keeper read above is skipped for it too, so it shows the file's
  // membership alone; everything below contacts running services.
  if (r.sys->Rehearsal) return base::kOk;

  for (const auto& kn : keepers) {
    // The cluster's own Keepers: an internal call, never judged as outbound.
    auto info = cluster::host::ProbeKeeperAt(egress::Internal(ctx.WithTimeout(std::chrono::seconds(5))), r.root,
                                             local.KeeperClientAddr(kn));
    if (!info) {
      say("keeper {} ({}): not answering: {}\n", kn.KeeperID, kn.Name, info.error().message());
    } else if (info->State == "leader") {
      say("keeper {} ({}): leader, {} of {} followers in sync\n", kn.KeeperID, kn.Name, info->SyncedFollowers,
          info->Followers);
    } else {
      say("keeper {} ({}): {}\n", kn.KeeperID, kn.Name, info->State);
    }
  }
  if (self) printKeeperStrays(ctx, r.root, local);
  const bool data = self && self->HasRole(cluster::kRoleData);
  // What follows needs this host's own ClickHouse, hence an installed data or ingest node. The
  // null test comes first because the role test dereferences self.
  if (!self || !(data || self->HasRole(cluster::kRoleIngest)) || !p.Installed()) {
    say("this node runs a Keeper only; the replicas and the leader show on a data node\n");
    return base::kOk;
  }
  for (const auto& n : local.Nodes) {
    // This host is skipped because its ClickHouse is read through the local client below.
    if (!n.HasRole(cluster::kRoleData) || n.Name == local.This) continue;
    auto c = cluster::host::DataNodeClient(r.root, n);
    if (!c) {
      say("node {} ({}): {}\n", n.Name, n.Addr, c.error().message());
      continue;
    }
    auto version = c->Ping(ctx.WithTimeout(std::chrono::seconds(10)));
    if (!version) {
      say("node {} ({}): ClickHouse not answering over TLS: {}\n", n.Name, n.Addr, version.error().message());
    } else {
      say("node {} ({}): ClickHouse {} answers over TLS\n", n.Name, n.Addr, *version);
    }
  }
  const char* dsn = std::getenv("ORVANEL_CH_DSN");
  auto opened = ch::Client::Open(dsn && *dsn ? dsn : "http://127.0.0.1:8123", "");
  if (!opened) return base::Fail(std::move(opened).error());
  const ch::Client& client = *opened;
  std::vector<std::pair<std::string, std::string>> tables;
  // An ingest node holds no replica of the events, so only the state table is checked there.
  if (data) {
    tables = {{"orvanel", "events"}, {"orvanel_meta", "documents"}};
  } else {
    say("this node is an ingest node: its events table routes to the shards, which hold the events\n");
    tables = {{"orvanel_meta", "documents"}};
  }
  for (const auto& [db, table] : tables) {
    auto rep = cluster::host::ReadReplica(ctx, client, db, table);
    if (!rep) {
      say("replica {}.{}: cannot read system.replicas: {}\n", db, table, rep.error().message());
    } else if (!rep->Found) {
      say("replica {}.{}: not replicated\n", db, table);
    } else {
      say("replica {}.{}: {} of {} active, {} s behind, {} in the queue{}{}\n", db, table, rep->Active, rep->Total,
          rep->Delay, rep->Queue, rep->ReadOnly ? ", READ-ONLY" : "",
          rep->Exception.empty() ? "" : "; " + rep->Exception);
    }
  }
  const std::string root = r.root;
  auto opener = [root](const cluster::Node& n) { return cluster::host::DataNodeClient(root, n); };
  for (const auto& s : cluster::host::ReadShards(ctx, &client, opener, local)) {
    std::string nodes = absl::StrJoin(s.Nodes, ", ");
    if (!s.Error.empty()) {
      say("shard {} ({}): {}\n", s.Shard, nodes, s.Error);
    } else {
      say("shard {} ({}): read on {}, {} of {} active, {} s behind; {} events, {}, {} parts\n", s.Shard, nodes, s.Node,
          s.ActiveReplicas, s.TotalReplicas, s.Delay, s.Rows, install::Human(s.Bytes), s.Parts);
    }
  }
  auto queue = cluster::host::ReadDistQueue(ctx, client);
  // Refused files are tested as well as waiting ones: with 0 waiting and 2 refused, the queue must
  // not be reported as empty.
  if (!queue) {
    say("insert queue: cannot read system.distribution_queue: {}\n", queue.error().message());
  } else if (queue->Files != 0 || queue->BrokenFiles != 0) {
    say("insert queue: {} waiting for a shard ({}), {} refused for good{}\n", queue->Files,
        install::Human(queue->Bytes), queue->BrokenFiles,
        queue->LastError.empty() ? "" : "; last error: " + queue->LastError);
  } else {
    say("insert queue: empty\n");
  }
  auto state = install::OpenState(ctx, r.root, &client);
  // The versions, the leader, the backups and the rebalance all come from the store. Without it
  // the leader line gives the reason and the report ends, still as a success.
  if (!state) {
    say("leader:    unknown ({})\n", state.error().message());
    return base::kOk;
  }
  std::shared_ptr<state::Store> store = std::move(state->store);
  printClusterVersions(ctx, client, *store, local);
  cluster::Lease lease({.Store = store, .Node = local.This});
  auto holder = lease.Holder();
  if (!holder) {
    say("leader:    unknown ({})\n", holder.error().message());
  } else if (holder->Live) {
    say("leader:    {}\n", holder->Node);
  } else {
    say("leader:    none holds the lease\n");
  }
  // Which node takes a shard's backup is worked out from the lease holder, so these lines need a
  // live one. With a single shard they are left out.
  if (holder && holder->Live && shards.size() > 1) {
    std::vector<int> nums(shards.begin(), shards.end());
    std::map<int, cluster::ShardBackup> records;
    if (auto got = cluster::ReadShardBackups(*store, nums)) records = std::move(*got);
    for (int64_t s : shards) {
      std::string by;
      if (auto answer = cluster::BackupNode(*store, holder->Node, s, absl::Now(), local)) by = answer->node;
      auto it = records.find(static_cast<int>(s));
      if (it == records.end()) {
        say("backup shard {}: {} takes it; none recorded yet\n", s, by);
      } else if (it->second.OK) {
        say("backup shard {}: {} takes it; the last, {} on {}, {}\n", s, by, it->second.Name, it->second.Node,
            statusTime(it->second.Time));
      } else {
        say("backup shard {}: {} takes it; the last, {} on {}, failed: {}\n", s, by, statusTime(it->second.Time),
            it->second.Node, it->second.Error);
      }
    }
  }
  // The line is already formatted and ends in a newline, so it is written as it is; say accepts
  // only a literal format.
  if (std::string line = rebalanceStatusLine(*store); !line.empty()) writeAll(1, line);
  (void)store->Close();
  return base::kOk;
}

}  // namespace orvanel::cmd
