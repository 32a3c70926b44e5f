/*
 * Checks the detection's search text, its registration, the switch-off after a change, the page
 * view, the entity lookup of sightings and the dictionary resolver. The fixture's tests shape
 * stored state through SetActive and the settings document, then call the free functions, which
 * see the new state at the next call on the same manager. The registry of built-ins outlives a
 * manager, so tests that go through it register their own first. The entity tests use no store:
 * sightingEntity is held to fixed rows, then to a second implementation, entityByMarshal, on
 * generated ones.
 */
#include "internal/intel/api/detection.h"

#include <iostream>
#include <random>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/detections/store.h"
#include "internal/inbox/windows_testing.h"
#include "internal/logx/logx.h"
#include "internal/saved/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::intel::api {
namespace {

// A manager over a file store; no ClickHouse is asked.
class Detection : public ::testing::Test {
 protected:
  // Nodes stays unset here; the resolver test puts in its own. A failed assertion returns before
  // m_ is made, and gtest then skips the test body.
  void SetUp() override {
    auto files = state::OpenFiles(dir_.path());
    ASSERT_TRUE(files);
    store_ = std::move(*files);
    m_ = std::make_shared<Manager>();
    m_->State = store_.get();
    m_->DB = "orvanel";
  }
  // Replaces the active-build document, with only the version set. Version 0 acts as no build at
  // all: the text is still made, but with the problem that there are no indicators yet.
  void SetActive(int64_t version) {
    Active a;
    a.Version = version;
    ASSERT_TRUE(state::Put(*store_, kActiveDoc, a));
  }

  // The order of these members matters: m_ holds a raw pointer to store_, whose files lie in dir_.
  // Members are destroyed in reverse, so the directory goes last.
  testutil::TempDir dir_{"intel-detection"};
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<Manager> m_;
};

TEST_F(Detection, SearchTextFollowsTheSettingsAndScope) {
  // The fields searched when the settings name none. The leading space lets the list follow the
  // last option directly.
  const std::string all = " src_ip src dest_ip dest url query domain file_hash sender recipient";
  struct Case {
    std::string name;
    std::optional<Settings> settings;  // none: never written
    std::string scope;
    int64_t version;
    std::string text;
    std::vector<std::string> problems;
  };
  Settings narrow;
  // Zero drops the min_confidence option from the text instead of writing min_confidence=0.
  narrow.MinConfidence = 0;
  narrow.Types = {"ip", "domain"};
  narrow.Fields = {"src", "dest"};
  Settings high;
  high.MinConfidence = 80;
  // An empty scope becomes index=*, one index stands bare, and "fw,dns" becomes a bracketed OR of
  // two terms.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, "", 3, "index=* | ioc only=true min_confidence=50" + all, {}},
      {"narrow", narrow, "fw", 3, "index=fw | ioc only=true type=ip,domain src dest", {}},
      {"two indexes", high, "fw,dns", 3, "(index=fw OR index=dns) | ioc only=true min_confidence=80" + all, {}},
      {"no build", std::nullopt, "", 0, "index=* | ioc only=true min_confidence=50" + all,
       {"no indicators yet: add a feed on the Threat Intel page"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings outlive a case: without this, "no build" would find the 80 left by "two indexes"
    // instead of the default 50. The first pass removes a document that does not exist, which must
    // succeed too.
    ASSERT_TRUE(store_->Remove(kSettingsDoc));
    if (c.settings) {
      ASSERT_TRUE(m_->SetSettings("ann", *c.settings));
    }
    SetActive(c.version);
    detections::Detection d{.ID = std::string(kDetectionID), .Kind = "intel"};
    d.Settings.Index = c.scope;
    auto [text, problems] = intelDetectionQuery(m_.get(), d);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(problems, c.problems);
  }

  detections::Detection d{.ID = std::string(kDetectionID)};
  auto none = intelDetectionQuery(nullptr, d);
  EXPECT_EQ(none.first, "");
  EXPECT_EQ(none.second, std::vector<std::string>{"threat intelligence needs a state store and ClickHouse"});
  d.Settings.Index = "no spaces please";
  auto bad = intelDetectionQuery(m_.get(), d);
  EXPECT_EQ(bad.first, "");
  // Version 0 is still active from the last case, yet only one problem comes back: when no text
  // can be made, the missing build is not reported as well.
  ASSERT_EQ(bad.second.size(), 1u);
  EXPECT_TRUE(bad.second[0].starts_with("index scope ")) << bad.second[0];
  // A stored type the search language does not know: no text to run.
  ASSERT_TRUE(store_->Write(kSettingsDoc, "{\"types\": [\"ip\", \"frob\"], \"min_confidence\": 60}\n", "*"));
  // Clears the bad scope, so that the one problem expected next can only come from the stored
  // type.
  d.Settings.Index = "";
  auto unknown = intelDetectionQuery(m_.get(), d);
  EXPECT_EQ(unknown.first, "");
  ASSERT_EQ(unknown.second.size(), 1u);
  EXPECT_NE(unknown.second[0].find("frob"), std::string::npos) << unknown.second[0];
}

TEST_F(Detection, TheBuiltinRunsEveryFiveMinutesThrottledPerIndicator) {
  registerIntelDetection(m_);
  auto b = detections::BuiltinOf(kDetectionID);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Kind, "intel");
  EXPECT_EQ(b->Title, "Threat intel match");
  EXPECT_EQ(b->SearchID, "intel-match");
  EXPECT_EQ(b->Level, "high");
  // The settings are left empty, so Effective gives the built-in defaults.
  detections::Detection d{.ID = std::string(kDetectionID), .Kind = "intel", .Level = "high"};
  detections::Effective e = d.Effective();
  EXPECT_EQ(e.Cron, "*/5 * * * *");
  // The window is as long as the cron step, so runs on schedule meet without overlap: the 12:05
  // run covers 11:59 to 12:04, the 12:10 run 12:04 to 12:09.
  EXPECT_EQ(e.Earliest, "-6m@m");
  EXPECT_EQ(e.Latest, "-1m@m");
  EXPECT_EQ(e.Severity, "high");
  EXPECT_EQ(e.ThrottleS, 3600);
  // The hold of an hour is kept per indicator, so one that has fired does not hold back another.
  EXPECT_EQ(e.ThrottleFields, std::vector<std::string>{"ioc_value"});
  SetActive(1);
  EXPECT_TRUE(b->Query(d).second.empty());
  // The registry outlives the manager and holds it weakly.
  m_.reset();
  // m_ was the last strong reference, so the query now answers as intelDetectionQuery does for a
  // null manager.
  EXPECT_EQ(b->Query(d).second, std::vector<std::string>{"threat intelligence needs a state store and ClickHouse"});
}

TEST_F(Detection, ChangedTurnsAnEnabledDetectionOffWithTheReason) {
  registerIntelDetection(m_);
  auto saved = saved::OpenStore(store_.get(), secrets::Key{});
  ASSERT_TRUE(saved) << saved.error().message();
  // The detections store gets only the raw pointer, while Deps shares ownership, hence the move
  // into a shared_ptr.
  std::shared_ptr<saved::Store> searches(std::move(*saved));
  auto dets = std::make_shared<detections::Store>(store_.get(), searches.get(), [] { return absl::Now(); });
  auto sink = std::make_shared<logx::MemorySink>();
  detections::api::Deps d{.Detections = dets, .Saved = searches,
                          .Log = std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo)};

