/*
 * Checks the upgrade rows word for word against a small made-up cluster, and the gathering of
 * facts against scripted Keepers and replicas. The refusal tests start from facts(), change the
 * few entries a case is about, run them through judge and mostly pick one row with byName, so a
 * changed wording fails a test as surely as a changed verdict. testSources supplies the version
 * summary and the staleness notes, which keeps the judging free of any store. Time comes from kNow
 * and not from the clock, so ages such as 29 or 31 minutes are exact.
 */
#include "internal/upgrade/upgrade_cluster.h"

#include <algorithm>

#include <absl/strings/str_join.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/cluster/host/replicas.h"

namespace orvanel::upgrade {
namespace {

// The summary and the staleness notes as the cluster room words them.
ClusterSources testSources() {
  ClusterSources s;
  // Groups the nodes by engine, in membership order within a group, and puts the nodes without a
  // record last. With a on 1.7.2 and the rest on 1.8.0 it gives "1.7.2: a; 1.8.0: b, w, i".
  s.EngineVersions = [](const VersionMap& records, const VersionOrder& order, const cluster::Membership& m) {
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> versions, without;
    for (const auto& n : m.Nodes) {
      auto it = records.find(n.Name);
      if (it == records.end() || it->second.Engine.empty()) {
        without.push_back(n.Name);
        continue;
      }
      // The lookup creates the group, and an empty group means the engine is new, so versions
      // lists each engine once.
      if (groups[it->second.Engine].empty()) versions.push_back(it->second.Engine);
      groups[it->second.Engine].push_back(n.Name);
    }
    // The order is the one versionsRow passes in, so the summary lists versions the same way the
    // row picks its newest.
    std::stable_sort(versions.begin(), versions.end(), [&](auto& a, auto& b) { return order(a, b); });
    std::vector<std::string> parts;
    for (const auto& v : versions) parts.push_back(v + ": " + absl::StrJoin(groups[v], ", "));
    if (!without.empty()) parts.push_back("no record: " + absl::StrJoin(without, ", "));
    return absl::StrJoin(parts, "; ");
  };
  s.Unconfirmed = [](const VersionMap& records, std::string_view self, base::Time now, const cluster::Local& l) {
    std::vector<std::string> out;
    for (const auto& n : l.Nodes) {
      auto it = records.find(n.Name);
      // The node itself is never called stale, and a node without a record has no age to judge.
      if (n.Name == self || it == records.end() || it->second.Engine.empty()) continue;
      // The record must be more than 15 minutes old; at exactly 15 it still counts as fresh.
      if (now - absl::Time(it->second.Seen) > absl::Minutes(15)) {
        out.push_back(fmt::format("{}'s record ({}) is old", n.Name, it->second.Engine));
      }
    }
    return out;
  };
  return s;
}

// The one moment that facts, record ages and TLS steps are reckoned from.
const base::Time kNow = absl::FromUnixSeconds(1767000000);

// All nodes get the same address, which the refusal tests do not mind; a test that tells servers
// apart by address must set its own. Keeper 0 stands for a node that runs no Keeper.
cluster::Node node(std::string name, std::vector<std::string> roles, int64_t keeper = 0, int64_t shard = 0) {
  cluster::Node n;
  n.Name = std::move(name);
  n.Addr = "10.0.0.1";
  n.Roles = std::move(roles);
  n.KeeperID = keeper;
  n.Shard = shard;
  return n;
}

// w: witness and Keeper 3; a, b: data nodes of shard 1 with Keepers 1 and 2;
// i: an ingest node. Every node on 1.8.0, leader b.
clusterFacts facts(std::string self = "a") {
  clusterFacts f;
  f.Membership.Nodes = {node("a", {"data", "engine"}, 1, 1), node("b", {"data", "engine"}, 2, 1),
                        node("w", {"witness"}, 3), node("i", {"ingest", "engine"})};
  f.This = std::move(self);
  f.Now = kNow;
  for (std::string n : {"a", "b", "w", "i"}) f.Versions[n] = {.Node = n, .Engine = "1.8.0", .Seen = kNow};
  for (std::string k : {"a", "b", "w"}) f.Keepers[k] = "";
  f.Replicas = {{"a", ""}, {"b", ""}};
  f.Leader = "b";
  return f;
}

// Loses the order of the rows, so a test about order must read the vector. Looking up a missing
// name with [] creates an empty Check, so a test that a row is absent has to use count.
std::map<std::string, health::Check> byName(const std::vector<health::Check>& rows) {
  std::map<std::string, health::Check> m;
  for (const auto& r : rows) m[r.Name] = r;
  return m;
}

// The defaults describe the plain case, a step from 1.8.0 to 1.9.0 without force, which matches
// the records facts() makes.
std::vector<health::Check> judge(const clusterFacts& f, std::string_view target = "1.9.0", bool force = false,
                                 std::string_view installed = "1.8.0") {
  return clusterRefusals(installed, target, force, f, testSources());
}

// The one test that pins the order of the rows. The witness is still on 1.8.0, so the order row
// fails while the rest pass, and no TLS row appears because the facts hold no TLS state.
TEST(ClusterRefusals, AWholeClusterInOrder) {
  auto rows = judge(facts());
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Name + " " + r.Status + ": " + r.Message);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "cluster nodes ok: 3 Keepers in the quorum, every other replica fit",
                       "cluster shard ok: shard 1 keeps b while this node restarts",
                       "cluster versions ok: 1.8.0: a, b, w, i; this binary is 1.9.0",
                       "cluster order fail: out of order: the witness w runs 1.8.0: the witness goes first",
                       "cluster changes ok: no join reserved, no rebalance running",
                       "cluster round ok: no upgrade under way; this node starts the round to 1.9.0",
                   }));
  EXPECT_EQ(byName(rows)["cluster order"].Fix, "sudo orvanel upgrade on w first; --force when that node is gone for good");
}

