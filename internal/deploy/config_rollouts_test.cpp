/*
 * Drives rollouts with simulated agents and a clock that the tests move by hand. Fleet holds the
 * shared state: the stored documents, the hosts and the hash each one runs. Because rollouts move
 * only when something calls the registry, a test sets the time forward, then checks in or reads
 * the list, and looks at what was stored. Stage sizes, option bounds and the report conversion are
 * tested without a store. The race tests at the end let two registries work on the same documents
 * from two threads.
 */
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/state_standin.h"

namespace orvanel::deploy {
namespace {

// Without references Configs stays unset instead of empty, the same form the registry leaves when
// the last reference goes.
Group Running(std::string name, std::vector<ConfigRef> refs) {
  Group g;
  g.Name = std::move(name);
  if (!refs.empty()) g.Configs = std::move(refs);
  return g;
}

// A group "web" (running app v1 unless told otherwise) and agents that
// check in by hand: each reports the hash it runs and then runs what
// resolution gives it, as a sound agent does with its answer.
struct Fleet : FilesFleet {
  std::vector<Agent> hosts;
  std::vector<std::string> running;  // the hash each agent runs

  // Version 2 of app adds input b to version 1, so the versions resolve to different hashes and
  // app/b belongs to the new one alone.
  explicit Fleet(int n, std::vector<Group> groups = {Running("web", {{"app", 1}})}) {
    std::vector<Configuration> configs{
        {.name = "app", .versions = {{.version = 1, .inputs = Inputs({"a"})}, {.version = 2, .inputs = Inputs({"a", "b"})}}},
        {.name = "other", .versions = {{.version = 1, .inputs = Inputs({"o"})}}}};
    // Both documents must be stored before the loop, because Want resolves each host against them.
    Put(kConfigsDoc, configs);
    Put(kGroupsDoc, groups);
    for (int i = 0; i < n; ++i) {
      Agent a;
      a.id = fmt::format("a{:02}", i);
      a.name = fmt::format("web-{:02}", i);
      a.facts.os = "linux";
      hosts.push_back(a);
      running.push_back(Want(i));
    }
  }
  template <typename T>
  void Put(std::string_view doc, const T& v) {
    // The helpers throw because most of them return values, and the ASSERT macros work only in
    // functions that return void.
    if (!state::Put(*store, doc, v)) throw std::runtime_error("put");
  }
  // Resolves through the given registry, so a test with two engines asks the one that takes the
  // step.
  std::string Want(int i, Registry* r = nullptr) {
    auto cfg = (r ? r : reg.get())->ConfigFor(hosts[i]);
    if (!cfg) throw std::runtime_error(cfg.error().message());
    return cfg->first.Hash();
  }
  // Maps a host's index to the reason it is skipped. The other entries keep an empty state, which
  // StartConfigRollout turns into "pending".
  std::vector<ConfigRolloutAgent> Members(std::map<int, std::string> skipped = {}) {
    std::vector<ConfigRolloutAgent> out;
    for (size_t i = 0; i < hosts.size(); ++i) {
      ConfigRolloutAgent a{.id = hosts[i].id, .name = hosts[i].name};
      if (skipped.count(int(i))) {
        a.state = "skipped";
        a.why = skipped[int(i)];
      }
      out.push_back(a);
    }
    return out;
  }
  ConfigRollout Start(ConfigRolloutOptions o, int64_t version = 2, std::string group = "web",
                      std::string config = "app") {
    auto r = reg->StartConfigRollout(group, config, version, Members(), o, "alice");
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  // extra supplies only the failure fields; current and want are overwritten. want is resolved
  // before the step and running after it, so an agent takes up an offer made by this same
  // check-in. An offered agent normally needs two calls to become applied: the first fixes its
  // hash and switches it, the second reports it.
  ConfigRolloutStep Checkin(int i, configReport extra = {}, Registry* r = nullptr) {
    Registry& on = r ? *r : *reg;
    extra.current = running[i];
    extra.want = Want(i, &on);
    auto out = on.ConfigRolloutCheckin(hosts[i].id, extra);
    if (!out) throw std::runtime_error(out.error().message());
    running[i] = Want(i, &on);
    return *out;
  }
  // Reads with configRollouts, which takes no step. ConfigRollouts would move the list and could
  // change what the test is about to check.
  ConfigRollout Stored(const std::string& id) {
    auto doc = reg->configRollouts();
    if (doc) {
      for (const auto& r : doc->value) {
        if (r.id == id) return r;
      }
    }
    throw std::runtime_error("no rollout " + id);
  }
  std::vector<std::string> States(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : Stored(id).agents) out.push_back(a.state);
    return out;
  }
  Group StoredGroup(std::string_view name) {
    auto doc = reg->groups();
    if (!doc) throw std::runtime_error(doc.error().message());
    for (const auto& g : doc->value) {
      if (g.Name == name) return g;
    }
    throw std::runtime_error("no group");
  }
};

// Builds a rollout with no registry. The agents stay in index order since nothing sorts them here,
// and the status of the options is ignored.
ConfigRollout Pending(int n, ConfigRolloutOptions o) {
  ConfigRollout r{.options = o.WithDefaults().first};
  for (int i = 0; i < n; ++i) r.agents.push_back({.id = "a" + std::to_string(i), .state = "pending"});
  r.assignStages();
  return r;
}

std::map<int64_t, int> StageSizes(const ConfigRollout& r) {
  std::map<int64_t, int> out;
  for (const auto& a : r.agents) ++out[a.stage];
  return out;
}

TEST(ConfigRolloutStages, CanariesThenBatches) {
  // 10 percent of 25 rounds up to 3 canaries and 20 percent makes batches of 5: 3 + 4 × 5 + 2 =
  // 25.
  EXPECT_EQ(StageSizes(Pending(25, {.canary_percent = 10, .batch_percent = 20})),
            (std::map<int64_t, int>{{1, 3}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 2}}));
  // The defaults give one canary, 10 percent of 3 rounded up, and a batch size of 3, so the other
  // two share stage 2.
  auto three = Pending(3, {});
  EXPECT_EQ(three.agents[0].stage, 1);  // the first in order
  EXPECT_EQ(StageSizes(three), (std::map<int64_t, int>{{1, 1}, {2, 2}}));
  // The named agent is third in order and still gets stage 1. The percent stays 0 because a list
  // was given.
  auto listed = Pending(4, {.canary = {"a2"}});
  EXPECT_EQ(listed.options.canary_percent, 0);
  EXPECT_EQ(listed.agents[2].stage, 1);
  EXPECT_EQ(StageSizes(listed), (std::map<int64_t, int>{{1, 1}, {2, 3}}));
  // 20 percent of 6 is 1.2, so 2 canaries; batches of 3 then take the other 4 as 3 and 1, which
  // are stages 2 and 3.
  EXPECT_EQ(Pending(6, {.canary_percent = 20, .batch_percent = 50}).Stages(), 3);
}

TEST(ConfigRolloutOptions, DefaultsAndBounds) {
  struct Case {
    ConfigRolloutOptions in;
    std::string want;
    // 0 leaves the filled-in timeout unchecked for that case.
    int64_t timeout = 0;
  };
  // With health_s 600 the default timeout is 600 + 300 = 900, and the lowest one accepted is 660,
  // so 650 is refused and 660 passes.
  const Case cases[] = {
      {{}, "", 600},
      {{.health_s = 600}, "", 900},
      {{.health_s = 600, .timeout_s = 650}, "timeout_s is at least health_s plus a minute, and at most 86400"},
      {{.health_s = 600, .timeout_s = 660}, "", 660},
      {{.canary_percent = 101}, "canary_percent is 1 to 100"},
      {{.canary_percent = -1}, "canary_percent is 1 to 100"},
      {{.batch_percent = 101}, "batch_percent is 1 to 100"},
      {{.wait_s = 86401}, "wait_s is 0 to 86400"},
      {{.health_s = 5}, "health_s is 10 to 3600"},
      {{.max_failures = -1}, "max_failures is 0 or more"},
      {{.timeout_s = 86401}, "timeout_s is at least health_s plus a minute, and at most 86400"},
      {{.canary = std::vector<std::string>(1001, "x")}, "at most 1000 canaries"},
  };
  for (const auto& c : cases) {
    auto [o, st] = c.in.WithDefaults();
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
    if (c.timeout) {
      EXPECT_EQ(o.timeout_s, c.timeout);
    }
  }
  auto [o, st] = ConfigRolloutOptions{}.WithDefaults();
  EXPECT_EQ(o, (ConfigRolloutOptions{.canary_percent = 10, .batch_percent = 100, .wait_s = 30, .health_s = 60,
                                     .timeout_s = 600}));
  // The empty canary list is left out of the JSON, while pause and max_failures are written even
  // at their zero values.
  EXPECT_EQ(json::Marshal(o).value(),
            R"({"canary_percent":10,"batch_percent":100,"pause":false,"wait_s":30,"health_s":60,)"
            R"("max_failures":0,"timeout_s":600})");
}

TEST(StartConfigRollout, RefusalsWriteNothing) {
  Fleet f(3, {Running("web", {{"app", 1}}), Running("db", {})});
  struct Case {
    const char* what;
    std::string group;
    int64_t version;
    ConfigRolloutOptions options;
    std::map<int, std::string> skipped;
    std::string want;
  };
  const Case cases[] = {
      {"options", "web", 2, {.health_s = 5}, {}, "health_s is 10 to 3600"},
      {"version", "web", 9, {}, {}, "the configuration app has no version 9"},
      {"group", "nope", 2, {}, {}, "not found"},
      {"already", "web", 1, {}, {}, "the group web runs version 1 of app already"},
      {"canary skipped", "web", 2, {.canary = {"a01"}}, {{1, "not seen yet"}},
       "the canary a01 is not one of the group's agents that check in"},
      {"canary elsewhere", "web", 2, {.canary = {"zz"}}, {}, "the canary zz is not one of the group's agents that check in"},
  };
  // Both documents are compared byte for byte after each refusal, including the canary cases,
  // which are refused only after the new rollout has been built in memory.
  std::string groups = Bytes(*f.store, kGroupsDoc), rollouts = Bytes(*f.store, kConfigRolloutsDoc);
  for (const auto& c : cases) {
    auto r = f.reg->StartConfigRollout(c.group, "app", c.version, f.Members(c.skipped), c.options, "alice");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    EXPECT_EQ(Bytes(*f.store, kGroupsDoc), groups) << c.what;
    EXPECT_EQ(Bytes(*f.store, kConfigRolloutsDoc), rollouts) << c.what;
  }
  // One live rollout per group, whatever the configuration.
  auto first = f.Start({.pause = true});
  auto second = f.reg->StartConfigRollout("web", "other", 1, f.Members(), {}, "alice");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a rollout of app to web runs; let it finish or roll it back first");
  // Another group is free.
  EXPECT_TRUE(f.reg->StartConfigRollout("db", "other", 1, f.Members(), {}, "alice"));
  // The start itself offered the first stage; no agent has checked in yet.
  EXPECT_EQ(first.stage, 1);
  EXPECT_EQ(first.agents[0].state, "offered");
}

// With no pending agent the start skips the stages and puts the new version straight into the
// group. Skipped agents keep their own reasons and stage 0.
TEST(StartConfigRollout, EverySkippedIsDoneAtOnce) {
  Fleet f(2);
  auto r = f.reg->StartConfigRollout("web", "app", 2, f.Members({{0, "not seen yet"}, {1, "revoked"}}), {}, "alice");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "done");
  EXPECT_EQ(r->why, "no agent of the group checks in now; deployed at once");
  EXPECT_EQ(r->ended, r->started);
  EXPECT_EQ(r->Stages(), 0);
  EXPECT_EQ(r->agents[1].why, "revoked");
  Group g = f.StoredGroup("web");
  EXPECT_EQ(*g.Configs, (std::vector<ConfigRef>{{"app", 2}}));
  // The start wrote the group itself. A rollout settled later would leave "rollout " and its id
  // here instead.
  EXPECT_EQ(g.UpdatedBy, "alice");
}