  // Before the document exists nothing is logged.
  intelChanged(d, "ann");
  EXPECT_EQ(sink->Text(), "");

  ASSERT_TRUE(dets->EnsureBuiltins("orvanel"));
  // Gives the detection a build, so it has no problem at the moment it is turned on.
  SetActive(2);
  auto on = dets->Update(kDetectionID, "ann", {.Enabled = true});
  ASSERT_TRUE(on.Err) << on.Err.error().message();
  auto s = searches->Get(kDetectionSearch);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Query, "index=* | ioc only=true min_confidence=50 src_ip src dest_ip dest url query domain file_hash "
                      "sender recipient");
  // Turning the detection on must also start the schedule of its saved search.
  EXPECT_TRUE(s->Schedule->Enabled);

  // Settings that another writer left with a type the search cannot take.
  ASSERT_TRUE(store_->Write(kSettingsDoc, "{\"types\": [\"frob\"], \"min_confidence\": 60}\n", "*"));
  intelChanged(d, "ann");
  // Both documents are read again, since the detection and its search's schedule must go off
  // together.
  auto off = dets->Get(kDetectionID);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  EXPECT_FALSE(searches->Get(kDetectionSearch)->Schedule->Enabled);
  // Kept as a snapshot: the last check compares the whole log with it, so one more line of any
  // kind would fail.
  const std::string log = sink->Text();
  EXPECT_NE(log.find("intel: the threat intelligence detection was turned off"), std::string::npos) << log;
  EXPECT_NE(log.find("frob"), std::string::npos) << log;

  // Off, a problem is only the detection's: nothing more is logged.
  SetActive(0);
  intelChanged(d, "ann");
  EXPECT_EQ(sink->Text(), log);
}

