#include "internal/cluster/picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster {
namespace {

Node pickNode(std::string name, int64_t shard, std::string addr = "") {
  Node n;
  n.Name = name;
  n.Addr = addr.empty() ? "10.0.0." + std::to_string(name.back() - '0') : addr;
  n.Roles = {"data", "engine"};
  n.Shard = shard;
  return n;
}

Membership membersOf(std::vector<Node> nodes) {
  Membership m;
  m.Nodes = std::move(nodes);
  return m;
}

// A picker whose probe answers from a table: node to health; a node missing
// from it fails its probe.
struct pickerRig {
  std::map<std::string, ReplicaHealth> answers;
  int opens = 0;
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  Picker p;

  explicit pickerRig(std::string self = "n1") {
    p.Local = {.Node = self, .Local = true};
    p.Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kDebug);
    p.Open = [this](const Node& n) -> base::Result<Replica> {
      ++opens;
      if (n.Name == "bad") return base::Fail("no CA");
      return Replica{};
    };
    p.Probe = [this](const base::Context&, const Replica& r) {
      auto it = answers.find(r.Node);
      if (it == answers.end()) return ReplicaHealth{.Error = "refused"};
      return it->second;
    };
  }
  void set(const std::string& node, int64_t delay, bool ok = true, bool ro = false) {
    answers[node] = ReplicaHealth{.OK = ok, .ReadOnly = ro, .Delay = delay};
  }
  std::vector<std::string> picks(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(p.Pick().Node);
    return out;
  }
  int lines(std::string_view msg) {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(msg) != std::string::npos;
    return n;
  }
};

using V = std::vector<std::string>;

TEST(Picker, PicksAsTheTableSays) {
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::map<std::string, int64_t> delays;  // probed in step with that delay
    std::vector<std::string> out_of_step;   // probed, not in step
    bool probe = true;
    V want;
  } cases[] = {
      {"single node before its probe", {pickNode("n1", 1)}, {}, {}, false, {"n1", "n1"}},
      {"single node after its probe", {pickNode("n1", 1)}, {{"n1", 0}}, {}, true, {"n1"}},
      {"drained: equal delays alternate by name",
       {[] { auto n = pickNode("n1", 1); n.Drained = absl::Now(); return n; }(), pickNode("n3", 1), pickNode("n2", 1)},
       {{"n1", 0}, {"n2", 2}, {"n3", 2}}, {}, true, {"n2", "n3", "n2", "n3"}},
      {"the least behind wins", {pickNode("n1", 1), pickNode("n2", 1), pickNode("n3", 1)},
       {{"n2", 5}, {"n3", 3}}, {"n1"}, true, {"n3", "n3"}},
      {"30 s is in step", {pickNode("n1", 1), pickNode("n2", 1)}, {{"n2", 30}}, {"n1"}, true, {"n2"}},
      {"31 s is not", {pickNode("n1", 1), pickNode("n2", 1)}, {{"n2", 31}}, {"n1"}, true, {"n1"}},
      {"a negative delay is not", {pickNode("n1", 1), pickNode("n2", 1)}, {{"n2", -4}}, {"n1"}, true, {"n1"}},
      {"the engine's never-started delay is not", {pickNode("n1", 1), pickNode("n2", 1)}, {{"n2", 1800000000}},
       {"n1"}, true, {"n1"}},
      {"everything out of step: this node", {pickNode("n1", 1), pickNode("n2", 1)}, {}, {"n1", "n2"}, true, {"n1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pickerRig f;
    for (auto& [n, d] : c.delays) f.set(n, d);
    for (auto& n : c.out_of_step) f.set(n, 0, true, true);
    f.p.SetMembership(membersOf(c.nodes));
    if (c.probe) f.p.ProbeAll(base::Context::Background());
    EXPECT_EQ(f.picks(static_cast<int>(c.want.size())), c.want);
  }
}

TEST(Picker, AnUnprobedRemoteIsNeverPickedWhileThisNodeIsBeforeItsProbe) {
  pickerRig f;
  f.set("n2", 0);
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1)}));
  EXPECT_EQ(f.p.Pick().Node, "n1");  // no probe yet: this node
  f.set("n1", 0, true, true);
  f.answers.erase("n2");
  f.p.ProbeAll(base::Context::Background());
  EXPECT_EQ(f.p.Pick().Node, "n1");  // n2 failed its first probe: never picked
}

// A pick that falls back to this node out of step carries the answer's
// message; one in step, or a remote in step, carries none.
TEST(Picker, AFallbackOutOfStepSaysWhyAndSinceWhen) {
  struct Case {
    std::string name;
    ReplicaHealth local;
    bool remote_in_step;
    std::string want;  // "" for no message
  } cases[] = {
      {"in step", {.OK = true, .Delay = 3}, false, ""},
      {"a remote in step takes it", {.OK = true, .ReadOnly = true}, true, ""},
      {"read-only", {.OK = true, .ReadOnly = true}, false,
       "the search ran on n1 only, whose replica is not in step with the cluster: read-only (it cannot reach "
       "Keeper), out of step for at least 0s; events the other replicas took since may be missing"},
      {"read-only and behind", {.OK = true, .ReadOnly = true, .Delay = 12}, false,
       "the search ran on n1 only, whose replica is not in step with the cluster: read-only (it cannot reach "
       "Keeper), 12 s behind, out of step for at least 0s; events the other replicas took since may be missing"},
      {"behind", {.OK = true, .Delay = 95}, false,
       "the search ran on n1 only, whose replica is not in step with the cluster: 95 s behind (more than 30), out "
       "of step for at least 0s; events the other replicas took since may be missing"},
      {"probe failed", {.Error = "Code: 999. Keeper"}, false,
       "the search ran on n1 only, whose replica is not in step with the cluster: its last probe failed (Code: "
       "999. Keeper), out of step for at least 0s; events the other replicas took since may be missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pickerRig f;
    f.answers["n1"] = c.local;
    if (c.remote_in_step) f.set("n2", 0);
    f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1)}));
    f.p.ProbeAll(base::Context::Background());
    Replica r = f.p.Pick();
    EXPECT_EQ(r.Node, c.remote_in_step ? "n2" : "n1");
    // The time since it left step is at most a second or two here.
    std::string got = r.OutOfStep;
    if (auto at = got.find("at least "); at != std::string::npos) {
      got.replace(at + 9, got.find(';', at) - at - 9, "0s");
    }
    EXPECT_EQ(got, c.want);
  }
}

