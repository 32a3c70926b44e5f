/*
 * Feeds made-up cluster facts to the change planner and checks the plan, refusal or error that
 * comes back, mostly by its exact text. Tests that need a cluster start from Healthy(), alter the
 * one or two facts they are about and call PlanChange, so a result can be traced to that
 * alteration. A bad argument must give an error and no plan, while an obstacle in the cluster's
 * state must give a plan that carries refusals. The text helpers and the shard argument parser are
 * called directly. Since the expected strings are written out in full, a change of wording in the
 * planner has to be made here as well.
 */
#include "internal/cluster/change.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/cluster/change_internal.h"
#include "internal/cluster/change_testing.h"
#include "internal/cluster/model_testing.h"
#include "internal/json/json.h"

namespace orvanel::cluster {
namespace {

using fixture::Healthy;
using fixture::kNow;
using fixture::nodeOf;

// The match is by whole word: nothing is trimmed and case counts, so " drain" and "Drain" are both
// turned away.
TEST(ChangeAction, OnlyTheSixWordsExactly) {
  for (const char* w : {"drain", "undrain", "remove", "set-address", "remove-shard", "bundle-cancel"}) {
    auto a = ParseAction(w);
    ASSERT_TRUE(a) << w;
    EXPECT_EQ(*a, w);
  }
  // One MiB of text, to show that an overlong argument is refused like a short one and comes back
  // whole in the message.
  std::string big(1 << 20, 'x');
  // The literal with \xff is split in two because a hex escape takes as many hex digits as follow,
  // and the "a" of "ain" is one. The length 7 given for "remove" keeps its trailing NUL, which a
  // plain C string would drop.
  for (std::string w : {std::string("Drain"), std::string("DRAIN"), std::string(" drain"), std::string("drain "),
                        std::string(""), std::string("drain\n"), big, std::string("dr\xff" "ain"),
                        std::string("remove\0", 7)}) {
    auto a = ParseAction(w);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(),
              base::Quote(w) + " is not a change to a node: remove, drain, undrain or set-address");
  }
  // Written out by hand, because the loop above builds its expectation with base::Quote and so
  // could not notice a change in the quoting itself.
  EXPECT_EQ(ParseAction("Drain").error().message(),
            "\"Drain\" is not a change to a node: remove, drain, undrain or set-address");
  EXPECT_EQ(ParseAction("dr\xff").error().message(),
            "\"dr\\xff\" is not a change to a node: remove, drain, undrain or set-address");
}

TEST(ChangePlan, TitlesByActionAndKind) {
  Plan p;
  p.Node = "n2";
  p.Kind = "data";
  p.Shard = 2;
  p.Keeper = 2;
  p.Addr = "10.0.0.2";
  p.NewAddr = "10.0.1.2";
  // One plan is retitled by changing the action alone. An action the title does not know, here
  // "something", reads as a removal, and the two changes that are not about a node use their own
  // form without the bracketed details.
  struct Case {
    std::string action, title;
  } cases[] = {
      {"drain", "Drain node n2 (data, shard 2, Keeper 2)"},
      {"undrain", "Return node n2 (data, shard 2, Keeper 2) to service"},
      {"set-address", "Change node n2's address (data, shard 2, Keeper 2) from 10.0.0.2 to 10.0.1.2"},
      {"remove", "Remove node n2 (data, shard 2, Keeper 2)"},
      {"something", "Remove node n2 (data, shard 2, Keeper 2)"},
      {"remove-shard", "Remove shard 2 (n2)"},
      {"bundle-cancel", "Cancel the join bundle for 10.0.0.2"},
  };
  for (const auto& c : cases) {
    p.Action = c.action;
    EXPECT_EQ(p.Title(), c.title);
  }
  // Shard and Keeper are left at 0 in these two, and the title then drops them from the brackets:
  // an ingest node shows its kind alone, a witness its kind and Keeper.
  Plan ingest{.Action = "remove", .Node = "in1", .Kind = "ingest"};
  EXPECT_EQ(ingest.Title(), "Remove node in1 (ingest)");
  Plan witness{.Action = "remove", .Node = "w1", .Kind = "witness", .Keeper = 3};
  EXPECT_EQ(witness.Title(), "Remove node w1 (witness, Keeper 3)");
}

// Fixes both forms of a plan: the text an operator reads and the JSON a client parses. Sections
// and fields without content are left out of both, with two exceptions in the JSON that the cases
// below pin down.
TEST(ChangePlan, TextSectionsAndJSONForm) {
  Plan p{.Action = "drain", .Node = "n1", .Kind = "data", .Addr = "10.0.0.1", .Shard = 1};
  p.Steps = {"one", "two"};
  // Without refusals the steps stand under "What happens"; the full plan further down has the same
  // section under "What it would do", because a refused plan does not run.
  EXPECT_EQ(p.Text(), "Drain node n1 (data, shard 1)\n\nWhat happens, in order:\n  1. one\n  2. two\n");
  // "answering" is written even when false, while other empty fields such as the warnings are
  // missing altogether.
  EXPECT_EQ(json::Marshal(p).value(),
            R"({"action":"drain","node":"n1","kind":"data","addr":"10.0.0.1","shard":1,"answering":false,"steps":["one","two"]})");

  Plan r{.Action = "set-address", .Node = "w1", .Kind = "witness", .Addr = "10.0.0.9", .NewAddr = "10.0.0.10",
         .Keeper = 3};
  r.Refusals = {{"why", "first", false}};
  EXPECT_EQ(r.Text(),
            "Change node w1's address (witness, Keeper 3) from 10.0.0.9 to 10.0.0.10\n\nRefused:\n  - why\n    First: "
            "first\n");
  // A plan without steps gives "steps":null, not an empty list and not a missing key, so a client
  // has to expect null there. A refusal that cannot be forced has no "forced" key.
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"action":"set-address","node":"w1","kind":"witness","addr":"10.0.0.9","new_addr":"10.0.0.10","keeper":3,"answering":false,"steps":null,"refusals":[{"why":"why","first":"first"}]})");

  // Fills nearly every part at once to fix the order of the sections. The forced mark shows in the
  // JSON only; in the text both refusals look alike.
  Plan all{.Action = "remove", .Node = "n1", .Kind = "data", .Addr = "a", .This = true, .Drained = true,
           .Answering = true};
  all.Steps = {"s"};
  all.Refusals = {{"w1", "f1", true}, {"w2", "f2", false}};
  all.Warnings = {"warn"};
  all.First = {"before"};
  all.Afterwards = {"after"};
  all.KeepersBefore = 3;
  all.KeepersAfter = 2;
  EXPECT_EQ(all.Text(),
            "Remove node n1 (data)\n\nRefused:\n  - w1\n    First: f1\n  - w2\n    First: f2\n\nWhat to do first:\n  - "
            "before\n\nWhat it would do, in order:\n  1. s\n\nWarnings:\n  - warn\n\nAfterwards:\n  - after\n");
  EXPECT_EQ(json::Marshal(all).value(),
            R"({"action":"remove","node":"n1","kind":"data","addr":"a","this":true,"drained":true,"answering":true,"steps":["s"],"refusals":[{"why":"w1","first":"f1","forced":true},{"why":"w2","first":"f2"}],"warnings":["warn"],"first":["before"],"afterwards":["after"],"keepers_before":3,"keepers_after":2})");
}

