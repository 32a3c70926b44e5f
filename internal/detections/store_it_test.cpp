// The detection store against real parts: two engines on one ClickHouse
// state store (the stand-in), racing an enable against a replacement; and
// an imported rule run by the scheduler over a planted event, filed into
// the inbox and indexed as an alert.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "internal/detections/store.h"
#include "internal/devdata/events.h"
#include "internal/exec/value.h"
#include "internal/inbox/sink/sink.h"
#include "internal/inbox/store.h"
#include "internal/saved/scheduler.h"
#include "internal/search/search.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::detections {
namespace {

// The rule id comes from n, zero-padded to twelve digits: round 7 gives title "Race 7", an id
// ending in 000000000007 and the image \race7.exe. Two texts with the same n therefore match as
// one rule even when the product differs, which is what turns B's import into a replacement of
// A's.
std::string raceRule(int n, std::string_view product) {
  return fmt::format(R"(title: Race {0}
id: 00000000-0000-4000-8000-{0:012d}
logsource: {{product: {1}, category: process_creation}}
detection:
  selection:
    Image|endswith: '\race{0}.exe'
  condition: selection
)",
                     n, product);
}

// Members are destroyed in reverse order, so the detection store goes first, then the saved-search
// store, then the backend. Keep that order: the detection store holds raw pointers to the other
// two.
struct engine {
  std::unique_ptr<state::ClickHouse> st;
  std::unique_ptr<saved::Store> saved;
  std::unique_ptr<Store> store;
};

class DetectionStoreIT : public testutil::StandInTest {
 protected:
  DetectionStoreIT() : StandInTest("detect") {}

  // Each call builds its own backend, saved-search store and detection store on the same db_. Two
  // results therefore share no memory or mutex and meet only in the database, like two processes.
  // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  engine open() {
    engine e;
    auto st = state::OpenClickHouse(ctx_, *client_, db_, std::chrono::milliseconds(100));
    EXPECT_TRUE(st) << st.error().message();
    e.st = std::move(*st);
    auto s = saved::OpenStore(e.st.get(), secrets::Generate());
    EXPECT_TRUE(s) << s.error().message();
    e.saved = std::move(*s);
    e.store = std::make_unique<Store>(e.st.get(), e.saved.get(), nullptr);
    return e;
  }
};