TEST(ConfigRolloutCheckin, NothingLiveWritesNothing) {
  Fleet f(2);
  // Leaves an ended rollout in the document, so the list is not empty but has nothing live in it.
  auto done = f.reg->StartConfigRollout("web", "app", 2, f.Members({{0, "x"}, {1, "x"}}), {}, "alice");
  ASSERT_TRUE(done);
  auto version = f.store->Stat(kConfigRolloutsDoc);
  auto out = f.Checkin(0);
  EXPECT_FALSE(out.changed);
  EXPECT_TRUE(out.ended.empty());
  // An equal version shows that the check-in returned without a write.
  EXPECT_EQ(f.store->Stat(kConfigRolloutsDoc).value(), *version);
}

// The walk of the six-agent example: 20 % canaries pause, continue offers
// the rest in two batches, and the group ends on the new version.
TEST(ConfigRollout, PausesAfterTheCanariesThenFinishes) {
  Fleet f(6);
  std::string v1 = f.Want(0);
  // 20 percent of 6 rounds up to 2 canaries, and 50 percent makes batches of 3, so the other four
  // go as 3 and 1.
  auto r = f.Start({.canary_percent = 20, .batch_percent = 50, .pause = true, .wait_s = 1, .health_s = 10});
  EXPECT_EQ(f.States(r.id), (std::vector<std::string>{"offered", "offered", "pending", "pending", "pending", "pending"}));
  // The group keeps version 1 while the rollout runs; until it ends, the canaries get version 2
  // from the rollout alone.
  EXPECT_EQ(f.StoredGroup("web").Configs->at(0).Version, 1);
  std::string v2;
  // The first round fixes the hash, the second at 10 seconds applies it, and the fourth at 20
  // seconds completes the 10-second window and pauses. The cap ends the loop if the rollout gets
  // stuck.
  for (int round = 0; round < 6 && f.Stored(r.id).state == "running"; ++round) {
    f.now += absl::Seconds(5);
    for (int i = 0; i < 6; ++i) f.Checkin(i);
  }
  auto paused = f.Stored(r.id);
  ASSERT_EQ(paused.state, "paused");
  EXPECT_EQ(paused.why, "the canaries passed; continue to roll out to the rest, or roll back");
  EXPECT_EQ(f.running[2], v1);  // the rest stay on v1 meanwhile
  v2 = f.running[0];
  EXPECT_NE(v2, v1);
  EXPECT_EQ(paused.agents[0].hash, v2);

  // Continue offers stage 2 at once: the wait after the canaries is not taken again.
  auto continued = f.reg->StopConfigRollout(r.id, "continue", "bob");
  ASSERT_TRUE(continued) << continued.error().message();
  EXPECT_EQ(continued->state, "running");
  EXPECT_TRUE(continued->continued);
  EXPECT_EQ(continued->stage, 2);
  EXPECT_EQ(continued->agents[2].state, "offered");
  std::vector<ConfigRollout> ended;
  // Two more stages follow, each taking the same four rounds. The wait of 1 second is over by the
  // round after a stage settles.
  for (int round = 0; round < 12 && f.Stored(r.id).state == "running"; ++round) {
    f.now += absl::Seconds(5);
    for (int i = 0; i < 6; ++i) {
      auto out = f.Checkin(i);
      ended.insert(ended.end(), out.ended.begin(), out.ended.end());
    }
  }
  auto finished = f.Stored(r.id);
  EXPECT_EQ(finished.state, "done");
  EXPECT_EQ(finished.failures, 0);
  ASSERT_EQ(ended.size(), 1u);  // reported once, for the audit
  EXPECT_EQ(ended[0].state, "done");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f.running[i], v2) << i;
    EXPECT_EQ(finished.agents[i].state, "healthy") << i;
  }
  Group g = f.StoredGroup("web");
  EXPECT_EQ(g.Configs->at(0).Version, 2);
  // The reference was set by settleGroups at the ending, not by the person who started or
  // continued the rollout.
  EXPECT_EQ(g.UpdatedBy, "rollout " + r.id);
}