// Every refusal of the node changes, byte for byte, with the facts that raise
// it and the action that asks.
TEST(ChangeRefusals, EachByteForByte) {
  // want lists the refusals in the order the planner adds them, each as why, what to do first, and
  // whether --force passes it. An empty want says the facts must raise none.
  struct Case {
    std::string name;
    std::function<void(ChangeFacts&)> setup;
    std::string action, node, addr;
    std::vector<Refusal> want;
  };
  // Leaves n3 as the only replica of shard 2. In the healthy cluster n1 and n2 hold shard 1 and
  // n3, n4 and n5 hold shard 2, with Keepers on n1, n2 and w1, and in1 as the node the planner
  // runs on.
  auto shard2Alone = [](ChangeFacts& f) {
    for (const char* n : {"n4", "n5"}) ASSERT_TRUE(f.Membership.Remove(n));
  };
  // Limits are tested from both sides: 30 seconds behind passes and 31 is refused, and an engine
  // heard 15 minutes ago passes where one second more is refused.
  std::vector<Case> cases = {
      {"upgrade under way",
       [](ChangeFacts& f) { f.Round = UpgradeRound{"1.4.0", "n1", fixture::At("2026-03-01T10:30:00Z")}; },
       "drain", "n3", "",
       {{"an upgrade to 1.4.0 is under way (started on n1 at 2026-03-01 10:30 UTC): while the versions are mixed the "
         "cluster changes nothing",
         "finish the round, or roll it back (docs/CLUSTER.md, \"Upgrading a cluster\"); from a shell, --force passes "
         "this when the node is gone for good",
         true}}},
      {"address change unfinished", [](ChangeFacts& f) { nodeOf(f, "n4").Moving = "10.0.1.4"; }, "drain", "n3", "",
       {{"node n4 is moving to 10.0.1.4: a change of address has not finished",
         "finish it: `sudo orvanel cluster set-address n4 10.0.1.4` (it goes on from where it stopped), or put the old "
         "address back with `sudo orvanel cluster set-address n4 10.0.0.4`"}}},
      {"shard being removed",
       [](ChangeFacts& f) { f.Membership.Retiring.push_back({1, fixture::At("2026-03-01T11:00:00Z"), "n2", false}); },
       "drain", "n3", "",
       {{"shard 1 is being removed (started on n2 at 2026-03-01 11:00 UTC): its events are moving, and the counts "
         "that removal checks would change under this",
         "let it finish, or run it again until it does (Remove shard 1, `sudo orvanel cluster remove-shard 1`: it goes "
         "on from where it stopped)"}}},
      {"rebalance unfinished", [](ChangeFacts& f) { f.Rebalancing = {"db-01", "web-01"}; }, "remove", "n3", "",
       {{"a rebalance stopped part-way (cluster/rebalance.json lists db-01, web-01): the shards' counts it checks would "
         "change under it",
         "run the rebalance again until it finishes (Rebalance on this page, or `sudo orvanel cluster rebalance`)"}}},
      {"rebalance cut short twice",
       [](ChangeFacts& f) {
         // The second field names hosts whose copy was sent twice and still fell short. It changes
         // the advice too: a plain rerun is no longer offered, and the host has to be compared by
         // hand first.
         f.Rebalancing = {"db-01", "web-01"};
         f.RebalanceTwice = {"web-01"};
       },
       "remove", "n3", "",
       {{"a rebalance stopped part-way (cluster/rebalance.json lists db-01, web-01): the shards' counts it checks would "
         "change under it; the copy of web-01 was sent twice and still fell short, which a rerun does not mend",
         "compare the host's events on its old and new shard by hand and clear its entry in cluster/rebalance.json, "
         "then run the rebalance again until it finishes (`sudo orvanel cluster rebalance`)"}}},
      {"last replica, two shards", shard2Alone, "drain", "n3", "",
       {{"n3 holds shard 2 alone: it is the shard's last replica, and draining it would lose the shard's events",
         "add a replica of shard 2 (Add a node: a replica, shard 2), wait until it is in step on this page, then come "
         "back; or retire the whole shard (Remove shard 2 under Shards, `sudo orvanel cluster remove-shard 2`), which "
         "moves its events to the other shards first"}}},
      {"last replica, one shard",
       [](ChangeFacts& f) {
         // Only n1 and in1 are left. With one shard there is nowhere to move the events, so the
         // advice to retire the whole shard must be missing, and the loss of the last Keeper is
         // reported as a second refusal beside the first.
         for (const char* n : {"n3", "n4", "n5", "n2", "w1"}) ASSERT_TRUE(f.Membership.Remove(n));
       },
       "remove", "n1", "",
       {{"n1 holds shard 1 alone: it is the shard's last replica, and removing it would lose the shard's events",
         "add a replica of shard 1 (Add a node: a replica, shard 1), wait until it is in step on this page, then come "
         "back"},
        {"Keeper 1 on n1 is the cluster's only Keeper: without it no replica is writable",
         "add a data node or a witness (Add a node), so another Keeper holds the quorum"}}},
      {"no replica in step, 31 s behind", [](ChangeFacts& f) { f.Replicas["n2"].Delay = 31; }, "drain", "n1", "",
       {{"no other replica of shard 1 is in step to take over (n2: 31 s behind)",
         "bring n2 back in step (answering, writable, no more than 30 s behind)"}}},
      {"30 s behind is in step", [](ChangeFacts& f) { f.Replicas["n2"].Delay = 30; }, "drain", "n1", "", {}},
      {"no replica in step, each reason",
       [](ChangeFacts& f) {
         // A drained replica does not count as able to take over although it answers, and its
         // reason is given as "drained", not as a delay. The advice names both candidates joined
         // by "or".
         nodeOf(f, "n4").Drained = kNow - absl::Hours(1);
         f.Replicas["n5"] = {false, false, 0, "connection refused"};
       },
       "drain", "n3", "",
       {{"no other replica of shard 2 is in step to take over (n4: drained; n5: not answering (connection refused))",
         "bring n4 or n5 back in step (answering, writable, no more than 30 s behind)"}}},
      {"not asked and read-only",
       [](ChangeFacts& f) {
         // A missing record and a read-only replica are two different reasons, and neither may
         // count as being in step.
         f.Replicas.erase("n4");
         f.Replicas["n5"].ReadOnly = true;
       },
       "remove", "n3", "",
       {{"no other replica of shard 2 is in step to take over (n4: not asked; n5: read-only)",
         "bring n4 or n5 back in step (answering, writable, no more than 30 s behind)"}}},
      {"quorum after", [](ChangeFacts& f) { f.Keepers[3] = {false, "", "dial tcp 10.0.0.9:9181: i/o timeout"}; },
       "remove", "n2", "",
       {{"without Keeper 2 the Keepers left, 1 (n1), 3 (w1), would have 1 of 2 answering, short of the 2 a quorum "
         "needs: the replicas would be read-only (Keeper 3 (w1): dial tcp 10.0.0.9:9181: i/o timeout)",
         "bring the Keepers that are down back, or add a witness (Add a node) so the quorum holds without this one"}}},
      {"quorum now and after, observer",
       [](ChangeFacts& f) {
         // An observer and a Keeper with no record are both reported as not in the quorum. That
         // leaves 1 of 3 answering where 2 must agree, so the change itself is refused, and the
         // two Keepers left after it would have 0 of the 2 they need, which is the second refusal.
         f.Keepers[3] = {false, "observer", ""};
         f.Keepers.erase(1);
       },
       "remove", "n2", "",
       {{"removing it changes the Keepers' configuration, which 2 of the 3 Keepers must agree to, and 1 answer (Keeper "
         "1 (n1): not in the quorum; Keeper 3 (w1): not in the quorum)",
         "bring the Keepers back (Health, Cluster status), or wait for them"},
        {"without Keeper 2 the Keepers left, 1 (n1), 3 (w1), would have 0 of 2 answering, short of the 2 a quorum "
         "needs: the replicas would be read-only (Keeper 1 (n1): not in the quorum; Keeper 3 (w1): not in the quorum)",
         "bring the Keepers that are down back, or add a witness (Add a node) so the quorum holds without this one"}}},
      {"engine heard 15 min ago", [](ChangeFacts& f) { f.Seen["n3"] = kNow - absl::Minutes(15); }, "set-address",
       "n3", "10.0.1.3", {}},
      {"engine heard 15 min 1 s ago",
       [](ChangeFacts& f) { f.Seen["n3"] = kNow - absl::Minutes(15) - absl::Seconds(1); }, "set-address", "n3",
       "10.0.1.3",
       {{"node n3's engine has not recorded itself in the last 15m0s: it rewrites the node's own files and restarts "
         "its ClickHouse for the new address, so it must be running",
         "start it (`sudo systemctl start orvanel` on n3), or run `sudo orvanel cluster set-address n3 ADDRESS` on n3 "
         "itself, which does that side directly",
         true}}},
      {"engine without a record", [](ChangeFacts& f) { f.Seen.erase("n3"); }, "set-address", "n3", "10.0.1.3",
       {{"node n3's engine has no record in the store: it rewrites the node's own files and restarts its ClickHouse "
         "for the new address, so it must be running",
         "start it (`sudo systemctl start orvanel` on n3), or run `sudo orvanel cluster set-address n3 ADDRESS` on n3 "
         "itself, which does that side directly",
         true}}},
      {"node this runs on", [](ChangeFacts&) {}, "remove", "in1", "",
       {{"in1 is the node this runs on: its engine serves this page and the command, and its state store goes with "
         "it, so the removal could not finish here",
         "sign in on another node (n1, n2, n3, n4, n5) and remove in1 there; from a shell, `sudo orvanel cluster "
         "remove in1` on one of them"}}},
      {"node this runs on, alone",
       [](ChangeFacts& f) {
         // Leaves w1 and in1. The witness is not offered as a place to sign in, so the advice
         // falls back to general words.
         for (const char* n : {"n1", "n2", "n3", "n4", "n5"}) ASSERT_TRUE(f.Membership.Remove(n));
       },
       "remove", "in1", "",
       {{"in1 is the node this runs on: its engine serves this page and the command, and its state store goes with "
         "it, so the removal could not finish here",
         "remove it from another node"}}},
      {"nothing to drain, ingest", [](ChangeFacts&) {}, "drain", "in1", "",
       {{"in1 is an ingest node: it holds no events, so there is nothing to drain",
         "take it out of the load balancer instead, or remove it (Remove)"}}},
      {"nothing to drain, witness", [](ChangeFacts&) {}, "drain", "w1", "",
       {{"w1 is a witness node: it holds no events, so there is nothing to drain",
         "take it out of the load balancer instead, or remove it (Remove)"}}},
      {"drained already", [](ChangeFacts& f) { nodeOf(f, "n3").Drained = fixture::At("2026-02-28T08:05:09Z"); },
       "drain", "n3", "",
       {{"n3 is drained already, since 2026-02-28 08:05 UTC",
         "remove it (Remove), or return it to service (`orvanel cluster undrain n3`)"}}},
      {"witness address", [](ChangeFacts&) {}, "set-address", "w1", "10.0.1.9",
       {{"w1 is a witness: its Keeper's configuration is its whole job, and it holds nothing else",
         "remove it (Remove) and join it again at 10.0.1.9 (Add a node: a witness, for 10.0.1.9)"}}},
      {"own move is no refusal", [](ChangeFacts& f) { nodeOf(f, "n3").Moving = "10.0.1.3"; }, "set-address", "n3",
       "10.0.1.3", {}},
      {"undrain ignores the rebalance",
       [](ChangeFacts& f) {
         // A stopped rebalance blocks a removal of n3 above, but not its return to service.
         f.Rebalancing = {"web-01"};
         nodeOf(f, "n3").Drained = kNow - absl::Hours(1);
       },
       "undrain", "n3", "", {}},
      {"an ingest removal ignores the rebalance",
       [](ChangeFacts& f) {
         // The planner is set to run on n1, since removing in1 from itself would be refused for
         // that reason and hide what this case is about.
         f.Rebalancing = {"web-01"};
         f.This = "n1";
       },
       "remove", "in1", "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh facts for each case, so that what one setup removes or breaks does not carry over to
    // the next.
    ChangeFacts f = Healthy();
    c.setup(f);
    auto p = PlanChange(c.action, c.node, c.addr, f);
    ASSERT_TRUE(p) << p.error().message();
    // Fatal on purpose: the loop below indexes both lists and would read past the end if they
    // differed in length. The plan's text is printed to show which refusal is extra or missing.
    ASSERT_EQ(p->Refusals.size(), c.want.size()) << p->Text();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p->Refusals[i].Why, c.want[i].Why);
      EXPECT_EQ(p->Refusals[i].First, c.want[i].First);
      EXPECT_EQ(p->Refusals[i].Forced, c.want[i].Forced);
    }
  }
}