// The time out of step counts from the first probe that found it so, not
// from the last.
TEST(Picker, OutOfStepSinceTheFirstProbeThatSawIt) {
  pickerRig f;
  f.set("n1", 0, true, true);
  f.p.SetMembership(membersOf({pickNode("n1", 1)}));
  f.p.ProbeAll(base::Context::Background());
  json::Stamp first = f.p.Health().front().OutSince;
  ASSERT_FALSE(first.IsZero());
  f.set("n1", 40);
  f.p.ProbeAll(base::Context::Background());
  EXPECT_EQ(f.p.Health().front().OutSince, first) << "still out of step, for another reason";
  EXPECT_NE(OutOfStepNote(f.p.Health().front(), first.t + absl::Seconds(125)).find("for at least 2m5s;"),
            std::string::npos);
  f.set("n1", 0);
  f.p.ProbeAll(base::Context::Background());
  EXPECT_TRUE(f.p.Health().front().OutSince.IsZero());
  EXPECT_EQ(f.p.Pick().OutOfStep, "");
}

// An answer's pick is confirmed when the search begins, where other
// replicas of its shard take writes; a replica that cannot confirm its
// Keeper session says so, whatever its last probe found.
TEST(Picker, AnAnswersPickIsConfirmedWhenOthersTakeWrites) {
  const std::string unconfirmed =
      "the search ran on {} only, whose replica is not in step with the cluster: it could not confirm its Keeper "
      "session when the search began ({}); events the other replicas took since may be missing";
  auto drained = [](Node n) {
    n.Drained = absl::Now();
    return n;
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    bool local_in_step;
    std::string confirm;  // the check's failure for every replica; "" ok, "wait" past the deadline
    std::string node;     // picked
    std::vector<std::string> checked;
    std::string want;
  } cases[] = {
      {"a lone replica is whole without Keeper", {pickNode("n1", 1)}, true, "Code: 999. Keeper", "n1", {}, ""},
      {"another shard's replica does not count", {pickNode("n1", 1), pickNode("n2", 2)}, true, "Code: 999. Keeper",
       "n1", {}, ""},
      {"confirmed", {pickNode("n1", 1), pickNode("n2", 1)}, true, "", "n1", {"n1"}, ""},
      {"a replica of its shard whose clients were not made still takes writes", {pickNode("n1", 1), pickNode("bad", 1)},
       true, "Code: 999. Keeper", "n1", {"n1"}, fmt::format(fmt::runtime(unconfirmed), "n1", "Code: 999. Keeper")},
      {"the check fails", {pickNode("n1", 1), pickNode("n2", 1)}, true, "Code: 999. Keeper", "n1", {"n1"},
       fmt::format(fmt::runtime(unconfirmed), "n1", "Code: 999. Keeper")},
      {"the check outlasts its limit", {pickNode("n1", 1), pickNode("n2", 1)}, true, "wait", "n1", {"n1"},
       fmt::format(fmt::runtime(unconfirmed), "n1", "its Keeper did not answer within 2s")},
      {"a remote pick is checked on the remote", {drained(pickNode("n1", 1)), pickNode("n2", 1)}, true,
       "Code: 999. Keeper", "n2", {"n2"}, fmt::format(fmt::runtime(unconfirmed), "n2", "Code: 999. Keeper")},
      {"out of step says so already: no check", {pickNode("n1", 1), pickNode("n2", 1)}, false, "Code: 999. Keeper",
       "n1", {}, "read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pickerRig f;
    f.set("n1", 0, true, !c.local_in_step);
    f.set("n2", 0, true, c.node == "n1");  // in step only where it is to be picked
    std::vector<std::string> checked;
    f.p.Confirm = [&](const base::Context& ctx, const Replica& r) -> base::Status {
      checked.push_back(r.Node);
      if (c.confirm.empty()) return base::kOk;
      if (c.confirm == "wait") {
        while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return base::Fail("deadline");
      }
      return base::Fail(c.confirm);
    };
    f.p.SetMembership(membersOf(c.nodes));
    f.p.ProbeAll(base::Context::Background());
    Replica r = f.p.PickConfirmed(base::Context::Background());
    EXPECT_EQ(r.Node, c.node);
    EXPECT_EQ(checked, c.checked);
    if (c.want == "read-only") {
      EXPECT_NE(r.OutOfStep.find("read-only (it cannot reach Keeper)"), std::string::npos) << r.OutOfStep;
    } else {
      EXPECT_EQ(r.OutOfStep, c.want);
    }
    EXPECT_EQ(f.p.Pick().OutOfStep.empty(), c.local_in_step) << "a plain pick asks nothing";
  }
}

// A search over the shards, where ClickHouse picks each shard's replica
// from the membership: a replica whose clients were not made here is no
// less one it may read, and the answer says it was not asked.
TEST(Picker, ShardsConfirmedNamesAReplicaItCouldNotAsk) {
  pickerRig f;
  std::vector<std::string> checked;
  f.p.Confirm = [&](const base::Context&, const Replica& r) -> base::Status {
    checked.push_back(r.Node);
    return base::kOk;
  };
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 2), pickNode("bad", 2)}));
  EXPECT_EQ(f.p.ShardsConfirmed(base::Context::Background()),
            "the search read every shard, and ClickHouse may have read shard 2 on bad, whose replica is not in step "
            "with the cluster: it could not be asked where it stands, as no client of it was made here (no CA); "
            "events the other replicas of the shard took since may be missing");
  EXPECT_EQ(checked, V{"n2"});
  checked.clear();
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 2), pickNode("n3", 2)}));
  EXPECT_EQ(f.p.ShardsConfirmed(base::Context::Background()), "");
  EXPECT_EQ(checked, (V{"n2", "n3"}));
}