// No node is called zz, so the judging stops after one row and none of the others are built.
TEST(ClusterRefusals, NoSuchNodeIsOneRow) {
  auto rows = judge(facts("zz"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "cluster");
  EXPECT_EQ(rows[0].Status, "fail");
  EXPECT_EQ(rows[0].Message, "cluster.json does not say which node this host is");
  EXPECT_EQ(rows[0].Fix, "check /etc/orvanel/cluster.json");
}

// Covers a whole cluster, a lagging replica and two Keepers outside the quorum. The last case
// fails on a's Keeper although a is the node being judged, and lists Keeper 1 before Keeper 3.
TEST(ClusterRefusals, NodesRow) {
  struct Case {
    std::string replicaB, keeperW, keeperA;
    std::string status, message;
  } cases[] = {
      {"", "", "", "ok", "3 Keepers in the quorum, every other replica fit"},
      {"replica 31 s behind", "", "", "fail",
       "the cluster is not whole: node b: replica 31 s behind; this node's restart would take the shard or the "
       "quorum below what survives a failure"},
      {"", "not in the quorum (observer)", "not in the quorum (-)", "fail",
       "the cluster is not whole: keeper 1 (a): not in the quorum (-); keeper 3 (w): not in the quorum (observer); "
       "this node's restart would take the shard or the quorum below what survives a failure"},
  };
  for (const auto& c : cases) {
    auto f = facts();
    f.Replicas["b"] = c.replicaB;
    f.Keepers["w"] = c.keeperW;
    f.Keepers["a"] = c.keeperA;
    auto row = byName(judge(f))["cluster nodes"];
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Message, c.message);
    EXPECT_EQ(row.Fix, c.status == "fail" ? "wait, or fix that node; orvanel cluster status" : "");
  }
}