TEST(ConfigRollout, TheFirstFailureHaltsWithNoAllowance) {
  Fleet f(5, {Running("web", {})});  // app is new to the group
  std::string before = f.Want(0);
  // max_failures stays 0, so one failure is enough to halt. The three agents not listed form the
  // second stage.
  auto r = f.Start({.canary = {"a00", "a01"}, .health_s = 10});
  EXPECT_EQ(r.from, 0);
  // The start adds the reference at version 0 as a placeholder until the outcome is known.
  EXPECT_EQ(*f.StoredGroup("web").Configs, (std::vector<ConfigRef>{{"app", 0}}));
  EXPECT_FALSE(f.reg->DeleteConfig("app"));  // the first rollout's reference holds it
  f.Checkin(0);
  f.Checkin(0);  // reports the new configuration: applied
  f.now += absl::Seconds(10);
  f.Checkin(0);  // healthy
  EXPECT_EQ(f.States(r.id)[0], "healthy");
  f.Checkin(1);  // takes the hash it should run
  std::string tried = f.running[1];
  f.running[1] = before;  // its own trial undid it
  // rolledBack equals the hash fixed by the check-in before, so observe takes this as the agent
  // giving up the target. The agent was still offered and had never reported the new hash as
  // running.
  auto out = f.Checkin(1, {.rolledBack = tried, .configError = "input app/b: no journal"});
  EXPECT_TRUE(out.changed);
  ASSERT_EQ(out.ended.size(), 1u);
  auto halted = f.Stored(r.id);
  EXPECT_EQ(halted.state, "halted");
  EXPECT_EQ(halted.why, "web-01: the agent went back from the configuration: input app/b: no journal");
  // Even the canary that had passed is sent back. The one that failed keeps "failed", and those
  // never offered the version are skipped.
  EXPECT_EQ(f.States(r.id),
            (std::vector<std::string>{"rolling back", "failed", "skipped", "skipped", "skipped"}));
  EXPECT_EQ(halted.agents[0].why, "the rollout halted");
  EXPECT_EQ(halted.agents[2].why, "the rollout halted before this agent's stage");
  EXPECT_FALSE(f.StoredGroup("web").Configs);  // the version-0 reference is gone
  // The answer is not found, not a refusal for a running rollout: a halted one is no longer
  // active.
  EXPECT_TRUE(Is(f.reg->UnassignConfig("web", "app", "bob").error(), ErrNotFound));

  // Rolling back: still on the new one stays; on what it is given now, rolled back.
  f.running[0] = tried;
  // The agent reports the tried hash while resolution gives the old one, so its state stays.
  // Checkin then switches it to the old hash for the next report.
  f.Checkin(0);
  EXPECT_EQ(f.States(r.id)[0], "rolling back");
  EXPECT_EQ(f.running[0], before);
  // The halted rollout is still live while an agent goes back, so this check-in is not answered
  // early and the stored list changes.
  EXPECT_TRUE(f.Checkin(0).changed);
  EXPECT_EQ(f.States(r.id)[0], "rolled back");
  EXPECT_FALSE(f.Stored(r.id).live());
}

