// The threat-intel detection end to end in one engine on the stand-in: a
// list feed with planted indicators, the detection turned on through the
// detections routes, the scheduler's run of "intel-match" filing one inbox
// item per indicator and entity, the sightings tied to those items, the
// next run held back per indicator, and windows that overlap counting each
// event once.
#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "internal/detections/store.h"
#include "internal/devdata/events.h"
#include "internal/exec/value.h"
#include "internal/inbox/api/api.h"
#include "internal/inbox/store.h"
#include "internal/intel/api/detection.h"
#include "internal/intel/lifecycle.h"
#include "internal/intel/tables.h"
#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/scheduler.h"
#include "internal/saved/store.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::intel::api {
namespace {

devdata::Event event(absl::Time at, std::string user, std::string src_ip, std::string url) {
  devdata::Event e{.time = at, .index = "web", .host = "proxy-1", .source = "access.log",
                   .sourcetype = "proxy", .raw = user + " " + url, .fields = json::Value::NewObject()};
  e.fields.Set("user", json::Value(user));
  e.fields.Set("src_ip", json::Value(src_ip));
  e.fields.Set("url", json::Value(url));
  return e;
}

class DetectionIT : public testutil::StandInTest {
 protected:
  DetectionIT() : StandInTest("intel_detect") {}
  void TearDown() override {
    e_.reset();  // stops serving before the database goes
    StandInTest::TearDown();
  }

  // An engine on the stand-in with the events, a list feed of the two
  // planted indicators and the detection turned on; no built-in health
  // searches, so only the detection runs.
  void start(const std::vector<std::string>& rows) {
    ASSERT_TRUE(devdata::CreateSchema(ctx_, *client_, db_, false));
    ASSERT_TRUE(client_->Insert(ctx_, devdata::eventsTable(db_), rows));
    e_ = std::make_unique<routes::testing::Engine>("intel-e2e");
    m_ = std::make_shared<Manager>();
    m_->State = e_->st.get();
    m_->DB = db_;
    m_->Nodes = [c = *client_] { return std::vector<Node>{{"local", c, std::nullopt}}; };
    auto feed = m_->Create("alice", Feed{.Name = "Planted", .Kind = "list", .Enabled = true});
    ASSERT_TRUE(feed) << feed.error().message();
    ASSERT_TRUE(m_->EditList(feed->ID, ListChange{.Text = "203.0.113.9\nhttp://evil.example/dl\n"}));
    auto refreshed = m_->Refresh(ctx_, feed->ID, "alice", true);
    ASSERT_TRUE(refreshed) << refreshed.error().message();

    ASSERT_TRUE(e_->st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
    searches_ = std::move(*saved::OpenStore(e_->st.get(), secrets::Generate()));
    auto dets = std::make_shared<detections::Store>(e_->st.get(), searches_.get(), [] { return absl::Now(); });
    registerIntelDetection(m_);
    ASSERT_TRUE(dets->EnsureBuiltins("orvanel"));
    inbox_ = std::shared_ptr<inbox::Store>(inbox::Store::Open(*e_->st));

    routes::Areas areas;
    areas.Saved->Saved = searches_;
    areas.SavedArea = &saved_area_;
    areas.Inbox->Inbox = inbox_;
    areas.Detections->Detections = dets;
    areas.Intel = m_;
    e_->Serve(std::move(areas), [this](server::Config& cfg) {
      cfg.Client = *client_;
      cfg.Database = db_;
    });
    auto on = e_->Do("PUT", "/api/detections/threat-intel", R"({"enabled": true})");
    ASSERT_EQ(on.status, 200) << on.body;
  }

  std::unique_ptr<routes::testing::Engine> e_;
  std::shared_ptr<Manager> m_;
  std::shared_ptr<saved::Store> searches_;
  std::shared_ptr<saved::api::Area> saved_area_;
  std::shared_ptr<inbox::Store> inbox_;
};

TEST_F(DetectionIT, FiringsFileItemsAndKeepSightings) {
  // Inside the run's window (-6m@m to -1m@m) whenever the run starts.
  const absl::Time at = absl::Now() - absl::Minutes(3);
  const std::vector<std::string> rows = {
      devdata::eventRow(event(at, "alice", "203.0.113.9", "http://fine.example/")),
      devdata::eventRow(event(at, "bob", "10.1.1.1", "http://evil.example/dl")),
      devdata::eventRow(event(at, "carol", "10.1.1.2", "http://fine.example/")),
  };
  start(rows);
  if (HasFatalFailure()) return;
  auto& e = *e_;
  auto& inbox_store = inbox_;

  const absl::Time t0 =
      absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) / 300 * 300);  // a five-minute mark
  auto sched = saved_area_->scheduler();
  sched->Tick(base::Context::Background().WithInternal(), t0);
  auto runs = sched->States()["intel-match"].Runs;
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].Fired) << runs[0].Error << " " << runs[0].Message;

  auto items = inbox_store->Items();
  ASSERT_TRUE(items) << items.error().message();
  std::map<std::string, int64_t> item_of;  // entity label to item id
  for (const auto& it : *items) {
    EXPECT_EQ(it.Source, "intel");
    EXPECT_EQ(it.Rule, "intel-match");
    item_of[it.EntityLabel] = it.ID;
  }
  const std::string alice = "ioc_value=203.0.113.9 user=alice src_ip=203.0.113.9";
  const std::string bob = "ioc_value=http://evil.example/dl user=bob src_ip=10.1.1.1";
  ASSERT_EQ(item_of.size(), 2u) << e.sink->Text();
  ASSERT_TRUE(item_of.contains(alice) && item_of.contains(bob));

  auto sightings = client_->Query(
      ctx_, fmt::format("SELECT indicator, field, entity, item, rule, count FROM {}.{} ORDER BY indicator", q(db_),
                        q("intel_sightings")));
  ASSERT_TRUE(sightings) << sightings.error().message();
  ASSERT_EQ(sightings->rows.size(), 2u);
  const auto& r0 = sightings->rows[0];
  EXPECT_EQ(exec::Format(r0[0]), "203.0.113.9");
  EXPECT_EQ(exec::Format(r0[1]), "src_ip");
  EXPECT_EQ(exec::Format(r0[2]), "user=alice src_ip=203.0.113.9");
  EXPECT_EQ(toInt(r0[3]), item_of[alice]);
  EXPECT_EQ(exec::Format(r0[4]), "intel-match");
  const auto& r1 = sightings->rows[1];
  EXPECT_EQ(exec::Format(r1[0]), "http://evil.example/dl");
  EXPECT_EQ(exec::Format(r1[1]), "url");
  EXPECT_EQ(exec::Format(r1[2]), "user=bob src_ip=10.1.1.1");
  EXPECT_EQ(toInt(r1[3]), item_of[bob]);

  // Within the hour both indicators are held back; the matches still go to
  // their items, which recur, and are kept as sightings. The run starts at
  // once, over the same window: a second copy of each matching event is its
  // one new match.
  ASSERT_TRUE(client_->Insert(ctx_, devdata::eventsTable(db_), std::vector<std::string>{rows[0], rows[1]}));
  sched->Tick(base::Context::Background().WithInternal(), t0 + absl::Minutes(5));
  runs = sched->States()["intel-match"].Runs;  // newest first
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].Fired) << runs[0].Message;
  EXPECT_EQ(runs[0].Held, 2) << runs[0].Message;
  EXPECT_EQ(inbox_store->Items()->size(), 2u);
  auto again = client_->Query(
      ctx_, fmt::format("SELECT item, count(), sum(count) FROM {}.{} GROUP BY item ORDER BY item", q(db_),
                        q("intel_sightings")));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->rows.size(), 2u);
  for (const auto& row : again->rows) {
    EXPECT_EQ(toInt(row[1]), 2) << toInt(row[0]);
    EXPECT_EQ(toInt(row[2]), 2) << toInt(row[0]);
  }
}