// Walks through shardRow with b unfit, b in another shard, and a node that holds no shard.
TEST(ClusterRefusals, ShardRow) {
  auto f = facts();
  f.Replicas["b"] = "replica read-only";
  auto row = byName(judge(f))["cluster shard"];
  EXPECT_EQ(row.Status, "fail");
  EXPECT_EQ(row.Message, "shard 1's other replica (b) is not fit: the shard would stop");
  // Force does not help while the shard has another replica that is merely unfit.
  EXPECT_EQ(byName(judge(f, "1.9.0", true))["cluster shard"].Status, "fail");

  // Starts over, so b's replica is fit again and the change of shard is the only difference.
  f = facts();
  // Nodes[1] is b. Moving it to shard 2 leaves a alone in shard 1, the one shard failure that
  // force can lower to a warning.
  f.Membership.Nodes[1].Shard = 2;
  row = byName(judge(f))["cluster shard"];
  std::string alone =
      "shard 1 has no other replica: every search fails and its events wait in the senders' buffers while this node "
      "restarts";
  EXPECT_EQ(row.Status, "fail");
  EXPECT_EQ(row.Message, alone);
  EXPECT_EQ(row.Fix,
            "give the shard a second replica first (orvanel cluster bundle --shard 1 on a data node, cluster join on a "
            "new host), or --force to go ahead with the pause");
  row = byName(judge(f, "1.9.0", true))["cluster shard"];
  EXPECT_EQ(row.Status, "warn");
  EXPECT_EQ(row.Message, alone + "; going ahead with --force");
  EXPECT_EQ(row.Fix, "");
  // An ingest node gets no shard row at all, not even a passing one.
  EXPECT_EQ(byName(judge(facts("i"))).count("cluster shard"), 0u);
}

TEST(ClusterRefusals, VersionsRow) {
  struct Case {
    std::map<std::string, std::string> engines;  // node -> engine; "" removes the record
    std::string target;
    std::string status, message, fix;
  } cases[] = {
      {{{"a", "1.7.2"}, {"b", "1.8.0"}}, "1.9.0", "fail",
       "three versions: 1.7.2: a; 1.8.0: b, w, i; this binary is 1.9.0",
       "a cluster holds two versions at most; finish the round to 1.8.0 first, or roll it back"},
      {{{"a", "1.7.2"}, {"b", "1.7.0"}, {"w", "1.7.2"}, {"i", "1.7.1"}}, "1.9.0", "fail",
       "three versions: 1.7.0: b; 1.7.1: i; 1.7.2: a, w; this binary is 1.9.0",
       "a cluster holds two versions at most; finish the round to 1.7.2 first, or roll it back"},
      {{{"a", "1.7.2"}, {"b", "1.7.2"}, {"w", "1.7.2"}, {"i", "1.7.2"}}, "1.9.0", "fail",
       "1.7.2 to 1.9.0 skips a minor release; a cluster goes through each minor (1.7.2: a, b, w, i)",
       "upgrade every node to the minor release between first"},
      {{{"a", "1.7.2"}, {"b", "1.7.2"}, {"w", "1.7.2"}, {"i", "1.7.2"}}, "1.8.0", "ok",
       "1.7.2: a, b, w, i; this binary is 1.8.0", ""},
      {{{"a", "1.9.3"}, {"b", "1.9.3"}, {"w", "1.9.3"}, {"i", "1.9.3"}}, "2.0.0", "fail",
       "1.9.3 to 2.0.0 skips a minor release; a cluster goes through each minor (1.9.3: a, b, w, i)",
       "upgrade every node to the minor release between first"},
      {{{"a", "1.9.0"}, {"w", ""}}, "1.9.0", "ok", "1.8.0: b, i; 1.9.0: a; no record: w; this binary is 1.9.0", ""},
      {{{"a", "dev"}, {"b", "dev"}, {"w", "dev"}, {"i", "dev"}}, "1.9.0", "ok", "dev: a, b, w, i; this binary is 1.9.0",
       ""},
  };
  for (const auto& c : cases) {
    auto f = facts();
    for (const auto& [n, e] : c.engines) {
      if (e.empty()) {
        f.Versions.erase(n);
      } else {
        f.Versions[n].Engine = e;
      }
    }
    // Node a is the one judged, so the installed version is taken from its record to keep the two
    // in step. No case removes a; doing so would make [] add an empty record here.
    std::string installed = f.Versions["a"].Engine;
    auto row = byName(judge(f, c.target, false, installed))["cluster versions"];
    EXPECT_EQ(row.Status, c.status) << c.message;
    EXPECT_EQ(row.Message, c.message);
    EXPECT_EQ(row.Fix, c.fix);
  }
}

