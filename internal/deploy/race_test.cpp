// Two engines on one store: each change is applied on the version it read,
// so none undoes another's.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/state_standin.h"

namespace orvanel::deploy {
namespace {

base::Status Revoke(Registry& reg, const std::string& id) {
  std::lock_guard lock(reg.mu());
  return reg.mutate<std::vector<Agent>>(kAgentsDoc, [&](std::vector<Agent>& list) -> base::Status {
    for (auto& a : list) {
      if (a.id == id) {
        a.revoked = true;
        return base::kOk;
      }
    }
    return base::Fail(ErrNotFound);
  });
}

struct Outcome {
  std::set<std::string> enrolled, revoked;
  int failures = 0;
};

// 200 operations on one engine: enroll, revoke one of its own agents, report
// new facts for an agent the other engine enrolled earlier.
void Work(Registry& reg, const std::string& key, const std::vector<std::string>& theirs, Outcome& out,
          const char* who) {
  std::vector<std::string> mine;
  for (int i = 0; i < 200; ++i) {
    switch (i % 3) {
      case 0: {
        auto r = reg.Enroll({.key = key, .facts = HostFacts(std::string(who) + std::to_string(i))});
        if (r) {
          mine.push_back(r->agent.id);
          out.enrolled.insert(r->agent.id);
        } else {
          ++out.failures;
        }
        break;
      }
      case 1:
        if (!mine.empty()) {
          std::string id = mine[i % mine.size()];
          if (Revoke(reg, id)) out.revoked.insert(id);
          else ++out.failures;
        }
        break;
      default: {
        agent::Facts f = HostFacts("seed");
        f.version = "1.4." + std::to_string(i);
        if (!reg.UpdateFacts(theirs[i % theirs.size()], f)) ++out.failures;
      }
    }
  }
}

void Race(std::shared_ptr<Registry> a, std::shared_ptr<Registry> b) {
  auto made = a->CreateKey("race", {}, absl::Hours(24), 0, "test");
  ASSERT_TRUE(made);
  // Seed agents the facts updates aim at, one per engine.
  std::vector<std::string> seeded_a, seeded_b;
  for (int i = 0; i < 3; ++i) {
    seeded_a.push_back(MustEnroll(*a, made->text).agent.id);
    seeded_b.push_back(MustEnroll(*b, made->text).agent.id);
  }
  Outcome oa, ob;
  std::thread ta([&] { Work(*a, made->text, seeded_b, oa, "a"); });
  std::thread tb([&] { Work(*b, made->text, seeded_a, ob, "b"); });
  ta.join();
  tb.join();

  // Reads go through the engine's cache until its next poll, and b wrote
  // last; a listing polls now, so what a reads below is what the store holds.
  ASSERT_TRUE(a->store().List(""));
  auto agents = a->agents();
  ASSERT_TRUE(agents);
  std::map<std::string, Agent> by_id;
  for (const auto& ag : agents->value) by_id[ag.id] = ag;
  for (const auto* o : {&oa, &ob}) {
    for (const auto& id : o->enrolled) EXPECT_TRUE(by_id.count(id)) << "lost enrollment " << id;
    for (const auto& id : o->revoked) EXPECT_TRUE(by_id[id].revoked) << "revoke undone " << id;
  }
  auto keys = a->keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->value.at(0).uses, int64_t(by_id.size()));
  EXPECT_EQ(by_id.size(), 6 + oa.enrolled.size() + ob.enrolled.size());
  // Contention may exhaust the retries of a few; most go through.
  EXPECT_LT(oa.failures + ob.failures, 40) << oa.failures << " + " << ob.failures;
}

TEST(RegistryRace, TwoEnginesOnFiles) {
  FilesFleet f;
  Race(f.reg, f.Over(f.Open()));
}

TEST(RegistryRaceIT, TwoEnginesOnClickHouse) {
  if (!testutil::StandIn()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  std::string db = testutil::UniqueName("deploy_race_");
  std::shared_ptr<state::Store> first = testutil::StateOnStandIn(db);
  std::shared_ptr<state::Store> second = testutil::StateOnStandIn(db);
  ASSERT_TRUE(first && second);
  auto a = Registry::New(first), b = Registry::New(second);
  Race(a, b);
  (void)first->Close();
  (void)second->Close();
  if (auto c = testutil::StandIn()) (void)c->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
}

}  // namespace
}  // namespace orvanel::deploy