// A turns a detection on while B replaces its text with one that does not
// convert, having read it while it was still off. Whatever lands first, no
// detection is left off with a scheduled search, and B's text is never lost.
TEST_F(DetectionStoreIT, EnableRacingAReplacementNeverLeavesAScheduledSearchOff) {
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS `" + db_ + "`"));
  engine a = open();
  engine b = open();
  ASSERT_TRUE(a.store && b.store);
  int refused = 0, enabled_first = 0;
  // Which thread wins is up to the operating system, so the race is repeated. Each round has its
  // own rule id, so detections left by earlier rounds do not affect it.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ImportResult made = a.store->Import({{.YAML = raceRule(round, "windows")}}, "ann", "");
    // A base::Status is true on success, so ASSERT_TRUE on an Err field means that no error came
    // back.
    ASSERT_TRUE(made.Err) << made.Err.error().message();
    ASSERT_EQ(made.Outcomes.size(), 1u);
    std::string id = made.Outcomes[0].ID;
    // The stamp for A's Update is taken before the race. If B's replacement lands first, the stamp
    // is out of date and the Update has to be refused.
    auto loaded = a.store->Get(id);
    ASSERT_TRUE(loaded);
    // B has seen the detection off before the race starts.
    auto seen = b.store->Get(id);
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_FALSE(seen->Enabled);

    // Neither thread passes the barrier before both have reached it, which brings the two calls as
    // close together as possible. Each result below is written by one thread and read only after
    // the joins, so neither needs a lock.
    std::barrier start(2);
    UpdateResult on;
    ImportResult replaced;
    std::jthread ta([&] {
      start.arrive_and_wait();
      on = a.store->Update(id, "ann", {.Enabled = true, .UpdatedAt = loaded->UpdatedAt});
    });
    std::jthread tb([&] {
      start.arrive_and_wait();
      replaced = b.store->Import({{.YAML = raceRule(round, "macos")}}, "bob", "");
    });
    // A jthread would join by itself only at the end of the round, but the results are read before
    // that, so the joins are explicit.
    ta.join();
    tb.join();

    ASSERT_TRUE(replaced.Err) << replaced.Err.error().message();
    ASSERT_EQ(replaced.Outcomes.size(), 1u);
    // The import must succeed in either order. When the enable lands first, B's write expects a
    // version that is gone, and the store has to read the detection again and redo its step.
    EXPECT_EQ(replaced.Outcomes[0].Action, "replaced");
    if (!on.Err) {
      // A stale stamp is the one accepted reason for A to fail. Any other error, such as a refusal
      // because the text does not convert, fails the test.
      ASSERT_TRUE(Is(on.Err.error(), ErrDetectionChanged)) << on.Err.error().message();
      ++refused;
    } else {
      ++enabled_first;
    }

    // A's backend may still hold a view from before B's write. Without the refresh the checks
    // below could judge an old document.
    ASSERT_TRUE(a.st->Refresh(ctx_));
    auto final = a.store->Get(id);
    ASSERT_TRUE(final);
    // The whole text is compared, so an enable that wrote back the YAML it had read earlier would
    // show up here.
    EXPECT_EQ(final->YAML, raceRule(round, "macos")) << "B's text was lost";
    EXPECT_FALSE(final->Enabled);
    auto searches = saved::ReadSearches(*a.st);
    ASSERT_TRUE(searches);
    for (const saved::Search& s : *searches) {
      // Searches of earlier rounds are still stored and are skipped. Finding no search at all for
      // this id passes too, because nothing is scheduled then.
      if (s.Detection != id) continue;
      EXPECT_FALSE(s.Schedule && s.Schedule->Enabled) << "the detection is off but its search is scheduled";
    }
  }
  // Both orders were seen at least once in most runs; neither is required.
  std::cout << "enable landed first " << enabled_first << " times, refused " << refused << " times\n";
  (void)a.st->Close();
  (void)b.st->Close();
}

// Null, bool, integer and float keep their JSON type; a value of another kind becomes a string
// through exec::Format.
json::Value jsonOf(const ch::Value& v) {
  if (v.is_null()) return json::Value();
  if (v.is_bool()) return json::Value(v.boolean());
  if (v.is_int()) return json::Value(v.integer());
  if (v.is_float()) return json::Value(v.number());
  return json::Value(exec::Format(v));
}

// Runs a saved search through the engine's one search path on the stand-in.
class standInRunner : public saved::Runner {
 public:
  standInRunner(ch::Client c, std::string db, base::Time now) : c_(std::move(c)), db_(std::move(db)), now_(now) {}
  void Audit(const saved::Actor&, std::string_view, std::string_view, const base::Error*,
             const std::map<std::string, json::Value>&) override {}
  saved::HealthReport Health(const base::Context&) override { return {}; }
  base::Result<saved::Result> RunSearch(const base::Context& ctx, const saved::Search& s,
                                        const saved::Actor&) override {
    // The time range comes from the saved search, while Now is the fixed time given to the runner,
    // so the result does not depend on the wall clock.
    search::Options o{.Database = db_, .Earliest = s.Earliest, .Latest = s.Latest, .Limit = 1000, .Now = now_};
    o.Indexes = {"*"};
    auto r = search::Run(ctx, c_, s.Query, o);
    if (!r) return base::Fail(std::move(r).error());
    saved::Result out;
    out.Columns = r->Columns;
    for (const auto& row : r->Rows) {
      saved::Row m;
      // Rows are keyed by column name, so if a name occurs twice the later value stays.
      for (const auto& e : row.entries()) m[e.name] = jsonOf(e.value);
      out.Rows.push_back(std::move(m));
    }
    // Count is the number of rows copied above, not a separate total, so it is bound by the limit
    // of the query.
    out.Count = static_cast<int64_t>(out.Rows.size());
    return out;
  }
  // Rows are written as one JSON object each to the events table of the same database, the table
  // the planted event goes into.
  base::Status Insert(const base::Context& ctx, const std::vector<saved::Row>& rows) override {
    std::vector<std::string> lines;
    for (const auto& r : rows) lines.push_back(json::Encode(json::ToValue(r)));
    return c_.Insert(ctx, devdata::eventsTable(db_), lines);
  }