// A seeded schedule of cuts against n1's picker, n2 and n3 the other
// replicas of its shard: each event, at its second, sets which nodes are cut
// off (each alone, from the others and from the Keepers; the empty set
// heals). A cut node keeps its Keeper session, writable and in step by its
// own probe, for 10 s; with two cut, no node has the Keepers' quorum. The
// probes run every 5 s, as the engine's do, and a search picks its replica
// every second. Invariant: a search whose replica has no Keeper quorum when
// it begins says so in its answer.
struct cutEvent {
  int at = 0;
  std::set<std::string> cut;
};
struct cutSchedule {
  int seconds = 0;
  std::vector<cutEvent> events;
  // Over two shards: n4 and n5 (Keepers none) the second shard's, and with
  // bad a third replica of it whose clients were not made here.
  bool sharded = false;
  bool bad = false;
  std::string Text() const {
    std::vector<std::string> parts;
    for (const auto& e : events) {
      parts.push_back(e.cut.empty() ? fmt::format("heal at {} s", e.at)
                                    : fmt::format("cut {} at {} s", absl::StrJoin(e.cut, "+"), e.at));
    }
    return fmt::format("{}{} s: {}", sharded ? (bad ? "two shards, bad in shard 2, " : "two shards, ") : "", seconds,
                       parts.empty() ? "nothing" : absl::StrJoin(parts, ", "));
  }
};

cutSchedule randomCuts(std::mt19937& rng, bool sharded = false) {
  cutSchedule c;
  c.seconds = 10 + static_cast<int>(rng() % 51);
  c.sharded = sharded;
  c.bad = sharded && rng() % 2 == 0;
  const std::vector<std::string> names{"n1", "n2", "n3", "n4", "n5"};
  const size_t count = sharded ? 5 : 3;
  for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
    cutEvent e{.at = static_cast<int>(rng() % c.seconds)};
    switch (rng() % 3) {
      case 0:
        break;  // heal
      case 1:
        e.cut = {names[rng() % count]};
        break;
      default: {
        const size_t left = rng() % 3;
        for (size_t i = 0; i < 3; ++i) {
          if (i != left) e.cut.insert(names[i]);
        }
        for (size_t i = 3; i < count; ++i) {
          if (rng() % 2) e.cut.insert(names[i]);
        }
      }
    }
    c.events.push_back(std::move(e));
  }
  std::stable_sort(c.events.begin(), c.events.end(), [](const cutEvent& a, const cutEvent& b) { return a.at < b.at; });
  return c;
}

// The first search the schedule leaves silent, "" when none: the second and
// the node it ran on. pick is how the search asks (confirmed or not).
std::string silentAnswer(const cutSchedule& c, const std::function<Replica(Picker&)>& pick) {
  std::set<std::string> cut;
  std::map<std::string, int> lost;  // since when a node has no quorum
  int t = 0;
  const auto quorum = [&](const std::string& n) { return !cut.count(n) && cut.size() <= 1; };
  const auto reaches = [&](const std::string& n) { return n == "n1" || (!cut.count(n) && !cut.count("n1")); };
  pickerRig f;
  f.p.Probe = [&](const base::Context&, const Replica& r) {
    if (!reaches(r.Node)) return ReplicaHealth{.Error = "timed out"};
    const bool ro = !quorum(r.Node) && t - lost[r.Node] >= 10;
    return ReplicaHealth{.OK = true, .ReadOnly = ro};
  };
  f.p.Confirm = [&](const base::Context&, const Replica& r) -> base::Status {
    if (!reaches(r.Node)) return base::Fail("timed out");
    if (!quorum(r.Node)) return base::Fail("Code: 999. Keeper: connection loss");
    return base::kOk;
  };
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1), pickNode("n3", 1)}));
  size_t next = 0;
  for (t = 0; t < c.seconds; ++t) {
    while (next < c.events.size() && c.events[next].at <= t) {
      const std::set<std::string> before = cut;
      cut = c.events[next++].cut;
      for (const char* n : {"n1", "n2", "n3"}) {
        const bool had = !before.count(n) && before.size() <= 1;
        if (had && !quorum(n)) lost[n] = t;
      }
    }
    if (t % 5 == 0) f.p.ProbeAll(base::Context::Background());
    Replica r = pick(f.p);
    // A pick that cannot be reached fails its search: not silent.
    if (!reaches(r.Node)) continue;
    if (!quorum(r.Node) && r.OutOfStep.empty()) return fmt::format("the search at {} s ran on {} with no message", t, r.Node);
  }
  return "";
}