// Two obstacles at once, of which only the upgrade is marked as forcible. With Force set it leaves
// the refusals and comes back as the last warning, so the operator still sees what was passed,
// while the unfinished move goes on blocking.
TEST(ChangeRefusals, ForcePassesOnlyTheMarked) {
  ChangeFacts f = Healthy();
  f.Round = UpgradeRound{"1.4.0", "n1", fixture::At("2026-03-01T10:30:00Z")};
  nodeOf(f, "n4").Moving = "10.0.1.4";
  auto p = PlanChange("drain", "n3", "", f);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Refusals.size(), 2u);
  EXPECT_TRUE(p->Refusals[0].Forced);
  f.Force = true;
  p = PlanChange("drain", "n3", "", f);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Refusals.size(), 1u);
  EXPECT_EQ(p->Refusals[0].Why, "node n4 is moving to 10.0.1.4: a change of address has not finished");
  EXPECT_EQ(p->Warnings.back(),
            "passed with --force: an upgrade to 1.4.0 is under way (started on n1 at 2026-03-01 10:30 UTC): while the "
            "versions are mixed the cluster changes nothing");
}

// Covers the counting around a Keeper's removal: the numbers before and after, and the warnings
// that depend on the number left.
TEST(ChangeRefusals, KeeperCounts) {
  ChangeFacts f = Healthy();
  auto k = keeperRefusals("removing it", f, nodeOf(f, "n1"));
  EXPECT_TRUE(k.refusals.empty());
  EXPECT_EQ(k.before, 3);
  EXPECT_EQ(k.after, 2);
  EXPECT_EQ(keeperCountWarnings(2, true),
            std::vector<std::string>{"2 Keepers afterwards: no failover while one is down. A witness on another host "
                                     "(Add a node: a witness) brings back the third vote."});
  EXPECT_EQ(keeperCountWarnings(1, true),
            std::vector<std::string>{"1 Keeper afterwards: no failover while one is down. A witness on another host "
                                     "(Add a node: a witness) brings back the third vote."});
  // Four Keepers need three for a quorum and three need two, so either way one may fail: the
  // fourth adds no tolerance, which is what the text says.
  EXPECT_EQ(keeperCountWarnings(4, true),
            std::vector<std::string>{"4 Keepers afterwards, an even count: it tolerates no more failures than 3."});
  EXPECT_TRUE(keeperCountWarnings(3, true).empty());
  // The second argument says whether the change alters the count. Two Keepers that were two before
  // give no warning, as the change is not what made them so.
  EXPECT_TRUE(keeperCountWarnings(2, false).empty());
  EXPECT_TRUE(keeperCountWarnings(0, true).empty());
  // No Keepers at all: counts 0 and no Keeper refusal.
  ChangeFacts none = Healthy();
  // Both sides are cleared, the ids in the membership and the Keepers' answers, so that neither
  // can bring a Keeper back into the count.
  for (Node& n : none.Membership.Nodes) n.KeeperID = 0;
  none.Keepers.clear();
  auto p = PlanChange("remove", "n3", "", none);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Refusals.empty()) << p->Text();
  EXPECT_EQ(p->KeepersBefore, 0);
  EXPECT_EQ(p->KeepersAfter, 0);
}