// b was last seen 20 minutes ago, past the 15 that testSources allows, so it alone is noted. The
// other records carry kNow, and a is skipped as the node itself.
TEST(ClusterRefusals, StaleRecordsSoftenTheThreeVersions) {
  auto f = facts();
  f.Versions["a"].Engine = "1.7.2";
  f.Versions["b"].Seen = kNow - absl::Minutes(20);
  // The installed version is given as 1.7.2 to agree with a's changed record.
  auto row = byName(judge(f, "1.9.0", false, "1.7.2"))["cluster versions"];
  EXPECT_EQ(row.Message,
            "three versions: 1.7.2: a; 1.8.0: b, w, i; this binary is 1.9.0; the count may be stale: b's record "
            "(1.8.0) is old");
  EXPECT_EQ(row.Fix,
            "ask again in a minute, once those nodes have reported; if it still counts three versions, a cluster "
            "holds two versions at most; finish the round to 1.8.0 first, or roll it back");
}

// Nodes not named stay on 1.8.0, behind the target 1.9.0. In the cases for i the witness is still
// behind, yet it is not mentioned, because an ingest node waits for the data nodes only.
// "1.9.0+b1" counts as having reached 1.9.0, and "odd" is not held against its node. The forced
// case keeps the problem text, but as a warning with no fix.
TEST(ClusterRefusals, OrderRow) {
  struct Case {
    std::string self;
    std::map<std::string, std::string> engines;  // "" removes the record
    std::string leader;
    bool force;
    std::string status, message, fix;
  } cases[] = {
      {"a", {{"w", "1.9.0"}}, "b", false, "ok", "in order: this is a data node; b leads and goes last", ""},
      {"a", {{"w", "1.9.0"}}, "", false, "ok", "in order: this is a data node", ""},
      {"b", {{"w", "1.9.0"}}, "b", false, "fail",
       "out of order: data node a runs 1.8.0: this engine leads the cluster and the leader goes last",
       "sudo orvanel upgrade on a first; --force when that node is gone for good"},
      {"b", {{"w", "1.9.0"}, {"a", "1.9.0"}}, "b", false, "ok", "in order: this is the leader, last among the data nodes",
       ""},
      {"a", {{"w", ""}}, "b", false, "fail",
       "out of order: the witness w has no version record (not yet upgraded by a 1.3.0 binary): the witness goes first",
       "sudo orvanel upgrade on w first; --force when that node is gone for good"},
      {"a", {}, "b", true, "warn",
       "out of order: the witness w runs 1.8.0: the witness goes first; going ahead with --force", ""},
      {"i", {{"a", "1.9.0"}, {"b", ""}}, "b", false, "fail",
       "out of order: data node b has no version record (its engine is before 1.3.0, or not running): the data nodes "
       "go before the ingest nodes",
       "sudo orvanel upgrade on b first; --force when that node is gone for good"},
      {"i", {{"a", "1.9.0"}, {"b", "1.9.0+b1"}}, "b", false, "ok", "in order: this is an ingest node, after the data nodes",
       ""},
      {"i", {{"a", "1.9.0"}, {"b", "odd"}}, "b", false, "ok", "in order: this is an ingest node, after the data nodes",
       ""},
  };
  for (const auto& c : cases) {
    auto f = facts(c.self);
    // An empty leader means the lease holder is unknown; a's row then passes without naming anyone
    // who goes last.
    f.Leader = c.leader;
    for (const auto& [n, e] : c.engines) {
      if (e.empty()) {
        f.Versions.erase(n);
      } else {
        f.Versions[n].Engine = e;
      }
    }
    auto row = byName(judge(f, "1.9.0", c.force))["cluster order"];
    EXPECT_EQ(row.Status, c.status) << c.message;
    EXPECT_EQ(row.Message, c.message);
    EXPECT_EQ(row.Fix, c.fix);
  }
}