// A search over two shards at each second of the schedule, where
// ClickHouse may read any replica of a shard: the first that leaves a
// replica without a Keeper quorum, or one whose clients were not made,
// unnamed in its note; "" when none. search is how it asks.
std::string silentShards(const cutSchedule& c, const std::function<std::string(Picker&)>& search) {
  std::set<std::string> cut;
  const auto quorum = [&](const std::string& n) {
    return !cut.count(n) && cut.count("n1") + cut.count("n2") + cut.count("n3") <= 1;
  };
  const auto reaches = [&](const std::string& n) { return n == "n1" || (!cut.count(n) && !cut.count("n1")); };
  pickerRig f;
  f.p.Confirm = [&](const base::Context&, const Replica& r) -> base::Status {
    if (!reaches(r.Node)) return base::Fail("timed out");
    if (!quorum(r.Node)) return base::Fail("Code: 999. Keeper: connection loss");
    return base::kOk;
  };
  std::vector<Node> nodes{pickNode("n1", 1), pickNode("n2", 1), pickNode("n3", 1), pickNode("n4", 2),
                          pickNode("n5", 2)};
  if (c.bad) nodes.push_back(pickNode("bad", 2));
  f.p.SetMembership(membersOf(nodes));
  size_t next = 0;
  for (int t = 0; t < c.seconds; ++t) {
    while (next < c.events.size() && c.events[next].at <= t) cut = c.events[next++].cut;
    const std::string note = search(f.p);
    for (const auto& n : nodes) {
      if ((n.Name == "bad" || !quorum(n.Name)) && note.find(" on " + n.Name + ",") == std::string::npos) {
        return fmt::format("the search over the shards at {} s named not {}", t, n.Name);
      }
    }
    // The lists the GeoIP, baseline, intel, retention and backup areas
    // walk: every member, and one whose clients were not made says why.
    std::set<std::string> listed;
    for (const auto& r : f.p.DataReplicas()) {
      listed.insert(r.Node);
      if (r.Unopened.empty() == (r.Node == "bad")) {
        return fmt::format("at {} s the replica list gave {} the reason '{}'", t, r.Node, r.Unopened);
      }
    }
    for (const auto& n : nodes) {
      if (!listed.count(n.Name)) return fmt::format("at {} s the replica list left out {}", t, n.Name);
    }
    for (const auto& pick : f.p.ShardPicks()) {
      if (pick.OK) continue;
      for (const auto& n : nodes) {
        if (n.Shard == pick.Shard && pick.Why.find(n.Name + ": ") == std::string::npos) {
          return fmt::format("at {} s shard {} had no replica and its reason named not {}", t, pick.Shard, n.Name);
        }
      }
    }
  }
  return "";
}

// The schedule cut down while it still fails: events left out, then the
// time cut to the failing second.
cutSchedule shrinkCuts(cutSchedule c, const std::function<std::string(const cutSchedule&)>& failure) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < c.events.size(); ++i) {
      cutSchedule less = c;
      less.events.erase(less.events.begin() + static_cast<long>(i));
      if (!failure(less).empty()) {
        c = std::move(less);
        smaller = true;
        break;
      }
    }
    // Everything earlier by the first event's second: a cut at 0 s.
    if (!c.events.empty() && c.events.front().at > 0) {
      cutSchedule earlier = c;
      const int by = earlier.events.front().at;
      earlier.seconds -= by;
      for (auto& e : earlier.events) e.at -= by;
      if (!failure(earlier).empty()) {
        c = std::move(earlier);
        smaller = true;
      }
    }
    while (c.seconds > 1) {
      cutSchedule shorter = c;
      --shorter.seconds;
      std::erase_if(shorter.events, [&](const cutEvent& e) { return e.at >= shorter.seconds; });
      if (failure(shorter).empty()) break;
      c = std::move(shorter);
      smaller = true;
    }
  }
  return c;
}

// The first failing schedule of the budget's seed, shrunk, as text; "" when
// none fails within its schedules.
std::string findFailingCuts(const testutil::GenBudget& budget, bool sharded,
                            const std::function<std::string(const cutSchedule&)>& failure, int* ran) {
  const uint64_t seed = budget.seed;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  for (int i = 0; budget.More(i); ++i) {
    if (ran) ++*ran;
    cutSchedule c = randomCuts(rng, sharded);
    if (failure(c).empty()) continue;
    c = shrinkCuts(c, failure);
    return fmt::format("seed {}, schedule {}: {}; {}", seed, i, c.Text(), failure(c));
  }
  return "";
}
std::string findSilentAnswer(const testutil::GenBudget& budget, const std::function<Replica(Picker&)>& pick,
                             int* ran = nullptr) {
  return findFailingCuts(budget, false, [&](const cutSchedule& c) { return silentAnswer(c, pick); }, ran);
}
std::string findSilentShards(const testutil::GenBudget& budget, const std::function<std::string(Picker&)>& search,
                             int* ran = nullptr) {
  return findFailingCuts(budget, true, [&](const cutSchedule& c) { return silentShards(c, search); }, ran);
}