 private:
  ch::Client c_;
  std::string db_;
  base::Time now_;
};

// The events live in ClickHouse, while the detection, its saved search and the inbox live in a
// file store. The run is due at 10:15, a time that matches a quarter-hour schedule, and the
// planted event lies seven minutes earlier, at 10:08.
TEST_F(DetectionStoreIT, AnEnabledRuleFilesAnItemAndAnAlertEvent) {
  ASSERT_TRUE(devdata::CreateSchema(ctx_, *client_, db_, false));
  const base::Time due = absl::FromCivil(absl::CivilMinute(2026, 11, 2, 10, 15), absl::UTCTimeZone());
  devdata::Event planted{.time = due - absl::Minutes(7),
                         .index = "main",
                         .host = "ws-7",
                         .source = "WinEventLog",
                         .sourcetype = "windows:event:json",
                         .raw = "whoami",
                         .fields = json::Value::NewObject()};
  // Sysmon reports a process creation as event 1 on this channel, so these two fields make the
  // event one that a process_creation rule can be about.
  planted.fields.Set("Channel", json::Value("Microsoft-Windows-Sysmon/Operational"));
  planted.fields.Set("EventID", json::Value(int64_t{1}));
  planted.fields.Set("Image", json::Value("C:\\Windows\\System32\\whoami.exe"));
  std::vector<std::string> rows = {devdata::eventRow(planted)};
  ASSERT_TRUE(client_->Insert(ctx_, devdata::eventsTable(db_), rows));

  testutil::TempDir dir("detect-e2e");
  auto files = state::OpenFiles(dir.path());
  ASSERT_TRUE(files);
  std::shared_ptr<state::Store> st = std::move(*files);
  ASSERT_TRUE(st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
  std::shared_ptr<saved::Store> searches = std::move(*saved::OpenStore(st.get(), secrets::Generate()));
  // The detection store's clock reads 09:15, an hour before the run, so the search is already on
  // when the scheduler looks at 10:15.
  Store store(st.get(), searches.get(), [due] { return due - absl::Hours(1); });
  std::ifstream in(testutil::SourcePath("internal/sigma/testdata/rules/windows/process_creation/proc_creation_win_whoami.yml"));
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ImportResult made = store.Import({{.YAML = yaml}}, "ann", "");
  ASSERT_TRUE(made.Err);
  ASSERT_EQ(made.Outcomes.size(), 1u);
  std::string id = made.Outcomes[0].ID;
  auto loaded = store.Get(id);
  ASSERT_TRUE(store.Update(id, "ann", {.Enabled = true, .UpdatedAt = loaded->UpdatedAt}).Err);

  auto inbox_store = inbox::Store::Open(*st);
  auto log = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kDebug);
  saved::Options o;
  o.Store = searches;
  o.Runner = std::make_shared<standInRunner>(*client_, db_, due);
  o.Logger = log;
  o.Now = [due] { return due; };
  o.Sink = std::make_shared<inbox::sink::inboxSink>(inbox::sink::Deps{.Store = inbox_store.get(), .Log = log,
                                                                      .Host = std::string("engine-1")});
  auto sched = saved::New(o);
  // The run is looked up directly after this call, so the test relies on Tick finishing the search
  // and its actions before it returns.
  sched->Tick(base::Context::Background().WithInternal(), due);
  auto runs = sched->States()[SearchID(id)].Runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].Fired) << runs[0].Error << runs[0].Message;

  auto items = inbox_store->Items();
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  auto alerts = client_->Query(ctx_, "SELECT toString(fields.attack), toString(fields.detection) FROM `" + db_ +
                                           "`.`events` WHERE index = '_alerts'");
  ASSERT_TRUE(alerts) << alerts.error().message();
  ASSERT_EQ(alerts->rows.size(), 1u);
  // The rule's tags arrive as one string joined by spaces, and the detection field holds the id
  // that leads from the alert back to its rule.
  EXPECT_EQ(exec::Format(alerts->rows[0][0]), "attack.execution attack.t1059");
  EXPECT_EQ(exec::Format(alerts->rows[0][1]), id);
}

}  // namespace
}  // namespace orvanel::detections
