// Fleet jobs and group upgrades through a whole engine's check-in, the jobs
// started by a second registry on the engine's data directory.
#include <gtest/gtest.h>

#include "internal/deploy/api/testing_test.h"
#include "internal/deploy/jobs.h"
#include "internal/deploy/upgrades.h"
#include "internal/state/files.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;

// The defaults describe a healthy agent with nothing to report: no results and one event sent. The
// upgrade test passes 0 events to look unhealthy. The hostname is the same for every agent, so
// tests tell agents apart by credential and id.
std::string Body(std::string version, std::vector<agent::ActionResult> results = {}, int64_t events = 1) {
  agent::CheckinRequest req;
  req.facts.hostname = "my-host";
  req.facts.os = "linux";
  req.facts.arch = "amd64";
  req.facts.version = std::move(version);
  req.facts.capabilities = {"actions", "restart", "collection", "rollback", "decommission"};
  req.status.events_sent = events;
  req.results = std::move(results);
  return json::Marshal(req).value();
}

// Pairs a running engine with a second registry over the same directory. Tests start jobs through
// `other` and watch them through check-ins to `e`, so each assertion also shows that the two
// registries see each other's writes.
struct FleetEngine {
  Engine e{nullptr, [](routes::Areas& areas) {
             // The engine's own hooks, but an offer without builds.
             areas.Agents->FleetHooks.rolloutUpgrade = [](const Agent&, std::string_view v) {
               // Offers whatever version the rollout names without looking up a build, which lets
               // the test upgrade to 1.1.0.
               return std::optional<agent::Upgrade>(agent::Upgrade{.version = std::string(v)});
             };
           }};
  std::shared_ptr<Registry> other;
  // Both are filled in one loop, so creds[i] and ids[i] belong to the same host.
  std::vector<std::string> creds, ids;

  // Setup failures throw because GoogleTest's fatal assertions cannot be used in a constructor.
  FleetEngine() {
    auto st = state::OpenFiles(e.dir);
    if (!st) throw std::runtime_error(st.error().message());
    other = Registry::New(std::shared_ptr<state::Store>(std::move(*st)));
    // Both registries take the time from the same function, so what they stamp and compare agrees.
    other->Now = e.reg->Now;
    for (const char* host : {"host-a", "host-b", "host-c"}) {
      creds.push_back(e.Enroll(host));
      ids.push_back(IDOf(creds.back()));
      // One check-in each, so every agent has reported its facts and version 1.0.0 before a test
      // begins.
      Checkin(creds.back(), Body("1.0.0"));
    }
  }
  json::Value Checkin(const std::string& cred, const std::string& body) {
    auto r = e.Checkin(cred, body);
    // Checks that expect a refusal must call e.Checkin directly, since this wrapper throws on
    // anything but 200.
    if (r.status != 200) throw std::runtime_error(r.body);
    return testing::Body(r);
  }
  std::vector<std::pair<std::string, std::string>> Actions(const json::Value& v) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto* a = v.Find("actions")) {
      for (const auto& x : a->items()) out.emplace_back(Str(x, "id"), Str(x, "kind"));
    }
    return out;
  }
};

TEST(FleetJobsCheckin, RestartEndsDoneForEachAndCancelWhileSent) {
  FleetEngine f;
  auto j = StartJob(*f.other, "restart", {}, f.ids, "three", nullptr, false, "alice");
  ASSERT_TRUE(j) << j.error().message();
  for (size_t i = 0; i < 3; ++i) {
    auto got = f.Actions(f.Checkin(f.creds[i], Body("1.0.0")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::pair(j->id, std::string("restart")));
  }
  // The second round reports the results. An empty action list in the same reply shows that the
  // settled action is not handed out again.
  for (size_t i = 0; i < 3; ++i) {
    auto got = f.Checkin(f.creds[i], Body("1.0.0", {{.id = j->id, .kind = "restart", .state = "done"}}));
    EXPECT_TRUE(f.Actions(got).empty());
  }
  auto done = GetJob(*f.other, j->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->counts, (StateCounts{{"done", 3}}));

  auto stop = StartJob(*f.other, "stop", {}, f.ids, "", nullptr, false, "alice");
  ASSERT_TRUE(stop);
  // Only the first host fetches the stop before the cancel, which is why the two cancel messages
  // below differ. The job is called "stop" but the agent receives "stop_collection".
  EXPECT_EQ(f.Actions(f.Checkin(f.creds[0], Body("1.0.0")))[0].second, "stop_collection");
  auto c = CancelJob(*f.other, stop->id, "bob");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->agents[0].message, "cancelled by bob; the agent had it already and may still do it");
  EXPECT_EQ(c->agents[1].message, "cancelled by bob");
  EXPECT_TRUE(f.Actions(f.Checkin(f.creds[1], Body("1.0.0"))).empty());
}