// CI runs seed 1 for 2000 schedules (well under a second); ORVANEL_GEN_SEED
// and ORVANEL_GEN_SECONDS run it long.
TEST(PickerCuts, EverySilentAnswerOfACutIsAFault) {
  const auto pick = [](Picker& p) { return p.PickConfirmed(base::Context::Background()); };
  const auto gen = testutil::GenFromEnv(1, 2000);
  const uint64_t seed = gen.seed;
  int ran = 0;
  const std::string found = findSilentAnswer(gen, pick, &ran);
  EXPECT_EQ(found, "") << "a cut replica's answer gave no message";
  std::cout << fmt::format("[ CHECK ] {} cut schedules from seed {}, none silent\n", ran, seed);
  // The same cuts over two shards, the search reading every one; a long
  // run gives it as long again (the first stream spent its own).
  testutil::GenBudget second = gen;
  if (gen.timed) second.until = std::chrono::steady_clock::now() + gen.time;
  int over = 0;
  const std::string shards =
      findSilentShards(second, [](Picker& p) { return p.ShardsConfirmed(base::Context::Background()); }, &over);
  EXPECT_EQ(shards, "") << "a search over the shards left a replica it may read unnamed";
  std::cout << fmt::format("[ CHECK ] {} cut schedules over two shards from seed {}, none silent\n", over, seed);
}

// The schedule finds the fault it is for: with picks from the probes alone,
// seed 1 gives a silent answer, shrunk to one cut.
TEST(PickerCuts, FindsAnswersFromTheProbesAlone) {
  const std::string found = findSilentAnswer({.seed = 1, .cases = 400}, [](Picker& p) { return p.Pick(); });
  ASSERT_NE(found, "");
  std::cout << "[ CHECK ] " << found << "\n";
  EXPECT_NE(found.find("with no message"), std::string::npos) << found;
  // Shrunk to the one cut it takes: "... s: cut nX at T s; the search ...".
  const std::string events = found.substr(0, found.find("; the search"));
  EXPECT_EQ(events.find(", ", events.find(" s: ")), std::string::npos) << found;
  // Over two shards, a search that asks nothing is found at once.
  const std::string shards = findSilentShards({.seed = 1, .cases = 400}, [](Picker&) { return std::string(); });
  ASSERT_NE(shards, "");
  std::cout << "[ CHECK ] " << shards << "\n";
}

TEST(Picker, ShardsAndReplicas) {
  // An ingest node in a one-shard cluster reads shards and is left out.
  pickerRig ingest("i1");
  Node i1;
  i1.Name = "i1";
  i1.Roles = {"ingest", "engine"};
  ingest.p.SetMembership(membersOf({i1, pickNode("n2", 1)}));
  EXPECT_TRUE(ingest.p.ReadsShards());
  EXPECT_FALSE(ingest.p.Sharded());
  auto reps = ingest.p.DataReplicas();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].Node, "n2");

  pickerRig one;
  one.p.SetMembership(membersOf({pickNode("n1", 1)}));
  EXPECT_FALSE(one.p.ReadsShards());

  // Shard 2's only replica is read-only; shard 3 has two in step.
  pickerRig f;
  f.set("n1", 0);
  f.set("n2", 0, true, true);
  f.set("n3", 4);
  f.set("n4", 4);
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 2), pickNode("n4", 3), pickNode("n3", 3)}));
  f.p.ProbeAll(base::Context::Background());
  EXPECT_TRUE(f.p.Sharded());
  for (int round = 0; round < 2; ++round) {  // never rotates
    auto picks = f.p.ShardPicks();
    ASSERT_EQ(picks.size(), 3u);
    EXPECT_TRUE(picks[0].OK);
    EXPECT_EQ(picks[0].Replica.Node, "n1");
    EXPECT_FALSE(picks[1].OK);
    EXPECT_EQ(picks[1].Replica.Shard, 2);
    EXPECT_TRUE(picks[1].Replica.Node.empty());
    EXPECT_TRUE(picks[2].OK);
    EXPECT_EQ(picks[2].Replica.Node, "n3");
  }
  auto all = f.p.DataReplicas();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Node, "n1");
  EXPECT_EQ(all[3].Node, "n4");
  EXPECT_EQ(f.p.Find("n4")->Shard, 3);
  EXPECT_TRUE(f.p.Find("n1")->Local);
  EXPECT_FALSE(f.p.Find("n9"));
}