// A stored shard number of 0 stands for shard 1. The planner must report 1, and n1 must still be
// matched with n2, whose shard is 1.
TEST(ChangeRefusals, ShardZeroReadsAsOne) {
  ChangeFacts f = Healthy();
  std::string doc = fixture::PlanFile("membership.json");
  auto at = doc.find("\"shard\": 1");
  // The length 10 is that of the text replaced, quotes included; the 12 for the name below is the
  // same sort of count. Only the first occurrence in the document changes.
  doc.replace(at, 10, "\"shard\": 0");
  auto m = Parse(doc);
  ASSERT_TRUE(m);
  f.Membership = *m;
  auto p = PlanChange("drain", "n1", "", f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Shard, 1);
  EXPECT_EQ(twinNames(f.Membership, nodeOf(f, "n1")), std::vector<std::string>{"n2"});
  // Two nodes of one name never reach the planner: Parse refuses them.
  std::string twice = fixture::PlanFile("membership.json");
  twice.replace(twice.find("\"name\": \"n2\""), 12, "\"name\": \"n1\"");
  m = Parse(twice);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "cluster membership: two nodes are named n1");
}

// Each value sits at an edge of a helper's rules: the last number of one unit and the first of the
// next, zero, negatives, and both ends of int64_t, where a careless negation or product would
// overflow.
TEST(ChangeText, WorkedValues) {
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 KiB");
  EXPECT_EQ(humanBytes(1536), "1.5 KiB");
  // One byte short of a MiB stays in KiB and rounds up to 1024.0, because the unit is chosen
  // before the rounding.
  EXPECT_EQ(humanBytes(1048575), "1024.0 KiB");
  EXPECT_EQ(humanBytes(5368709120), "5.0 GiB");
  EXPECT_EQ(humanBytes(512), "512 B");
  EXPECT_EQ(humanBytes(-20), "-20 B");
  EXPECT_EQ(humanBytes(INT64_MIN), "-9223372036854775808 B");
  EXPECT_EQ(humanBytes(INT64_MAX), "8.0 EiB");
  EXPECT_EQ(groupDigits(999), "999");
  EXPECT_EQ(groupDigits(1000), "1,000");
  EXPECT_EQ(groupDigits(-1234567), "-1,234,567");
  EXPECT_EQ(groupDigits(0), "0");
  EXPECT_EQ(groupDigits(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(groupDigits(INT64_MAX), "9,223,372,036,854,775,807");
  EXPECT_EQ(plural(1, "host"), "1 host");
  EXPECT_EQ(plural(0, "host"), "0 hosts");
  EXPECT_EQ(plural(2, "host"), "2 hosts");
  EXPECT_EQ(plural(1234567, "event"), "1,234,567 events");
  EXPECT_EQ(plural(-1, "event"), "-1 events");
  EXPECT_EQ(humanDuration(59), "under a minute");
  EXPECT_EQ(humanDuration(60), "about a minute");
  // Minutes round up, so one second past a minute already reads as two. From 7200 seconds on,
  // hours round to the nearest, and 9000 seconds, exactly two and a half hours, go up to three.
  EXPECT_EQ(humanDuration(61), "about 2 minutes");
  EXPECT_EQ(humanDuration(7199), "about 120 minutes");
  EXPECT_EQ(humanDuration(7200), "about 2 hours");
  EXPECT_EQ(humanDuration(9000), "about 3 hours");
  EXPECT_EQ(intList({1, 3, 4}), "1, 3, 4");
  EXPECT_EQ(intList({}), "");
  EXPECT_EQ(shardWords({}), "no shard");
  EXPECT_EQ(shardWords({2}), "shard 2");
  EXPECT_EQ(shardWords({1, 3}), "shards 1, 3");
  // Seconds are cut off, not rounded: 59.9 seconds past 09:05 is still 09:05.
  EXPECT_EQ(utcMinute(fixture::At("2026-03-01T09:05:59.9Z")), "2026-03-01 09:05 UTC");
  // The hash must be taken as unsigned. Read as a signed number, the highest value would be -1 and
  // its remainder could not serve as an index.
  EXPECT_EQ(hashPick(UINT64_MAX, 2), 1u);
  EXPECT_EQ(hashPick(9074994952563623754ull, 3), 9074994952563623754ull % 3);
}

// Gives each node a different state, so every wording appears once. The result follows the order
// of the list passed in, not the names, and n2, which has no error text, must come without empty
// brackets.
TEST(ChangeText, UnfitList) {
  ChangeFacts f = Healthy();
  f.Replicas.erase("n3");
  f.Replicas["n4"] = {false, false, 0, "timeout"};
  f.Replicas["n5"].ReadOnly = true;
  f.Replicas["n1"].Delay = 45;
  f.Replicas["n2"] = {false, false, 0, ""};
  std::vector<Node> nodes;
  for (const char* n : {"n3", "n4", "n5", "n1", "n2"}) nodes.push_back(nodeOf(f, n));
  EXPECT_EQ(unfitList(nodes, f),
            "n3: not asked; n4: not answering (timeout); n5: read-only; n1: 45 s behind; n2: not answering");
}

// What may surround the number and what may not: outer blanks, one "shard-" and leading zeros are
// accepted, and the rest is refused with the argument quoted.
TEST(ChangeShardArg, ParseShard) {
  struct Case {
    std::string arg;
    int64_t want;
  } good[] = {{"3", 3}, {" 3 ", 3}, {"shard-3", 3}, {"\tshard-12 \n", 12}, {"007", 7}};
  for (const auto& c : good) {
    auto s = ParseShard(c.arg);
    ASSERT_TRUE(s) << c.arg;
    EXPECT_EQ(*s, c.want);
  }
  // The list includes a full-width digit three, whose bytes are not ASCII digits, a number of 20
  // digits, which is over the parser's cap of 18, and a doubled prefix, of which only the first is
  // dropped.
  for (std::string bad : {"shard-", "Shard-3", "0", "-2", "+3", "shard- 3", "3x", "\xef\xbc\x93", "shard-0",
                          "99999999999999999999", "", " ", "3 4", "0x3", "shard-shard-3"}) {
    auto s = ParseShard(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), base::Quote(bad) + " is not a shard: give its number, such as 2");
  }
  // The message must quote the argument with its leading blank, before any trimming, so the user
  // recognises what was typed.
  EXPECT_EQ(ParseShard(" Shard-3").error().message(), "\" Shard-3\" is not a shard: give its number, such as 2");
}

// Python's ipaddress decides what a new address becomes and where it is
// refused (scripts/cluster-address-cases.py).
TEST(ChangeAddress, AsPythonDecides) {
  // Each line holds an input in hex, a tab, and then the canonical address, or "-" where Python
  // refuses it.
  std::ifstream in(testutil::SourcePath("internal/cluster/testdata/address_oracle.txt"));
  std::string line;
  int rows = 0, refused = 0;
  ChangeFacts f = Healthy();
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    // The hex form lets an input hold tabs, line breaks or bytes that are not text without
    // upsetting the split into lines and columns.
    std::string row = fixture::Unhex(line.substr(0, tab)), want = line.substr(tab + 1);
    SCOPED_TRACE(row);
    ++rows;
    auto p = PlanChange("set-address", "n3", row, f);
    if (want == "-") {
      ++refused;
      ASSERT_FALSE(p) << p->NewAddr;
      EXPECT_EQ(p.error().message(),
                base::Quote(row) + " is not an address the other nodes can reach: give the node's new private IP address");
      continue;
    }
    // The oracle judges the address alone and knows nothing of the cluster. An address it accepts
    // may belong to a node already, and then the planner must give an error, worded differently
    // for n3 itself and for another node.
    const Node* other = nullptr;
    for (const Node& n : f.Membership.Nodes) {
      if (n.Addr == want) other = &n;
    }
    if (other) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), other->Name == "n3" ? want + " is n3's address already"
                                                         : want + " is node " + other->Name + "'s address");
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->NewAddr, want);
    // What the plan writes, the membership takes as it is.
    EXPECT_EQ(CanonicalAddr(p->NewAddr).value_or("-"), want);
  }
  // Guards against an empty pass: if the file were missing or cut short, the loop would check
  // little or nothing and still succeed. The count of refused rows makes sure that both outcomes
  // are really exercised.
  EXPECT_EQ(rows, 1000);
  EXPECT_GT(refused, 300);
}