TEST(ConfigRollout, OneFailureAllowedEndsDoneForEveryAgent) {
  Fleet f(4);
  // One failure is allowed, so the canary that fails below does not stop the second stage.
  auto r = f.Start({.canary = {"a00", "a01"}, .wait_s = 1, .health_s = 10, .max_failures = 1});
  // a02's already failing input is its baseline; inputs of others never count.
  configReport noisy{.failed = {"app/a", "other/o"}};
  for (int round = 0; round < 10 && f.Stored(r.id).state == "running"; ++round) {
    f.now += absl::Seconds(5);
    for (int i = 0; i < 4; ++i) {
      configReport rep = i == 2 ? noisy : configReport{};
      // web/own is outside app/, so OwnInputs drops it from the baseline and from the later checks
      // alike.
      if (i == 2 && round > 3) rep.failed.push_back("web/own");
      // a01 becomes applied in round 1 with nothing failing, so app/b in round 2 is a new failure
      // and ends its health window.
      if (i == 1 && round == 2) rep.failed = {"app/b"};
      f.Checkin(i, rep);
    }
  }
  auto done = f.Stored(r.id);
  ASSERT_EQ(done.state, "done");
  EXPECT_EQ(f.States(r.id), (std::vector<std::string>{"healthy", "failed", "healthy", "healthy"}));
  EXPECT_EQ(done.agents[1].why, "failing inputs after the change: app/b");
  EXPECT_EQ(done.agents[2].failing, (std::vector<std::string>{"app/a"}));
  EXPECT_EQ(f.StoredGroup("web").Configs->at(0).Version, 2);
  EXPECT_EQ(f.Want(1), f.Want(0));  // the failed agent takes the new version from the group
}