// A data node whose clients could not be made here (an unreadable CA, a bad
// address) is still one ClickHouse reads and the areas walk: every list
// names it with why, and the log says so once per membership.
TEST(Picker, AMemberWithoutClientsIsNamedByEveryList) {
  pickerRig f;
  f.set("n1", 0);
  f.set("n2", 0);
  f.p.Confirm = [](const base::Context&, const Replica&) -> base::Status { return base::kOk; };
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 2), pickNode("bad", 3)}));
  f.p.ProbeAll(base::Context::Background());
  auto all = f.p.DataReplicas();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Node, "bad");
  EXPECT_EQ(all[1].Shard, 3);
  EXPECT_EQ(all[1].Unopened, "no CA");
  EXPECT_FALSE(all[1].Client);
  EXPECT_EQ(all[2].Node, "n2");
  EXPECT_TRUE(all[2].Unopened.empty());
  auto picks = f.p.ShardPicks();
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_TRUE(picks[1].OK);
  EXPECT_TRUE(picks[1].Why.empty());
  EXPECT_FALSE(picks[2].OK);
  EXPECT_EQ(picks[2].Why, "no replica of the shard is in step (bad: no client of it was made here (no CA))");
  auto rows = f.p.Health();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Node, "bad");
  EXPECT_FALSE(rows[1].OK);
  EXPECT_EQ(rows[1].Shard, 3);
  EXPECT_EQ(rows[1].Error, "no client of it was made here (no CA)");
  // Alone in its shard it has nobody to be behind.
  EXPECT_EQ(f.p.ReadsConfirmed(base::Context::Background()), "");
  EXPECT_EQ(f.lines("a data node's clients were not made here"), 1);

  // Beside a replica in step, the shard is picked; the list still names it.
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 2), pickNode("bad", 2)}));
  picks = f.p.ShardPicks();
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_TRUE(picks[1].OK);
  EXPECT_EQ(picks[1].Replica.Node, "n2");
  EXPECT_EQ(f.p.DataReplicas().size(), 3u);
  EXPECT_NE(f.p.ReadsConfirmed(base::Context::Background()).find("shard 2 on bad"), std::string::npos);
  EXPECT_EQ(f.lines("a data node's clients were not made here"), 2);

  // Opened once it can be: no longer unopened anywhere.
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 2)}));
  for (const auto& r : f.p.DataReplicas()) EXPECT_TRUE(r.Unopened.empty()) << r.Node;
  EXPECT_EQ(f.p.ReadsConfirmed(base::Context::Background()), "");
}

TEST(Picker, MembershipChangesReopenOnlyMovedReplicas) {
  pickerRig f;
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1)}));
  EXPECT_EQ(f.opens, 1);
  auto drained = pickNode("n2", 1);
  drained.Drained = absl::Now();
  f.p.SetMembership(membersOf({pickNode("n1", 1), drained}));
  EXPECT_EQ(f.opens, 1);  // the drained mark only: the clients stay
  EXPECT_TRUE(f.p.Find("n2")->Drained);
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1, "10.0.0.99")}));
  EXPECT_EQ(f.opens, 2);  // a new address: reopened
  EXPECT_EQ(f.p.Find("n2")->Addr, "10.0.0.99");

  // A node that cannot be opened: one warning per membership, the others
  // still taking searches.
  f.set("n1", 0, true, true);
  f.set("n2", 0);
  for (int i = 0; i < 2; ++i) f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1, "10.0.0.99"), pickNode("bad", 1)}));
  EXPECT_EQ(f.lines("a data node's clients were not made here"), 2);
  f.p.ProbeAll(base::Context::Background());
  EXPECT_EQ(f.p.Pick().Node, "n2");

  // Removed: forgotten with its health.
  f.p.SetMembership(membersOf({pickNode("n1", 1)}));
  EXPECT_FALSE(f.p.Find("n2"));
  auto h = f.p.Health();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Node, "n1");
}

TEST(Picker, LogsOnlyChangesOfStep) {
  pickerRig f;
  f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1)}));
  f.p.ProbeAll(base::Context::Background());  // both fail first: each said once, with why
  f.p.ProbeAll(base::Context::Background());
  EXPECT_EQ(f.lines("replica does not take searches"), 2);
  EXPECT_EQ(f.lines("err=refused"), 2) << f.sink->Text();
  EXPECT_EQ(f.lines("replica no longer takes searches"), 0);
  f.set("n2", 3);
  f.p.ProbeAll(base::Context::Background());
  f.p.ProbeAll(base::Context::Background());
  EXPECT_EQ(f.lines("replica takes searches"), 1);
  f.set("n2", 3, true, true);
  f.p.ProbeAll(base::Context::Background());
  f.p.ProbeAll(base::Context::Background());
  EXPECT_EQ(f.lines("replica no longer takes searches"), 1);
  EXPECT_EQ(f.lines("replica does not take searches"), 2);
}

// The first look says what it found either way, and only once: an engine
// started beside a replica that refuses, or one that is read-only or far
// behind, names it and why; one in step only says it takes searches.
TEST(Picker, TheFirstLookIsLoggedWithWhatItFound) {
  struct Case {
    std::string name;
    std::optional<ReplicaHealth> answer;  // none: the probe fails with "refused"
    std::string want;                     // in n2's one line
  } cases[] = {
      {"refused", std::nullopt, "err=refused"},
      {"read-only", ReplicaHealth{.OK = true, .ReadOnly = true, .Delay = 4}, "read_only=true"},
      {"far behind", ReplicaHealth{.OK = true, .Delay = 95}, "delay_s=95"},
      {"in step", ReplicaHealth{.OK = true, .Delay = 2}, "replica takes searches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pickerRig f;
    f.set("n1", 0);
    if (c.answer) f.answers["n2"] = *c.answer;
    f.p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1)}));
    for (int i = 0; i < 3; ++i) f.p.ProbeAll(base::Context::Background());
    std::vector<std::string> n2;
    for (const auto& l : f.sink->Lines()) {
      if (l.find("node=n2") != std::string::npos) n2.push_back(l);
    }
    ASSERT_EQ(n2.size(), 1u) << f.sink->Text();
    EXPECT_NE(n2[0].find(c.want), std::string::npos) << n2[0];
    EXPECT_EQ(n2[0].find("no longer"), std::string::npos) << n2[0];
  }
}