// A window edited to overlap the schedule (every 5 minutes over the last
// 15) finds each event at up to three runs; the match overview, the feeds'
// days and an indicator's totals still count each event once, and so does
// each inbox item.
TEST_F(DetectionIT, OverlappingWindowsCountEachEventOnce) {
  // Inside every run's window of the next minutes, whenever they start.
  const absl::Time now = absl::Now();
  const auto alice = event(now - absl::Minutes(8), "alice", "203.0.113.9", "http://fine.example/");
  start({
      devdata::eventRow(event(now - absl::Minutes(12), "alice", "203.0.113.9", "http://fine.example/")),
      devdata::eventRow(alice),
      devdata::eventRow(alice),  // two events alike in one second stay two
      devdata::eventRow(event(now - absl::Minutes(5), "bob", "10.1.1.1", "http://evil.example/dl")),
      devdata::eventRow(event(now - absl::Minutes(5), "carol", "10.1.1.2", "http://fine.example/")),
  });
  if (HasFatalFailure()) return;
  auto s = searches_->Get(kDetectionSearch);
  ASSERT_TRUE(s) << s.error().message();
  s->Earliest = "-16m@m";
  ASSERT_TRUE(searches_->Update(*s, s->UpdatedAt));

  const absl::Time t0 = absl::FromUnixSeconds(absl::ToUnixSeconds(now) / 300 * 300);
  auto sched = saved_area_->scheduler();
  for (int i = 0; i < 3; ++i) sched->Tick(base::Context::Background().WithInternal(), t0 + absl::Minutes(5 * i));
  auto runs = sched->States()["intel-match"].Runs;
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& r : runs) EXPECT_EQ(r.Count, 4) << r.Error << " " << r.Message;

  const std::vector<std::string> every = {"*"};
  auto o = m_->MatchOverview(ctx_, 24, every);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Matches, 4);
  std::map<std::string, int64_t> top;
  for (const auto& t : o->Top) top[t.Indicator] = t.Matches;
  EXPECT_EQ(top, (std::map<std::string, int64_t>{{"203.0.113.9", 3}, {"http://evil.example/dl", 1}}));
  auto seen = m_->SeenOf(ctx_, "203.0.113.9", every);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->Total, 3);
  auto days = m_->FeedMatches(ctx_, 14, every);
  ASSERT_TRUE(days) << days.error().message();
  ASSERT_EQ(days->size(), 1u);
  EXPECT_EQ(days->begin()->second.back(), 4);
  auto items = inbox_->Items();
  ASSERT_TRUE(items) << items.error().message();
  int64_t events = 0;
  for (const auto& it : *items) events += it.Events;
  EXPECT_EQ(events, 4);
}

// Without threat intelligence a search with ioc fails with the sentence.
TEST_F(DetectionIT, IocWithoutAManagerSaysNoneIsLoaded) {
  ASSERT_TRUE(devdata::CreateSchema(ctx_, *client_, db_, false));
  routes::testing::Engine e("intel-none");
  e.Serve({}, [this](server::Config& cfg) {
    cfg.Client = *client_;
    cfg.Database = db_;
  });
  auto r = e.Do("POST", "/api/search", R"({"query": "index=* | ioc src_ip", "earliest": "-1h"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find(std::string(chsql::ErrNoIntel.message)), std::string::npos) << r.body;
}

}  // namespace
}  // namespace orvanel::intel::api