TEST(ChangeAddress, BadArgumentsGiveTheErrorAndNoPlan) {
  ChangeFacts f = Healthy();
  nodeOf(f, "n4").Moving = "10.0.1.4";
  f.Membership.Joins.push_back({.Hash = std::string(64, 'a'), .Addr = "10.0.0.50", .KeeperID = 4, .Shard = 2,
                                .Node = "n1", .Made = kNow - absl::Hours(1), .Expires = fixture::At("2026-03-02T12:00:00Z")});
  std::string unreachable = " is not an address the other nodes can reach: give the node's new private IP address";
  // An empty err means that a plan must come back. Such a plan may still hold refusals, which this
  // test does not look at.
  struct Case {
    std::string node, addr, err;
  } cases[] = {
      {"n9", "10.0.1.3", "the cluster has no node named \"n9\" (its nodes: n1, n2, n3, n4, n5, w1, in1)"},
      {"N3", "10.0.1.3", "the cluster has no node named \"N3\" (its nodes: n1, n2, n3, n4, n5, w1, in1)"},
      {"n3", "db.example.com", "\"db.example.com\"" + unreachable},
      {"n3", "::", "\"::\"" + unreachable},
      {"n3", "0.0.0.0", "\"0.0.0.0\"" + unreachable},
      {"n3", "224.0.0.1", "\"224.0.0.1\"" + unreachable},
      {"n3", "169.254.1.1", "\"169.254.1.1\"" + unreachable},
      {"n3", "fe80::1", "\"fe80::1\"" + unreachable},
      {"n3", "fe80::1%eth0", "\"fe80::1%eth0\"" + unreachable},
      {"n3", "127.0.0.1", "\"127.0.0.1\"" + unreachable},
      {"n3", "::ffff:127.0.0.1", "\"::ffff:127.0.0.1\"" + unreachable},
      {"n3", "::1", "\"::1\"" + unreachable},
      {"n3", "[fd00::1]", "\"[fd00::1]\"" + unreachable},
      {"n3", "10.0.0.5/24", "\"10.0.0.5/24\"" + unreachable},
      {"n3", "10.0.1.3:9000", "\"10.0.1.3:9000\"" + unreachable},
      {"n3", "", "\"\"" + unreachable},
      {"n3", std::string("10.0.1.3\0x", 10), "\"10.0.1.3\\x00x\"" + unreachable},
      {"n3", "255.255.255.255", "\"255.255.255.255\"" + unreachable},
      {"n3", "100.100.100.200", "\"100.100.100.200\"" + unreachable},
      {"n3", "10.0.0.3", "10.0.0.3 is n3's address already"},
      {"n3", " ::ffff:10.0.0.3 ", "10.0.0.3 is n3's address already"},
      {"n3", "10.0.0.4", "10.0.0.4 is node n4's address"},
      {"n3", "10.0.1.4", "10.0.1.4 is node n4's address"},
      {"n3", "10.0.0.50", "10.0.0.50 is reserved for a join (a bundle made by n1, good until 2026-03-02 12:00 UTC)"},
      {"in1", "fd00::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " " + c.addr);
    auto p = PlanChange("set-address", c.node, c.addr, f);
    if (c.err.empty()) {
      EXPECT_TRUE(p) << p.error().message();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.err);
  }
  // An address with blanks around it is trimmed and planned.
  f = Healthy();
  auto p = PlanChange("set-address", "n3", "  10.0.1.3\t", f);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->NewAddr, "10.0.1.3");
  // The plan holds the canonical form and not the text as typed: an IPv4 address mapped into IPv6
  // becomes plain IPv4, and a long upper-case IPv6 address is shortened and put in lower case.
  p = PlanChange("set-address", "n3", "::ffff:10.0.1.3", f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NewAddr, "10.0.1.3");
  p = PlanChange("set-address", "n3", "FD00:0:0:0:0:0:0:33", f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NewAddr, "fd00::33");
}