TEST(Picker, HealthRowsAsJSON) {
  pickerRig f;
  f.set("n2", 7);
  auto n2 = pickNode("n2", 2);
  n2.Drained = absl::Now();
  f.p.SetMembership(membersOf({pickNode("n1", 1), n2}));
  auto before = f.p.Health();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(*json::Marshal(before[0]),
            R"({"node":"n1","local":true,"shard":1,"ok":false,"delay_s":0,"queue":0,"checked":"0001-01-01T00:00:00Z"})");
  f.p.ProbeAll(base::Context::Background());
  auto after = f.p.Health();
  EXPECT_EQ(after[1].Delay, 7);
  EXPECT_TRUE(after[1].OK);
  EXPECT_TRUE(after[1].Drained);
  EXPECT_EQ(after[0].Error, "refused");
  EXPECT_FALSE(after[1].Checked.IsZero());
}

TEST(Picker, AsIntTakesWhatProbeRowsHold) {
  struct Case {
    ch::Value v;
    int64_t want;
  } cases[] = {
      {ch::Value(int64_t{7}), 7}, {ch::Value("12"), 12},   {ch::Value(3.9), 3},
      {ch::Value(int64_t{-5}), -5}, {ch::Value("abc"), 0}, {ch::Value(nullptr), 0},
      {ch::Value(true), 0},        {ch::Value(1.8e9), 1800000000}, {ch::Value("1.5"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.String());
    EXPECT_EQ(asInt(c.v), c.want);
  }
}

}  // namespace
}  // namespace orvanel::cluster

namespace orvanel::cluster {
namespace {

// Replicas on stand-ins of their own, whose system.replicas rows the test
// sets through the stand-in's override table.
class PickerIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    for (int i = 0; i < 2; ++i) {
      auto s = std::make_unique<chstandin::testing::Standin>(chstandin::testing::TempDir("picker-it"),
                                                             std::vector<std::string>{"orvanel:pw"});
      ASSERT_TRUE(s->Start());
      remotes_.push_back(std::move(s));
    }
  }
  void row(const chstandin::testing::Standin& s, int readonly, int delay) {
    EXPECT_EQ(s.SetReplicas(fmt::format("('orvanel', 'events', {}, {}, 0, 2, 2, '')", readonly, delay)), "");
  }
  static ch::Client clientOf(const chstandin::testing::Standin& s) {
    return ch::Client::Open(fmt::format("http://127.0.0.1:{}", s.port()), "")->As("orvanel", "pw");
  }
  // n1 on the first stand-in, n2 of its shard on the second, probed once.
  void probedAsN1(Picker& p) {
    auto own = std::make_shared<const ch::Client>(clientOf(*remotes_[0]));
    p.Local = {.Node = "n1", .Local = true, .Client = own, .Search = own};
    p.Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kDebug);
    p.Open = [this](const Node&) -> base::Result<Replica> {
      auto c = std::make_shared<const ch::Client>(clientOf(*remotes_[1]));
      return Replica{.Client = c, .Search = c};
    };
    p.SetMembership(membersOf({pickNode("n1", 1), pickNode("n2", 1)}));
    p.ProbeAll(base::Context::Background());
  }
  std::vector<std::unique_ptr<chstandin::testing::Standin>> remotes_;
};

TEST_F(PickerIT, AReplicaMadeReadOnlyDropsOutAtTheNextProbe) {
  auto local = testutil::StandIn();
  ASSERT_TRUE(local);
  row(*remotes_[0], 0, 2);
  row(*remotes_[1], 0, 2);
  auto sink = std::make_shared<logx::MemorySink>();
  Picker p;
  auto own = std::make_shared<const ch::Client>(*local);
  p.Local = {.Node = "n1", .Local = true, .Client = own, .Search = own};
  p.Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kDebug);
  p.Open = [&](const Node& n) -> base::Result<Replica> {
    auto c = std::make_shared<const ch::Client>(clientOf(*remotes_[n.Name == "n2" ? 0 : 1]));
    return Replica{.Client = c, .Search = c};
  };
  auto n1 = pickNode("n1", 1);
  n1.Drained = absl::Now();
  p.SetMembership(membersOf({n1, pickNode("n2", 1), pickNode("n3", 1)}));
  auto ctx = base::Context::Background();
  p.ProbeAll(ctx);
  EXPECT_EQ((std::vector<std::string>{p.Pick().Node, p.Pick().Node}), (std::vector<std::string>{"n2", "n3"}));

  row(*remotes_[0], 1, 2);
  p.ProbeAll(ctx);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Pick().Node, "n3");
  p.ProbeAll(ctx);
  int dropped = 0;
  for (const auto& l : sink->Lines()) dropped += l.find("replica no longer takes searches") != std::string::npos;
  EXPECT_EQ(dropped, 1) << sink->Text();
  // The pick's clients answer.
  auto r = p.Pick().Search->Query(ctx, "SELECT 1");
  ASSERT_TRUE(r) << r.error().message();

  // The built-in probe: no row is no replication, no client none.
  auto h = probeReplica(ctx, Replica{.Client = own}, "picker_it_none");
  EXPECT_FALSE(h.OK);
  EXPECT_EQ(h.Error, "the events table is not replicated");
  EXPECT_EQ(probeReplica(ctx, Replica{}, "").Error, "no client");
}

}  // namespace
}  // namespace orvanel::cluster

