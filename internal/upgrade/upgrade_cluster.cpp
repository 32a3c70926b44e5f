/*
 * Decides whether one cluster node may restart on a target version, and says why not in rows that
 * carry a status, a message and a fix. gatherClusterFacts does the probing and the store reads and
 * leaves the answers in a clusterFacts; clusterRefusals finds this node in the membership and
 * hands the same facts to one function per row. Server troubles travel as texts keyed by node
 * name, with an empty text meaning fit, so the row functions never handle an error value. The
 * force flag reaches the shard and order rows alone; the other rows do not consult it.
 */
#include "internal/upgrade/upgrade_cluster.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <absl/strings/str_join.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/tls.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/upgrade/upgrade.h"
#include "internal/cluster/host/replicas.h"

namespace orvanel::upgrade {

namespace {

constexpr std::string_view kNodesFix = "wait, or fix that node; orvanel cluster status";

std::string roundTime(base::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M UTC", t, absl::UTCTimeZone()); }

// Null when the node has no record. The pointer leads into f.Versions, so it is good only while
// the facts live and that map keeps the entry.
const NodeVersions* recordOf(const clusterFacts& f, std::string_view node) {
  auto it = f.Versions.find(std::string(node));
  return it == f.Versions.end() ? nullptr : &it->second;
}

// A node missing from the map reads the same as a fit one, so a server that was never asked raises
// no problem here.
std::string problemOf(const std::map<std::string, std::string>& m, const std::string& node) {
  auto it = m.find(node);
  return it == m.end() ? "" : it->second;
}

health::Check row(std::string_view name, std::string_view status, std::string message, std::string fix = "") {
  return {std::string(name), std::string(status), std::move(message), std::move(fix)};
}

health::Check nodesRow(const clusterFacts& f) {
  std::vector<std::string> problems;
  auto keepers = f.Membership.Keepers();
  for (const auto& k : keepers) {
    std::string p = problemOf(f.Keepers, k.Name);
    if (!p.empty()) problems.push_back(fmt::format("keeper {} ({}): {}", k.KeeperID, k.Name, p));
  }
  for (const auto& n : f.Membership.Nodes) {
    // This node's own replica is left out, since it is the one about to stop. Its Keeper gets no
    // such exception in the loop above: with This = a, a fault of Keeper a still fails the row.
    if (!n.HasRole(cluster::kRoleData) || n.Name == f.This) continue;
    std::string p = problemOf(f.Replicas, n.Name);
    if (!p.empty()) problems.push_back(fmt::format("node {}: {}", n.Name, p));
  }
  if (!problems.empty()) {
    return row("cluster nodes", health::kFail,
               "the cluster is not whole: " + absl::StrJoin(problems, "; ") +
                   "; this node's restart would take the shard or the quorum below what survives a failure",
               std::string(kNodesFix));
  }
  return row("cluster nodes", health::kOK,
             fmt::format("{} Keepers in the quorum, every other replica fit", keepers.size()));
}

// One fit replica besides this node is enough to pass. Without one, an unfit replica and no
// replica at all are told apart, because force is accepted for the second case alone.
health::Check shardRow(const clusterFacts& f, const cluster::Node& self, bool force) {
  int64_t shard = cluster::ShardOf(self);
  std::vector<std::string> others, fit;
  for (const auto& n : f.Membership.Nodes) {
    if (!n.HasRole(cluster::kRoleData) || n.Name == self.Name || cluster::ShardOf(n) != shard) continue;
    others.push_back(n.Name);
    if (problemOf(f.Replicas, n.Name).empty()) fit.push_back(n.Name);
  }
  if (!fit.empty()) {
    return row("cluster shard", health::kOK,
               fmt::format("shard {} keeps {} while this node restarts", shard, absl::StrJoin(fit, ", ")));
  }
  // Tested before force is looked at, so --force cannot turn this failure into a warning.
  if (!others.empty()) {
    return row("cluster shard", health::kFail,
               fmt::format("shard {}'s other replica ({}) is not fit: the shard would stop", shard,
                           absl::StrJoin(others, ", ")),
               std::string(kNodesFix));
  }
  std::string message = fmt::format(
      "shard {} has no other replica: every search fails and its events wait in the senders' buffers while this "
      "node restarts",
      shard);
  if (force) return row("cluster shard", health::kWarn, message + "; going ahead with --force");
  return row("cluster shard", health::kFail, message,
             fmt::format("give the shard a second replica first (orvanel cluster bundle --shard {} on a data node, "
                         "cluster join on a new host), or --force to go ahead with the pause",
                         shard));
}

// Two rules in turn: the cluster may not end up with three engine versions, and the oldest engine
// may not be two or more minors behind the target. Nodes without a record count in neither.
health::Check versionsRow(const clusterFacts& f, std::string_view installed, std::string_view target,
                          const ClusterSources& sources) {
  std::set<std::string> seen;
  // Starting from the installed version keeps the gap check meaningful even when no node has a
  // version record.
  std::string oldest(installed);
  for (const auto& n : f.Membership.Nodes) {
    const NodeVersions* rec = recordOf(f, n.Name);
    if (rec == nullptr || rec->Engine.empty()) continue;
    seen.insert(rec->Engine);
    if (versionLess(rec->Engine, oldest)) oldest = rec->Engine;
  }
  // The target is one of the two versions allowed, so it is taken out and the rest counted. With
  // 1.8.0 and 1.9.0 recorded and target 1.9.0, one is left and the count passes; with 1.7.2 and
  // 1.8.0, two are left and it fails.
  seen.erase(std::string(target));
  std::vector<std::string> others(seen.begin(), seen.end());
  // The set came out in byte order, which puts 1.10.0 before 1.9.0. Sorting again by version makes
  // others.back() the newest of them, the one the fix below tells the operator to finish the round
  // to.
  std::stable_sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
    return versionLess(a, b);
  });
  std::string summary = sources.EngineVersions ? sources.EngineVersions(f.Versions, versionLess, f.Membership) : "";
  if (others.size() >= 2) {
    std::string message = fmt::format("three versions: {}; this binary is {}", summary, target);
    std::string fix = fmt::format("a cluster holds two versions at most; finish the round to {} first, or roll it back",
                                  others.back());
    // Unconfirmed takes a Local, while the facts keep just its Membership part and the node's
    // name, so a Local is put together again from the two.
    cluster::Local local;
    static_cast<cluster::Membership&>(local) = f.Membership;
    local.This = f.This;
    std::vector<std::string> notes;
    if (sources.Unconfirmed) notes = sources.Unconfirmed(f.Versions, f.This, f.Now, local);
    // Stale records change the wording and the advice, not the verdict: the row still fails.
    if (!notes.empty()) {
      message += "; the count may be stale: " + absl::StrJoin(notes, "; ");
      fix = "ask again in a minute, once those nodes have reported; if it still counts three versions, " + fix;
    }
    return row("cluster versions", health::kFail, message, fix);
  }
  // 1.8.0 to 1.9.0 is a gap of 1 and passes; 1.7.2 to 1.9.0 is 2 and fails, as does a step up to a
  // new major, which minorGap reports as 99. Zero and negative gaps pass.
  if (minorGap(oldest, target) < 2) {
    return row("cluster versions", health::kOK, summary + "; this binary is " + std::string(target));
  }
  return row("cluster versions", health::kFail,
             fmt::format("{} to {} skips a minor release; a cluster goes through each minor ({})", oldest, target,
                         summary),
             "upgrade every node to the minor release between first");
}

// Why a node has not yet taken the target, or nothing when it has.
std::optional<std::string> behind(const clusterFacts& f, const cluster::Node& n, std::string_view target) {
  const NodeVersions* rec = recordOf(f, n.Name);
  if (rec == nullptr || rec->Engine.empty()) {
    return n.HasRole(cluster::kRoleWitness) ? "has no version record (not yet upgraded by a 1.3.0 binary)"
                                            : "has no version record (its engine is before 1.3.0, or not running)";
  }
  auto [order, ok] = CompareVersions(rec->Engine, target);
  // A pair that CompareVersions cannot order (ok is false) is not held against the node, so it
  // counts as not behind.
  if (ok && order < 0) return "runs " + rec->Engine;
  return std::nullopt;
}

// The order kept is witnesses, then data nodes with the leader last, then ingest nodes. Each kind
// of node checks just the ones that go directly before it: an ingest node looks at the data nodes
// and not at the witness.
health::Check orderRow(const clusterFacts& f, const cluster::Node& self, std::string_view target, bool force) {
  bool data = self.HasRole(cluster::kRoleData);
  // A node with both roles is judged as a data node, so the data rules win.
  bool ingest = self.HasRole(cluster::kRoleIngest) && !data;
  // With no known leader nobody counts as leading, and the rule that the leader goes last is not
  // applied.
  bool leads = !f.Leader.empty() && f.Leader == self.Name;
  std::vector<std::pair<std::string, std::string>> problems;  // node, text
  if (data) {
    for (const auto& n : f.Membership.Nodes) {
      if (!n.HasRole(cluster::kRoleWitness)) continue;
      if (auto why = behind(f, n, target)) {
        problems.emplace_back(n.Name, fmt::format("the witness {} {}: the witness goes first", n.Name, *why));
      }
    }
    if (leads) {
      for (const auto& n : f.Membership.Nodes) {
        if (!n.HasRole(cluster::kRoleData) || n.Name == self.Name) continue;
        if (auto why = behind(f, n, target)) {
          problems.emplace_back(
              n.Name, fmt::format("data node {} {}: this engine leads the cluster and the leader goes last", n.Name,
                                  *why));
        }
      }
    }
  } else if (ingest) {
    for (const auto& n : f.Membership.Nodes) {
      if (!n.HasRole(cluster::kRoleData)) continue;
      if (auto why = behind(f, n, target)) {
        problems.emplace_back(
            n.Name, fmt::format("data node {} {}: the data nodes go before the ingest nodes", n.Name, *why));
      }
    }
  }
  if (!problems.empty()) {
    std::vector<std::string> texts;
    for (const auto& p : problems) texts.push_back(p.second);
    std::string message = "out of order: " + absl::StrJoin(texts, "; ");
    if (force) return row("cluster order", health::kWarn, message + "; going ahead with --force");
    // The fix names the first problem. Witnesses are collected before data nodes, so a leader that
    // waits for both is sent to the witness first.
    return row("cluster order", health::kFail, message,
               fmt::format("sudo orvanel upgrade on {} first; --force when that node is gone for good",
                           problems.front().first));
  }
  std::string what = ingest ? "an ingest node, after the data nodes"
                     : leads ? "the leader, last among the data nodes"
                     : !f.Leader.empty() ? "a data node; " + f.Leader + " leads and goes last"
                                         : "a data node";
  return row("cluster order", health::kOK, "in order: this is " + what);
}

// Collects reserved joins and running rebalances into one failure. It takes no force flag, so
// --force has no effect on it.
health::Check changesRow(const clusterFacts& f) {
  std::vector<std::string> items;
  for (const auto& j : f.Membership.Joins) {
    std::string what = j.Ingest ? fmt::format("a bundle for {} (an ingest node)", j.Addr)
                                : fmt::format("a bundle for {} (shard {})", j.Addr, j.Shard);
    items.push_back(what + " reserved and not used");
  }
  if (!f.Rebalancing.empty()) items.push_back(fmt::format("a rebalance moving {} host(s)", f.Rebalancing.size()));
  if (!items.empty()) {
    return row("cluster changes", health::kFail,
               absl::StrJoin(items, "; ") + ": the membership is about to change under the upgrade",
               "finish or cancel it; orvanel cluster status lists them");
  }
  return row("cluster changes", health::kOK, "no join reserved, no rebalance running");
}

// Gives a row only when it refuses; with nothing to object to, the report has no TLS line at all.
std::optional<health::Check> tlsRow(const clusterFacts& f, std::string_view target) {
  const auto& tls = f.Membership.TLS;
  // A step blocks for less than 30 minutes from its start: at 29 minutes it refuses, at 30 or more
  // it is passed over, so a step that was never closed does not hold up upgrades for good.
  if (tls && tls->Step && f.Now - absl::Time(tls->Step->Started) < absl::Minutes(30)) {
    return row("cluster tls", health::kFail,
               fmt::format("the TLS step {} is under way on {}", base::Quote(tls->Step->Name), tls->Step->By),
               "wait for it to finish (orvanel cluster tls status)");
  }
  bool inUse = tls && tls->Clients;
  // Node levels count as well as the client flag, so one node with a TLS level above zero is
  // enough to call TLS in use.
  for (const auto& n : f.Membership.Nodes) inUse = inUse || static_cast<int64_t>(n.TLS) > 0;
  auto [order, ok] = CompareVersions(target, cluster::kTLSRelease);
  // Matters when the target is older than kTLSRelease. A target that does not compare gets no row.
  if (inUse && ok && order < 0) {
    return row("cluster tls", health::kFail,
               fmt::format("the cluster's own traffic is on TLS ({}), and {} does not know it: it would write the "
                           "plain configuration back",
                           f.Membership.TLSSummary().Stage, target),
               "sudo orvanel cluster tls disable --all on a data node first");
  }
  return std::nullopt;
}

// Sorts a recorded round into four cases: none, rolled back, the same target (this node joins it),
// or another target still open, which is the one that fails. Targets are compared as plain text.
health::Check roundRow(const clusterFacts& f, std::string_view target) {
  if (!f.Round) {
    return row("cluster round", health::kOK,
               "no upgrade under way; this node starts the round to " + std::string(target));
  }
  const UpgradeRound& r = *f.Round;
  std::vector<std::string> names;
  // A round that no node has taken starts as not rolled back. Otherwise the loop would have
  // nothing to disprove and an empty round would pass as undone.
  bool rolledBack = !r.Nodes.empty();
  for (const auto& n : r.Nodes) {
    names.push_back(n.Node);
    const NodeVersions* rec = recordOf(f, n.Node);
    // One node still on the round's target, or one whose engine is unknown, keeps the round open:
    // a missing record is no proof of a rollback.
    if (rec == nullptr || rec->Engine.empty() || rec->Engine == r.Target) rolledBack = false;
  }
  std::string done = names.empty() ? "none" : absl::StrJoin(names, ", ");
  std::string when = roundTime(r.Started);
  if (r.Target != target && rolledBack) {
    return row("cluster round", health::kOK,
               fmt::format("the upgrade to {} started on {} at {} was rolled back on every node that took it ({}); "
                           "this node starts the round to {}",
                           r.Target, r.StartedBy, when, done, target));
  }
  if (r.Target == target) {
    return row("cluster round", health::kOK,
               fmt::format("an upgrade to {} under way since {}, started on {}; done: {}", r.Target, when,
                           r.StartedBy, done));
  }
  return row("cluster round", health::kFail,
             fmt::format("an upgrade to {} started on {} at {} is unfinished (done: {})", r.Target, r.StartedBy, when,
                         done),
             fmt::format("finish that round with the {} binary, or roll its nodes back", r.Target));
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  auto [order, ok] = CompareVersions(a, b);
  if (ok) return order < 0;
  return a < b;
}

// Text without readable version parts gives 0, which versionsRow takes as no skip, so a version
// such as "dev" is not refused for its gap.
int64_t minorGap(std::string_view from, std::string_view to) {
  auto [a, oka] = versionParts(from);
  auto [b, okb] = versionParts(to);
  if (!oka || !okb || a.empty() || b.empty()) return 0;
  // A missing minor reads as 0, so "1" to "1.2" is a gap of 2; without the padding, a[1] would be
  // out of range.
  if (a.size() < 2) a.resize(2, 0);
  if (b.size() < 2) b.resize(2, 0);
  if (a[0] == b[0]) return b[1] - a[1];
  // 99 fails the "less than 2" test whatever the two minors are; going down a major gives 0.
  return b[0] > a[0] ? 99 : 0;
}

ClusterProbes standardProbes() {
  ClusterProbes p;
  p.KeeperState = [](const base::Context& ctx, const std::string& root,
                     const std::string& addr) -> base::Result<std::string> {
    auto m = cluster::host::ProbeKeeperAt(ctx, root, addr);
    if (!m) return base::Fail(std::move(m).error());
    return m->State;
  };
  p.NodeClient = [](const std::string& root, const cluster::Node& node) {
    return cluster::host::DataNodeClient(root, node);
  };
  p.Replica = [](const base::Context& ctx, const ch::Client& c) {
    return cluster::host::ReadReplica(ctx, c, "orvanel", "events");
  };
  return p;
}

// The functions in sources may be unset, and their facts then stay empty. The probes have no such
// check, and calling an empty std::function throws, so set all three. The store is read only in
// here, which is why the caller can close it before judging.
clusterFacts gatherClusterFacts(const base::Context& ctx, const std::string& root, const ch::Client& client,
                                state::Store& store, const cluster::Local& local, base::Time now,
                                const ClusterProbes& probes, const ClusterSources& sources) {
  clusterFacts f;
  // Copies just the Membership part of the Local, so the node's own name has to be carried over
  // separately.
  f.Membership = local;
  f.This = local.This;
  f.Now = now;
  if (sources.Versions) f.Versions = sources.Versions(ctx, &client, store);
  for (const auto& k : local.Keepers()) {
    // The timeout is made anew for each server, so a slow one does not use up the time of the
    // next.
    auto state = probes.KeeperState(ctx.WithTimeout(std::chrono::seconds(5)), root, local.KeeperClientAddr(k));
    // The lookup creates an empty entry, so a healthy Keeper is listed too, with "" as its text.
    std::string& p = f.Keepers[k.Name];
    if (!state) {
      p = "not answering: " + state.error().message();
    } else if (*state == "leader" || *state == "follower" || *state == "standalone") {
      p.clear();
    } else {
      p = "not in the quorum (" + dashIfEmpty(*state) + ")";
    }
  }
  for (const auto& n : local.Nodes) {
    if (!n.HasRole(cluster::kRoleData)) continue;
    // Stays empty for this node, whose replica is then read through the client the caller already
    // has open.
    std::optional<ch::Client> other;
    if (n.Name != local.This) {
      auto opened = probes.NodeClient(root, n);
      if (!opened) {
        // Without a client there is nothing to read, so the error becomes the node's problem text
        // and the loop moves on to the next node.
        f.Replicas[n.Name] = opened.error().message();
        continue;
      }
      other = std::move(*opened);
    }
    auto r = probes.Replica(ctx.WithTimeout(std::chrono::seconds(5)), other ? *other : client);
    std::string& p = f.Replicas[n.Name];
    if (!r) {
      p = "ClickHouse not answering: " + r.error().message();
    } else if (!r->Found) {
      p = "the events table is not replicated";
    } else if (r->ReadOnly) {
      p = "replica read-only" + (r->Exception.empty() ? "" : ": " + r->Exception);
    } else if (r->Delay > 30) {
      // Exactly 30 seconds behind still counts as fit; 31 does not. Found and ReadOnly are tested
      // first, so the delay is reported only for a replicated, writable table.
      p = fmt::format("replica {} s behind", r->Delay);
    }
  }
  if (sources.Leader) {
    auto [holder, live] = sources.Leader(store);
    // A holder whose lease is no longer live is dropped, and orderRow then treats the leader as
    // unknown.
    if (live) f.Leader = holder;
  }
  if (sources.Rebalancing) {
    f.Rebalancing = sources.Rebalancing(store);
    std::sort(f.Rebalancing.begin(), f.Rebalancing.end());
  }
  if (sources.Round) f.Round = sources.Round(store);
  return f;
}

// Builds all the rows even after one has failed, so the operator sees every obstacle in one run.
// The shard row is there for data nodes, the TLS row only when it refuses.
std::vector<health::Check> clusterRefusals(std::string_view installed, std::string_view target, bool force,
                                           const clusterFacts& facts, const ClusterSources& sources) {
  const cluster::Node* self = nullptr;
  for (const auto& n : facts.Membership.Nodes) {
    if (n.Name == facts.This) self = &n;
  }
  // The rows below need this node's roles and shard, so an unknown name ends here with a single
  // failure.
  if (self == nullptr) {
    return {row("cluster", health::kFail, "cluster.json does not say which node this host is",
                "check /etc/orvanel/cluster.json")};
  }
  std::vector<health::Check> rows;
  rows.push_back(nodesRow(facts));
  if (self->HasRole(cluster::kRoleData)) rows.push_back(shardRow(facts, *self, force));
  rows.push_back(versionsRow(facts, installed, target, sources));
  rows.push_back(orderRow(facts, *self, target, force));
  rows.push_back(changesRow(facts));
  if (auto tls = tlsRow(facts, target)) rows.push_back(*tls);
  rows.push_back(roundRow(facts, target));
  return rows;
}

}  // namespace orvanel::upgrade