TEST(ConfigRollout, TimeOutsNameWholeMinutesAndEndAtARead) {
  Fleet f(3, {Running("web", {{"app", 1}}), Running("db", {{"app", 1}})});
  // 630 / 60 is 10 in whole minutes, the number both reasons below must name.
  auto r = f.Start({.canary = {"a00", "a01"}, .health_s = 60, .max_failures = 1, .timeout_s = 630});
  f.Checkin(0);
  f.Checkin(0);  // applied, then silent
  // One second past the timeout; at exactly 630 the agents would still be in flight.
  f.now += absl::Seconds(631);
  // No agent checks in here. The read takes the step that finds both timeouts.
  auto read = f.reg->ConfigRollouts();
  ASSERT_TRUE(read) << read.error().message();
  auto halted = f.Stored(r.id);
  // The first timeout stays within the allowance of one and the second exceeds it, both in the
  // same pass of advance.
  EXPECT_EQ(halted.state, "halted");
  EXPECT_EQ(halted.agents[0].why, "it did not pass the health window within 10 minutes");
  EXPECT_EQ(halted.agents[1].why,
            "it did not report the configuration within 10 minutes (silent, or still on the old one)");
  ASSERT_EQ(read->ended.size(), 1u);
  EXPECT_EQ(read->ended[0].id, r.id);
  EXPECT_TRUE(f.reg->ConfigRollouts()->ended.empty());  // once
  // Halted from version 1: the group keeps it, and may now drop it.
  EXPECT_EQ(f.StoredGroup("web").Configs->at(0).Version, 1);
  EXPECT_TRUE(f.reg->UnassignConfig("web", "app", "bob"));
  EXPECT_FALSE(f.StoredGroup("web").Configs);
}