TEST_F(Detection, TheViewNeedsAScheduler) {
  registerIntelDetection(m_);
  auto saved = saved::OpenStore(store_.get(), secrets::Key{});
  ASSERT_TRUE(saved);
  std::shared_ptr<saved::Store> searches(std::move(*saved));
  auto dets = std::make_shared<detections::Store>(store_.get(), searches.get(), [] { return absl::Now(); });
  ASSERT_TRUE(dets->EnsureBuiltins("orvanel"));
  detections::api::Deps d{.Detections = dets, .Saved = searches};
  EXPECT_TRUE(intelDetectionView(d).is_null());
  // An empty map is enough: the view needs the scheduler's answer, not a past run of the search.
  d.States = [] { return std::map<std::string, saved::State>{}; };
  d.Running = [](std::string_view) { return false; };
  json::Value v = intelDetectionView(d);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.Find("id")->AsString(), "threat-intel");
  EXPECT_EQ(v.Find("search_id")->AsString(), "intel-match");
  ASSERT_NE(v.Find("problems"), nullptr);
}

TEST(SightingEntity, ItemByTheEntityMap) {
  const std::vector<std::string> groupBy = {"ioc_value", "user", "src"};
  // Item 12's map is a subset of item 11's, so a row with all three values tells an exact match
  // from a partial one.
  const std::vector<inbox::RecordedItem> items = {
      {.ID = 11, .Entity = {{"ioc_value", "203.0.113.9"}, {"user", "bob"}, {"src", "10.0.0.5"}}},
      {.ID = 12, .Entity = {{"ioc_value", "203.0.113.9"}, {"src", "10.0.0.5"}}},
      {.ID = 13, .Entity = {{"ioc_value", "203.0.113.9"}, {"user", "7"}}},
  };
  EntityFn entity = sightingEntity(groupBy, items);
  struct Case {
    ResultRow row;
    std::string entity;
    int64_t item;
  };
  // In turn: host is outside the group-by and ignored; a null user counts as absent and leads to
  // item 12; the number 7 matches the text "7"; an unknown user still gets its text, but item 0.
  const std::vector<Case> cases = {
      {{{"ioc_value", "203.0.113.9"}, {"user", "bob"}, {"src", "10.0.0.5"}, {"host", "web1"}}, "user=bob src=10.0.0.5",
       11},
      {{{"ioc_value", "203.0.113.9"}, {"user", json::Value()}, {"src", "10.0.0.5"}}, "src=10.0.0.5", 12},
      {{{"ioc_value", "203.0.113.9"}, {"user", int64_t{7}}}, "user=7", 13},
      {{{"ioc_value", "203.0.113.9"}, {"user", "carol"}}, "user=carol", 0},
  };
  for (const auto& c : cases) {
    auto [text, item] = entity(c.row);
    EXPECT_EQ(text, c.entity);
    EXPECT_EQ(item, c.item) << text;
  }
  // One item for the whole firing: its empty entity takes every row.
  auto whole = sightingEntity({}, {{.ID = 5}});
  EXPECT_EQ(whole({{"ioc_value", "x"}, {"user", "bob"}}), (std::pair<std::string, int64_t>{"", 5}));
}

// The item of a row as the inbox's groups are keyed: the row's group-by
// values as a map, by its Marshal text, against each item's entity map's.
std::pair<std::string, int64_t> entityByMarshal(const std::vector<std::string>& groupBy,
                                                const std::vector<inbox::RecordedItem>& items, const ResultRow& row) {
  // emplace keeps the first of two items with equal entity maps, so the earlier one in the list
  // wins.
  std::map<std::string, int64_t> itemOf;
  for (const auto& it : items) itemOf.emplace(json::Marshal(it.Entity).value_or("{}"), it.ID);
  // A map sorts its keys, so the order of the group-by shapes the entity text but not the lookup
  // key. A field listed twice is one key here, yet appears twice in the text.
  std::map<std::string, std::string> values;
  std::string entity;
  for (const auto& f : groupBy) {
    auto at = row.find(f);
    if (at == row.end()) continue;
    std::string text = inbox::valueText(at->second);
    if (text.empty()) continue;
    if (f != "ioc_value") entity += (entity.empty() ? "" : " ") + f + "=" + text;
    // Must come after the entity text is extended, because the value is moved away.
    values.emplace(f, std::move(text));
  }
  auto item = itemOf.find(json::Marshal(values).value_or("{}"));
  return {entity, item == itemOf.end() ? 0 : item->second};
}