TEST(FleetJobsCheckin, DecommissionThenForget) {
  FleetEngine f;
  auto dec = StartJob(*f.other, "decommission", {}, {f.ids[0]}, "", nullptr, false, "alice");
  ASSERT_TRUE(dec);
  EXPECT_EQ(f.Actions(f.Checkin(f.creds[0], Body("1.0.0")))[0].second, "decommission");
  auto r = f.e.Checkin(f.creds[0], Body("1.0.0", {{.id = dec->id, .kind = "decommission", .state = "done"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = f.e.reg->Agent(f.ids[0]);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->decommissioned.IsZero());
  auto hist = History(*f.other, f.ids[0]);
  ASSERT_TRUE(hist);
  ASSERT_FALSE(hist->empty());
  bool seen = false;
  for (const auto& h : *hist) seen = seen || h.what == "decommissioned";
  EXPECT_TRUE(seen);
  auto forget = StartJob(*f.other, "forget", {}, {f.ids[0]}, "", nullptr, false, "alice");
  // Unlike the other jobs here, a forget needs no check-in: the agent is already gone from the
  // engine's registry when StartJob returns, and its credential stops working.
  ASSERT_TRUE(forget);
  EXPECT_TRUE(Is(f.e.reg->Agent(f.ids[0]).error(), ErrNotFound));
  EXPECT_NE(f.e.Checkin(f.creds[0], Body("1.0.0")).status, 200);
}

TEST(FleetJobsCheckin, GroupUpgradeOffersAndRollsBack) {
  FleetEngine f;
  Group all;
  all.Name = "all";
  ASSERT_TRUE(f.e.reg->PutGroup(all, "alice"));
  std::vector<RolloutAgent> cands;
  for (size_t i = 0; i < 3; ++i) cands.push_back({.ID = f.ids[i], .Name = std::string("host-") + "abc"[i], .From = "1.0.0"});
  // With a batch of 2 the first two hosts go first, so the third gets no offer below.
  // RequireEvents with 30 seconds of health time makes a silent upgrade count as failed.
  auto ro = StartRollout(*f.other, "all", "1.1.0", cands, {.Batch = 2, .HealthS = 30, .RequireEvents = true}, "alice");
  ASSERT_TRUE(ro) << ro.error().message();
  auto first = f.Checkin(f.creds[0], Body("1.0.0"));
  ASSERT_NE(first.Find("upgrade"), nullptr) << json::Marshal(first).value();
  EXPECT_EQ(Str(*first.Find("upgrade"), "version"), "1.1.0");
  EXPECT_EQ(f.Checkin(f.creds[2], Body("1.0.0")).Find("upgrade"), nullptr);
  // Reporting the new version with 0 events begins the health time. The clock then moves exactly
  // 30 seconds, and the next check-in, still at 0, gets the rollback command instead of an offer.
  f.Checkin(f.creds[0], Body("1.1.0", {}, 0));
  f.e.Advance(absl::Seconds(30));
  auto back = f.Checkin(f.creds[0], Body("1.1.0", {}, 0));
  ASSERT_NE(back.Find("commands"), nullptr);
  EXPECT_EQ(back.Find("commands")->items()[0].AsString(), "rollback_upgrade");
  EXPECT_EQ(back.Find("upgrade"), nullptr);
  // Reporting the old version again is what turns the agent's state into "rolled back", while the
  // rollout as a whole stays "failed".
  f.Checkin(f.creds[0], Body("1.0.0"));
  auto list = Rollouts(*f.other);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).State, "failed");
  EXPECT_EQ(list->at(0).Why, "host-a: it sent no events in the 30 seconds after the upgrade");
  EXPECT_EQ(list->at(0).Agents[0].State, "rolled back");
}

}  // namespace
}  // namespace orvanel::deploy::api