// Both rollouts time out in one read but end differently: the first allows one failure and has no
// one left pending, so it is done; the second allows none and halts.
TEST(ConfigRollout, TwoEndingInOneStepSettleOnlyTheDoneOne) {
  Fleet f(1, {Running("web", {{"app", 1}}), Running("db", {{"app", 1}})});
  auto done = f.Start({.max_failures = 1, .timeout_s = 660});
  // Start times are kept in whole seconds, so this second makes the newest-first order depend on
  // time alone.
  f.now += absl::Seconds(1);
  auto halted = f.Start({.timeout_s = 660}, 2, "db");
  // Taken after the start, which stamps the group itself.
  absl::Time db_updated = f.StoredGroup("db").Updated;
  // The offers are then 701 and 700 seconds old, both past the timeout of 660.
  f.now += absl::Seconds(700);
  auto read = f.reg->ConfigRollouts();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->ended.size(), 2u);
  EXPECT_EQ(read->rollouts[0].id, halted.id);  // newest first
  EXPECT_EQ(f.Stored(done.id).state, "done");
  EXPECT_EQ(f.Stored(halted.id).state, "halted");
  Group web = f.StoredGroup("web"), db = f.StoredGroup("db");
  EXPECT_EQ(web.Configs->at(0).Version, 2);
  EXPECT_EQ(web.UpdatedBy, "rollout " + done.id);
  EXPECT_EQ(web.Updated, wholeSeconds(f.now));
  EXPECT_EQ(db.Configs->at(0).Version, 1);
  // The group was at version 1 and stays there, so settling did not stamp it, although the same
  // call changed the other group.
  EXPECT_EQ(db.Updated, db_updated);
}