// Force is on and the row still fails, which pins down that changesRow ignores it. The two joins
// cover both wordings, one with a shard and one for an ingest node, and the rebalance comes after
// them in the message.
TEST(ClusterRefusals, ChangesRow) {
  auto f = facts();
  cluster::Join data, ingest;
  data.Addr = "10.0.0.7";
  data.Shard = 2;
  ingest.Addr = "10.0.0.8";
  ingest.Ingest = true;
  f.Membership.Joins = {data, ingest};
  f.Rebalancing = {"10.0.0.2", "10.0.0.3"};
  auto row = byName(judge(f, "1.9.0", true))["cluster changes"];
  EXPECT_EQ(row.Status, "fail");
  EXPECT_EQ(row.Message,
            "a bundle for 10.0.0.7 (shard 2) reserved and not used; a bundle for 10.0.0.8 (an ingest node) reserved "
            "and not used; a rebalance moving 2 host(s): the membership is about to change under the upgrade");
  EXPECT_EQ(row.Fix, "finish or cancel it; orvanel cluster status lists them");
}

// The ages sit on either side of the 30 minute limit: 29 blocks, 31 does not. The targets do the
// same for the release limit, where 1.6.0 gets no row and 1.5.9 is refused while TLS is in use.
// With TLS not in use, 1.5.9 passes as well.
TEST(ClusterRefusals, TLSRow) {
  struct Case {
    int startedMinutesAgo;  // -1: no step
    bool clients;
    std::string target;
    std::string message;  // "": no row
  } cases[] = {
      {29, false, "1.9.0", "the TLS step \"certs\" is under way on b"},
      {31, false, "1.9.0", ""},
      {31, true, "1.9.0", ""},
      {-1, true, "1.6.0", ""},
      {-1, true, "1.5.9", "the cluster's own traffic is on TLS (clients), and 1.5.9 does not know it: it would write "
                          "the plain configuration back"},
      {-1, false, "1.5.9", ""},
  };
  for (const auto& c : cases) {
    auto f = facts();
    cluster::TLSState tls;
    tls.Clients = c.clients;
    if (c.startedMinutesAgo >= 0) {
      tls.Step = cluster::TLSStep{.Name = "certs", .By = "b", .Started = kNow - absl::Minutes(c.startedMinutesAgo)};
    }
    // The client flag and the node levels are set together, so these cases do not tell which of
    // the two made TLS count as in use.
    if (c.clients) {
      for (auto& n : f.Membership.Nodes) n.TLS = cluster::TLSLevel{2};
    }
    f.Membership.TLS = tls;
    // Records, target and installed version are all the same here, so that no version difference
    // plays a part.
    for (auto& [n, r] : f.Versions) r.Engine = c.target;
    auto rows = byName(judge(f, c.target, false, c.target));
    if (c.message.empty()) {
      // Counted and not looked up, since [] would create the very row that should be absent.
      EXPECT_EQ(rows.count("cluster tls"), 0u) << c.startedMinutesAgo << " " << c.target;
      continue;
    }
    ASSERT_EQ(rows.count("cluster tls"), 1u) << c.message;
    EXPECT_EQ(rows["cluster tls"].Status, "fail");
    EXPECT_EQ(rows["cluster tls"].Message, c.message);
  }
}