// Asking to undrain a node that is not drained, or one of a kind that never is, gives an error and
// no plan. That differs from draining an ingest node or a witness, which gives a plan with a
// refusal.
TEST(ChangeUndrain, OnlyADrainedDataNode) {
  ChangeFacts f = Healthy();
  auto p = PlanChange("undrain", "n3", "", f);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "n3 is not drained: it is in service");
  p = PlanChange("undrain", "in1", "", f);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "in1 is an ingest node: only a data node is drained, so only one returns to service");
  p = PlanChange("undrain", "w1", "", f);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "w1 is a witness node: only a data node is drained, so only one returns to service");
  // The planner itself turns away an action it does not know, although a title for such an action
  // would read as a removal.
  p = PlanChange("nonsense", "n3", "", f);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "unknown change");
}

// Every node removal warns that the node's certificate stays good; only a
// data or ingest node also holds the CA's key.
TEST(ChangeRemove, CredentialsWarningInEveryRemoval) {
  ChangeFacts f = Healthy();
  // Moves the planner off in1, which is one of the nodes removed below.
  f.This = "n1";
  struct Case {
    std::string node, tail;
  } cases[] = {{"n3", " and the CA's key"}, {"in1", " and the CA's key"}, {"w1", ""}};
  for (const auto& c : cases) {
    auto p = PlanChange("remove", c.node, "", f);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->Warnings.empty());
    // The warning is looked for at the end of the list, so a warning that the planner adds after
    // it would fail this test even with the text unchanged.
    EXPECT_EQ(p->Warnings.back(),
              c.node + " keeps a certificate from the cluster's CA" + c.tail +
                  " after it leaves: the other nodes stop admitting its address, but Keeper's TLS port still takes "
                  "it; run `sudo orvanel uninstall --purge` there before the host leaves your hands.");
  }
}

}  // namespace
}  // namespace orvanel::cluster