TEST(StopConfigRollout, ActionsAndTheirRefusals) {
  Fleet f(2);
  // With two agents and the defaults there is one canary: a00 is offered and a01 is pending.
  auto r = f.Start({});
  struct Case {
    std::string id, action, want;
  };
  // "pause" is an option of the start, not an action. The unknown id is refused before its action
  // is looked at.
  const Case refused[] = {
      {r.id, "continue", "the rollout is running, not paused"},
      {r.id, "pause", "the actions are rollback and continue"},
      {"nope", "rollback", "not found"},
  };
  for (const auto& c : refused) {
    auto out = f.reg->StopConfigRollout(c.id, c.action, "bob");
    ASSERT_FALSE(out) << c.action;
    EXPECT_EQ(out.error().message(), c.want);
  }
  auto unassign = f.reg->UnassignConfig("web", "app", "bob");
  ASSERT_FALSE(unassign);
  EXPECT_EQ(unassign.error().message(), "a rollout of app to web runs; roll it back first");

  // The rollback reaches both kinds of agent at once: the offered one starts going back and the
  // pending one is skipped.
  auto back = f.reg->StopConfigRollout(r.id, "rollback", "bob");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "rolled back");
  EXPECT_EQ(back->why, "rolled back by bob");
  EXPECT_EQ(back->agents[0].state, "rolling back");
  EXPECT_EQ(back->agents[1].why, "the rollout rolled back before this agent's stage");
  auto again = f.reg->StopConfigRollout(r.id, "rollback", "bob");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the rollout is rolled back already");
  EXPECT_EQ(f.StoredGroup("web").Configs->at(0).Version, 1);
}

TEST(ConfigRollouts, ThirtyKeptLiveOnesAlways) {
  std::vector<Group> groups;
  // A group takes one active rollout at a time, so 31 running ones need 31 groups.
  for (int i = 0; i < 31; ++i) groups.push_back(Running("g" + std::to_string(i), {{"app", 1}}));
  Fleet f(1, groups);
  std::vector<ConfigRollout> old;
  for (int i = 0; i < 30; ++i) old.push_back({.id = "old" + std::to_string(i), .group = "g0", .state = "done"});
  f.Put(kConfigRolloutsDoc, old);
  // The new rollout is the 31st entry, so Trim erases one: old0, the first in the document.
  auto r = f.Start({}, 2, "g0");
  auto doc = f.reg->configRollouts();
  ASSERT_EQ(doc->value.size(), 30u);
  EXPECT_EQ(doc->value.front().id, "old1");
  EXPECT_EQ(doc->value.back().id, r.id);

  f.Put(kConfigRolloutsDoc, std::vector<ConfigRollout>{});
  // All 31 are still running, so Trim finds nothing it may erase and the list stays above the
  // limit of 30.
  for (int i = 0; i < 31; ++i) f.Start({}, 2, "g" + std::to_string(i));
  EXPECT_EQ(f.reg->configRollouts()->value.size(), 31u);
}

TEST(ConfigRollouts, ACorruptDocumentFailsEveryStep) {
  Fleet f(2);
  ASSERT_TRUE(f.store->Write(kConfigRolloutsDoc, "[{", state::kAnyVersion));
  std::vector<ConfigRollout> ignored;
  // The error text comes from a direct read, so each call below has to pass the store's error on
  // unchanged.
  auto direct = state::ReadJSON(*f.store, kConfigRolloutsDoc, &ignored);
  ASSERT_FALSE(direct);
  std::string want = direct.error().message();
  std::string groups = Bytes(*f.store, kGroupsDoc);
  EXPECT_EQ(f.reg->ConfigRollouts().error().message(), want);
  EXPECT_EQ(f.reg->ConfigRolloutCheckin("a00", {}).error().message(), want);
  EXPECT_EQ(f.reg->StartConfigRollout("web", "app", 2, f.Members(), {}, "alice").error().message(), want);
  EXPECT_EQ(f.reg->StopConfigRollout("x", "rollback", "alice").error().message(), want);
  EXPECT_EQ(f.reg->UnassignConfig("web", "app", "alice").error().message(), want);
  // The start and the unassignment failed as well, so neither may have touched the groups.
  EXPECT_EQ(Bytes(*f.store, kGroupsDoc), groups);
}

TEST(ConfigReport, TakenFromTheRequest) {
  agent::CheckinRequest req;
  req.config_hash = "h1";
  req.status.config_rolled_back = "h2";
  req.status.config_error = "bad";
  // web/c is kept: only the state counts here, and observe sorts out other prefixes later. The
  // running input is dropped.
  req.status.inputs = {{.id = "app/a", .state = "failed"}, {.id = "app/b", .state = "running"},
                       {.id = "web/c", .state = "failed"}};
  auto rep = configReportOf(req, "h3");
  EXPECT_EQ(rep.current, "h1");
  EXPECT_EQ(rep.want, "h3");
  EXPECT_EQ(rep.rolledBack, "h2");
  EXPECT_EQ(rep.configError, "bad");
  EXPECT_EQ(rep.failed, (std::vector<std::string>{"app/a", "web/c"}));
}