// The target in a case is the round's; judge itself always aims at 1.9.0. The same target joins
// the round. For 1.9.1, w back on 1.8.0 reads as rolled back, but the round stays unfinished when
// b has no record, when no node has taken it, or when w still runs 1.9.1.
TEST(ClusterRefusals, RoundRow) {
  base::Time started = absl::FromCivil(absl::CivilMinute(2026, 12, 1, 9, 30), absl::UTCTimeZone());
  struct Case {
    std::string target;
    std::vector<std::string> done;
    std::map<std::string, std::string> engines;  // "" removes the record
    std::string status, message;
  } cases[] = {
      {"1.9.0", {"w", "a"}, {}, "ok", "an upgrade to 1.9.0 under way since 2026-12-01 09:30 UTC, started on w; done: w, a"},
      {"1.9.1", {"w"}, {{"w", "1.8.0"}}, "ok",
       "the upgrade to 1.9.1 started on w at 2026-12-01 09:30 UTC was rolled back on every node that took it (w); this "
       "node starts the round to 1.9.0"},
      {"1.9.1", {"w", "b"}, {{"w", "1.8.0"}, {"b", ""}}, "fail",
       "an upgrade to 1.9.1 started on w at 2026-12-01 09:30 UTC is unfinished (done: w, b)"},
      {"1.9.1", {}, {}, "fail", "an upgrade to 1.9.1 started on w at 2026-12-01 09:30 UTC is unfinished (done: none)"},
      {"1.9.1", {"w"}, {{"w", "1.9.1"}}, "fail",
       "an upgrade to 1.9.1 started on w at 2026-12-01 09:30 UTC is unfinished (done: w)"},
  };
  for (const auto& c : cases) {
    auto f = facts();
    UpgradeRound r{.Target = c.target, .StartedBy = "w", .Started = started};
    // From and At complete the record, but roundRow reads only the node's name and looks up its
    // engine in Versions.
    for (const auto& n : c.done) r.Nodes.push_back({.Node = n, .From = "1.8.0", .At = started});
    f.Round = r;
    for (const auto& [n, e] : c.engines) {
      if (e.empty()) {
        f.Versions.erase(n);
      } else {
        f.Versions[n].Engine = e;
      }
    }
    auto row = byName(judge(f))["cluster round"];
    EXPECT_EQ(row.Status, c.status) << c.message;
    EXPECT_EQ(row.Message, c.message);
    EXPECT_EQ(row.Fix, c.status == "fail" ? "finish that round with the " + c.target + " binary, or roll its nodes back"
                                          : "");
  }
}

// The gap keeps its sign within a major, so 1.9.0 to 1.7.0 is -2, while going down a major gives
// 0. "1" is read as 1.0, and text that is no version, or empty, gives 0.
TEST(MinorGap, Table) {
  struct Case {
    std::string from, to;
    int64_t gap;
  } cases[] = {{"1.7.2", "1.9.0", 2}, {"1.8.0", "1.9.0", 1}, {"1.9.3", "2.0.0", 99}, {"2.0.0", "1.9.0", 0},
               {"1.9.0", "1.7.0", -2}, {"1", "1.2", 2},      {"x", "1.2", 0},         {"", "1.9.0", 0}};
  for (const auto& c : cases) EXPECT_EQ(minorGap(c.from, c.to), c.gap) << c.from << " " << c.to;
}