namespace orvanel::cluster {
namespace {

// A search's confirmation against a replica's stand-in whose system.replicas
// and system.zookeeper the test sets: the replica's record is looked up in
// system.replicas once and kept, each search reads only its is_active, and
// a record no longer active is looked up again before the search says so.
// Makes s's system.replicas answer exactly these rows, each with its
// record's place in Keeper: a VALUES list of (database, table, is_readonly,
// absolute_delay, queue_size, active_replicas, total_replicas,
// zookeeper_exception, zookeeper_path, replica_name).
void replicaRecords(const chstandin::testing::Standin& s, const std::string& values) {
  for (std::string sql :
       {std::string("CREATE DATABASE IF NOT EXISTS standin_test"),
        std::string("CREATE TABLE IF NOT EXISTS standin_test.replicas (database String, table String, is_readonly "
                    "UInt8, absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                    "zookeeper_exception String, zookeeper_path String, replica_name String) ENGINE = Memory"),
        std::string("TRUNCATE TABLE standin_test.replicas"), "INSERT INTO standin_test.replicas VALUES " + values}) {
    auto r = s.Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body << r.error;
  }
}

TEST_F(PickerIT, ASearchKeepsTheReplicasRecordAndLooksAgainWhenItIsNotActive) {
  auto& s = *remotes_[0];
  auto rows = [&](std::string_view path) {
    replicaRecords(s, fmt::format("('orvanel', 'events', 0, 0, 0, 2, 2, '', '{}', 'n1')", path));
  };
  auto active = [&](std::string_view values) { ASSERT_EQ(s.SetZooKeeper(values), ""); };
  const std::string first = "/clickhouse/tables/1/orvanel/events", moved = "/clickhouse/tables/1/orvanel/events2";
  rows(first);
  active(fmt::format("('{}/replicas/n1', 'is_active', '')", first));

  Picker p;
  probedAsN1(p);
  auto ctx = base::Context::Background();
  auto confirmed = [&] { return p.PickConfirmed(ctx).OutOfStep; };
  ASSERT_EQ(confirmed(), "");

  // The table made again at another path, the old record still active: the
  // kept record answers, system.replicas is not asked.
  rows(moved);
  EXPECT_EQ(confirmed(), "");
  active(fmt::format("('{}/replicas/n1', 'is_active', '1'), ('{}/replicas/n1', 'is_active', '')", first, moved));
  EXPECT_EQ(confirmed(), "");
  // The old record gone: looked up again, the new one confirms.
  active(fmt::format("('{}/replicas/n1', 'is_active', '')", moved));
  EXPECT_EQ(confirmed(), "");
  // Neither active: the search says so, naming the record it found last.
  active("('/elsewhere', 'is_active', '')");
  EXPECT_EQ(confirmed(), UnconfirmedNote("n1", base::Error(moved + "/replicas/n1 is not active in Keeper")));
  active(fmt::format("('{}/replicas/n1', 'is_active', '')", moved));
  EXPECT_EQ(confirmed(), "");

  // Moved to another shard by a membership change: the record is looked up
  // again, not kept from the shard before, whose record is still active.
  rows(first);
  p.SetMembership(membersOf({pickNode("n1", 2), pickNode("n2", 2)}));
  EXPECT_EQ(confirmed(), UnconfirmedNote("n1", base::Error(first + "/replicas/n1 is not active in Keeper")));
  active(fmt::format("('{}/replicas/n1', 'is_active', '')", first));
  EXPECT_EQ(confirmed(), "");
}

// A search read from a summary keeps that table's record as it keeps the
// events', each apart: a summary's record found once answers the next
// check without system.replicas, and neither table's record stands in for
// the other's.
TEST_F(PickerIT, EachTablesRecordIsKeptApart) {
  auto& s = *remotes_[0];
  const std::string summary = "summary_1a2b3c4d5e";
  auto rows = [&](std::string_view events_path, std::string_view summary_path) {
    replicaRecords(s, fmt::format("('orvanel', 'events', 0, 0, 0, 2, 2, '', '{}', 'n1'), "
                                  "('orvanel', '{}', 0, 0, 0, 2, 2, '', '{}', 'n1')",
                                  events_path, summary, summary_path));
  };
  auto active = [&](const std::vector<std::string>& paths) {
    std::string values;
    for (const auto& path : paths) values += fmt::format("{}('{}/replicas/n1', 'is_active', '')", values.empty() ? "" : ", ", path);
    ASSERT_EQ(s.SetZooKeeper(values), "");
  };
  const std::string events = "/clickhouse/tables/1/orvanel/events", table = "/clickhouse/tables/1/orvanel/" + summary;
  const std::string moved = table + "_again", events_moved = events + "_again";
  rows(events, table);
  active({events, table});

  Picker p;
  probedAsN1(p);
  auto ctx = base::Context::Background();
  ASSERT_EQ(p.PickConfirmed(ctx).OutOfStep, "");
  ASSERT_EQ(p.TableConfirmed(ctx, "n1", summary), "");

  // Both tables made again at paths not active yet, the old records still
  // active: each kept record answers, system.replicas is not asked.
  rows(events_moved, moved);
  EXPECT_EQ(p.TableConfirmed(ctx, "n1", summary), "");
  EXPECT_EQ(p.PickConfirmed(ctx).OutOfStep, "");
  // The summary's old record gone: looked up again, and the new one is not
  // active; the events' record is still its own.
  active({events, moved + "x"});
  const std::string note = p.TableConfirmed(ctx, "n1", summary);
  EXPECT_NE(note.find("on its " + summary + " table, it could not confirm its Keeper session when the search began (" +
                      moved + "/replicas/n1 is not active in Keeper)"),
            std::string::npos)
      << note;
  EXPECT_EQ(p.PickConfirmed(ctx).OutOfStep, "");
  active({events, moved});
  EXPECT_EQ(p.TableConfirmed(ctx, "n1", summary), "");
}

}  // namespace
}  // namespace orvanel::cluster