// One engine rolls back while another steps 200 check-ins: the rollback is
// never undone, and no agent is given the new version afterwards.
void RollbackDuringCheckins(Fleet& f, std::shared_ptr<Registry> other) {
  std::string v1 = f.Want(0);
  // All agents are canaries. An hour's health window on a clock that stands still and a large
  // allowance keep the rollout from ending by itself, so only the rollback can end it.
  auto r = f.Start({.canary_percent = 100, .wait_s = 1, .health_s = 3600, .max_failures = 10000});
  std::atomic<bool> rolled{false};
  std::atomic<int> offered_after{0}, failures{0};
  std::thread steps([&] {
    for (int i = 0; i < 200; ++i) {
      int who = i % int(f.hosts.size());
      // Read before the check-in: only a step that began after the rollback had returned must give
      // the old version. One that overlaps it may still take the new one.
      bool after = rolled.load();
      try {
        f.Checkin(who, {}, other.get());
      } catch (const std::exception&) {
        ++failures;  // contention may exhaust the retries of a few
        continue;
      }
      if (after && f.running[who] != v1) ++offered_after;
    }
  });
  // Lets some check-ins through first, so the rollback meets a rollout in motion.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  base::Result<ConfigRollout> back = base::Fail(ErrNotFound);
  // A call may lose all its tries to the other thread, so it is made again; each try starts from a
  // fresh read.
  for (int i = 0; i < 50 && !back; ++i) back = f.reg->StopConfigRollout(r.id, "rollback", "alice");
  ASSERT_TRUE(back) << back.error().message();
  rolled = true;
  steps.join();
  auto stored = f.Stored(r.id);
  EXPECT_EQ(stored.state, "rolled back");
  for (const auto& a : stored.agents) {
    // An agent still offered or applied would mean that a check-in had written an older list over
    // the rollback.
    EXPECT_TRUE(a.state == "rolling back" || a.state == "rolled back") << a.id << " " << a.state;
  }
  EXPECT_EQ(offered_after.load(), 0);
  EXPECT_EQ(f.StoredGroup("web").Configs->at(0).Version, 1);
  // The other engine reads through its cache until its next poll; a listing
  // polls now, so what it answers below is what the store holds.
  ASSERT_TRUE(other->store().List(""));
  for (size_t i = 0; i < f.hosts.size(); ++i) EXPECT_EQ(f.Want(int(i), other.get()), v1);
  // Up to 39 of the 200 check-ins may give up on conflicts; more would mean that retrying does not
  // cope with two writers.
  EXPECT_LT(failures.load(), 40);
}

TEST(ConfigRolloutRace, TwoEnginesOnFiles) {
  Fleet f(8);
  // The second registry works on a store of its own, so between the two only the version checks on
  // the documents keep the writes in order.
  RollbackDuringCheckins(f, f.Over(f.Open()));
}

TEST(ConfigRolloutRaceIT, TwoEnginesOnClickHouse) {
  if (!testutil::StandIn()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  std::string db = testutil::UniqueName("deploy_rollout_race_");
  std::shared_ptr<state::Store> first = testutil::StateOnStandIn(db);
  std::shared_ptr<state::Store> second = testutil::StateOnStandIn(db);
  ASSERT_TRUE(first && second);
  {
    Fleet f(0);
    f.store = first;
    f.reg = f.Over(first);
    Fleet seed(8);  // the documents, copied onto the stand-in
    for (auto doc : {kConfigsDoc, kGroupsDoc}) ASSERT_TRUE(first->Write(doc, Bytes(*seed.store, doc), state::kAnyVersion));
    f.hosts = seed.hosts;
    f.running = seed.running;
    RollbackDuringCheckins(f, f.Over(second));
  }
  (void)first->Close();
  (void)second->Close();
  if (auto c = testutil::StandIn()) (void)c->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
}

}  // namespace
}  // namespace orvanel::deploy