// Drawn firings: rows much like an item's entity or not, with cells as
// search results hold them (two bytes that are not UTF-8 and that JSON
// writes alike find one item, as the inbox grouped them). CI runs seed 1
// for 2,000 rows; scripts/generators-long --only inbox runs it long.
TEST(SightingEntityGenerated, TheItemIsTheOneWhoseEntityMapTheRowHolds) {
  const auto gen = testutil::GenFromEnv(1, 2000);
  std::mt19937_64 rng(gen.seed);
  // n must not be 0, as it is the divisor. Every draw advances the one generator, so adding or
  // moving a pick changes the rows a seed gives.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const fields[] = {"ioc_value", "user", "src_ip", "host"};
  int n = 0;
  for (; gen.More(static_cast<uint64_t>(n)); ++n) {
    std::vector<std::string> groupBy;
    // One to four fields drawn with repeats, so a group-by may name a field twice.
    for (int k = 1 + static_cast<int>(pick(4)); k > 0; --k) groupBy.emplace_back(fields[pick(4)]);
    // About one firing in eight has no group-by, the case of one item for the whole firing.
    if (pick(8) == 0) groupBy.clear();
    std::vector<inbox::RecordedItem> items;
    for (int k = static_cast<int>(pick(5)); k > 0; --k) {
      // IDs start at 1, which leaves 0 to mean no item.
      inbox::RecordedItem it{.ID = static_cast<int64_t>(items.size() + 1)};
      for (const auto& f : groupBy) {
        std::string t = inbox::valueText(inbox::testing::DrawCell(rng));
        // Some values are left out, so items hold partial maps, and two items may hold the same
        // one.
        if (!t.empty() && pick(4) != 0) it.Entity[f] = t;
      }
      items.push_back(std::move(it));
    }
    ResultRow row;
    if (!items.empty() && pick(2) == 0) {  // an item's entity, a cell perhaps changed
      for (const auto& [f, t] : items[pick(items.size())].Entity) row[f] = json::Value(t);
    }
    for (const char* f : fields) {
      if (pick(3) == 0) row[f] = inbox::testing::DrawCell(rng);
    }
    auto differs = [&](const ResultRow& r) {
      return sightingEntity(groupBy, items)(r) != entityByMarshal(groupBy, items, r);
    };
    if (!differs(row)) continue;
    // Shrinks a differing row: drops one cell at a time while the two answers still differ, and
    // ends when no single removal keeps the difference.
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (auto it = row.begin(); it != row.end(); ++it) {
        ResultRow less = row;
        less.erase(it->first);
        if (differs(less)) {
          // The row being walked is replaced here, so the inner loop must stop and start over on
          // the smaller one.
          row = std::move(less);
          smaller = true;
          break;
        }
      }
    }
    auto [text, item] = sightingEntity(groupBy, items)(row);
    auto [wantText, wantItem] = entityByMarshal(groupBy, items, row);
    // FAIL leaves the test, so only the first differing row is reported, with the seed and
    // position needed to draw it again.
    FAIL() << "seed " << gen.seed << ", row " << n << ": entity \"" << text << "\" item " << item << ", want \""
           << wantText << "\" item " << wantItem << "\n  group-by " << json::Marshal(groupBy).value_or("?")
           << " items " << json::Marshal(items).value_or("?") << " row " << json::Marshal(row).value_or("?");
  }
  std::cout << fmt::format("[ CHECK ] {} rows from seed {}\n", n, gen.seed);
}

TEST_F(Detection, TheResolverAsksOnceASearch) {
  int asked = 0;
  m_->Nodes = [&] {
    ++asked;
    return std::vector<Node>{};
  };
  SetActive(0);
  IntelFunc all = intelResolver(m_, base::Context::Background(), "", std::nullopt, std::nullopt, true);
  for (int i = 0; i < 3; ++i) {
    // The later calls get the first answer even though it is an error; a failure is not tried
    // again.
    auto def = all();
    ASSERT_FALSE(def);
    EXPECT_TRUE(def.error().Is(chsql::ErrNoIntel)) << def.error().message();
  }
  EXPECT_EQ(asked, 1) << "every shard: the manager's nodes, once";
  // With shards false the manager's Nodes is not called, so the counter stays at 1.
  IntelFunc one = intelResolver(m_, base::Context::Background(), "node2", std::nullopt, std::nullopt, false);
  EXPECT_FALSE(one());
  EXPECT_EQ(asked, 1) << "one node: the search's own";

  auto none = intelResolver(nullptr, base::Context::Background(), "", std::nullopt, std::nullopt, false)();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(chsql::ErrNoIntel));
  EXPECT_EQ(none.error().message(), chsql::ErrNoIntel.message);
}

}  // namespace
}  // namespace orvanel::intel::api