// The gathering, with Keepers and replicas that answer as told.
TEST(GatherClusterFacts, ProblemTexts) {
  cluster::Local local;
  // Nodes a to d run Keepers 1 to 4, e to g hold data without a Keeper, and h has neither, so h
  // must show up in no result and never be asked.
  local.Nodes = {node("a", {"data"}, 1, 1), node("b", {"data"}, 2, 1), node("c", {"data"}, 3, 2),
                 node("d", {"data"}, 4, 2), node("e", {"data"}, 0, 3), node("f", {"data"}, 0, 3),
                 node("g", {"data"}, 0, 3), node("h", {"ingest"})};
  local.Nodes[1].Addr = "10.0.0.2";
  local.Nodes[2].Addr = "10.0.0.3";
  local.Nodes[3].Addr = "10.0.0.4";
  local.This = "a";
  std::map<std::string, base::Result<std::string>> keepers = {
      {"10.0.0.1:9181", "leader"},
      {"10.0.0.2:9181", "observer"},
      {"10.0.0.3:9181", ""},
      {"10.0.0.4:9181", base::Fail("dial tcp 10.0.0.4:9181: connection refused")}};
  // Each entry leads to one branch of the replica check. A delay of 30 is still fit and 31 is not,
  // and d's default state has Found unset, which reads as not replicated. There is no entry for g,
  // whose client fails to open, nor for h, which holds no data; asking for either would throw from
  // at().
  std::map<std::string, base::Result<cluster::host::ReplicaState>> replicas = {
      {"a", cluster::host::ReplicaState{.Delay = 30, .Found = true}},
      {"b", cluster::host::ReplicaState{.Delay = 31, .Found = true}},
      {"c", cluster::host::ReplicaState{.ReadOnly = true, .Exception = "Coordination::Exception: no keeper", .Found = true}},
      {"d", cluster::host::ReplicaState{}},
      {"e", base::Fail("Code: 210. connection refused")},
      {"f", cluster::host::ReplicaState{.ReadOnly = true, .Found = true}},
  };
  ClusterProbes probes;
  // Records each probe call in turn, so that the order of asking can be checked at the end.
  std::vector<std::string> asked;
  probes.KeeperState = [&](const base::Context&, const std::string&, const std::string& addr) {
    asked.push_back(addr);
    return keepers.at(addr);
  };
  probes.NodeClient = [&](const std::string&, const cluster::Node& n) -> base::Result<ch::Client> {
    asked.push_back(n.Name);
    if (n.Name == "g") return base::Fail("CA certificate: no such file");
    // The node's name goes in as the user, which is how the Replica probe below can tell whose
    // client it was given.
    return ch::Client::Open("http://" + n.Name + ":x@127.0.0.1:1", "");
  };
  probes.Replica = [&](const base::Context&, const ch::Client& c) { return replicas.at(c.User()); };
  // This node's own client carries the user a. The answer for a can only be found if the gathering
  // uses this client, as the fake NodeClient is not to be asked for a.
  auto self = ch::Client::Open("http://a:x@127.0.0.1:1", "");
  ASSERT_TRUE(self);
  ClusterSources sources = testSources();
  // The false says that the lease is not live, so the name b must not reach the facts.
  sources.Leader = [](state::Store&) { return std::pair<std::string, bool>("b", false); };
  // Given out of order on purpose of the check below, which expects y before z.
  sources.Rebalancing = [](state::Store&) { return std::vector<std::string>{"z", "y"}; };
  testutil::TempDir dir("gather");
  // The gathering needs a store to pass on, but the two sources set above ignore it, so an empty
  // one in a temporary directory will do.
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE(store);
  auto f = gatherClusterFacts(base::Context::Background(), "/", *self, **store, local, kNow, probes, sources);
  EXPECT_EQ(f.Keepers, (std::map<std::string, std::string>{
                           {"a", ""},
                           {"b", "not in the quorum (observer)"},
                           {"c", "not in the quorum (-)"},
                           {"d", "not answering: dial tcp 10.0.0.4:9181: connection refused"}}));
  EXPECT_EQ(f.Replicas, (std::map<std::string, std::string>{
                            {"a", ""},
                            {"b", "replica 31 s behind"},
                            {"c", "replica read-only: Coordination::Exception: no keeper"},
                            {"d", "the events table is not replicated"},
                            {"e", "ClickHouse not answering: Code: 210. connection refused"},
                            {"f", "replica read-only"},
                            {"g", "CA certificate: no such file"}}));
  EXPECT_EQ(f.Leader, "");  // the lease lapsed
  EXPECT_EQ(f.Rebalancing, (std::vector<std::string>{"y", "z"}));
  // testSources sets no Round source, and an unset source leaves its fact empty.
  EXPECT_FALSE(f.Round);
  // One at a time, Keepers first, this node's own client never reopened.
  EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.1:9181", "10.0.0.2:9181", "10.0.0.3:9181", "10.0.0.4:9181", "b",
                                             "c", "d", "e", "f", "g"}));
}

}  // namespace
}  // namespace orvanel::upgrade
