// Searches run on the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE), over a
// small events table of their own database.
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/chsql/builder.h"
#include "internal/schema/events.h"
#include "internal/search/internal.h"
#include "internal/search/search.h"
#include "internal/search/standin_test.h"
#include "internal/spl/parse.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search {
namespace {

using namespace std::chrono_literals;

// Fixed once per process and shared by the tests of this suite: SetUpTestSuite fills this database
// once, and TearDownTestSuite drops it by the same name.
const std::string kDB = testutil::UniqueName("search_it_");
// A view of kDB's events that takes ten seconds to read.
const std::string kSlow = testutil::UniqueName("slow_it_");
// The searches' idea of now. Events fall between 01:00 and 07:33 of the same day, so a relative
// range such as earliest=-1h starts at 11:00 and finds none of them.
const base::Time kNow = absl::FromUnixSeconds(1704110400);  // 2024-01-01T12:00:00Z

// Holds the one client and the one set of rows that the tests read. The expected counts in the
// tests follow from the 40 generated events, so a change to the generator changes numbers all over
// the suite.
class SearchIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> rows;
    // Each fourth event goes to dns, which makes 10 dns and 30 web events. Odd i gives status 500
    // and even i gives 200; no odd i is a multiple of four, so all 20 events with status 500 are
    // in web. Hosts cycle through web-00 to web-02. Times are hour 1 + i / 6 and minute i * 7 %
    // 60: i = 4 lands at 01:28 and i = 39 at 07:33.
    for (int i = 0; i < 40; ++i) {
      rows.push_back(fmt::format(
          R"({{"_time":"2024-01-01 {:02}:{:02}:00.000","_indextime":"2024-01-01 11:00:00.000","index":"{}",)"
          R"("host":"web-{:02}","source":"s","sourcetype":"access","_raw":"GET /p{} status={}",)"
          R"("fields":{{"status":{},"user":{{"name":"u{}"}}}}}})",
          1 + i / 6, (i * 7) % 60, i % 4 == 0 ? "dns" : "web", i % 3, i, 200 + i % 2 * 300, 200 + i % 2 * 300,
          i % 5));
    }
    client_ = OpenEventsDatabase(kDB, rows, error_);
    // Leaves without failing here: SetUp turns a null client into a skip and a recorded error into
    // a failure of each test.
    if (!client_ || !error_.empty()) return;
    // The view's scalar subquery sleeps half a second on each of 20 rows, ten seconds in all. One
    // row per block is needed because ClickHouse caps the sleep allowed within a single block. The
    // sleeps return 0, so the sum is 0, the condition holds and every event still comes through.
    auto ctx = base::Context::Background();
    // Events that take ten seconds to read.
    for (const auto& sql : {"CREATE DATABASE IF NOT EXISTS " + kSlow,
                            fmt::format("CREATE OR REPLACE VIEW {}.events AS SELECT e.* FROM {}.events AS e "
                                        "WHERE (SELECT sum(s) FROM (SELECT sleepEachRow(0.5) AS s FROM numbers(20) "
                                        "SETTINGS max_block_size = 1)) = 0",
                                        kSlow, kDB)}) {
      // Keeps going after a failure, so when both statements fail error_ holds the later one.
      if (auto st = client_->Exec(ctx, sql); !st) error_ = sql + ": " + st.error().message();
    }
  }
  // Also runs when no client was opened, so each drop checks for one; deleting the null pointer is
  // harmless. The results of the drops are ignored, since cleaning up should not decide the
  // outcome.
  static void TearDownTestSuite() {
    for (const auto& db : {kDB, kSlow}) {
      if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + chsql::Quote(db));
    }
    delete client_;
    client_ = nullptr;
  }
  // Skips when there is no ClickHouse to test against, but fails when there is one and its setup
  // went wrong, so a broken setup cannot pass for a missing server.
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(error_.empty()) << error_;
  }
  // The base that tests start from: the filled database, the fixed clock and access to all
  // indexes. It returns a fresh value, so a test can change its copy without touching another's.
  static Options opts() {
    Options o;
    o.Database = std::string(kDB);
    o.Now = kNow;
    o.Indexes = {"*"};
    return o;
  }

  // Owned by the suite as a raw pointer, created in SetUpTestSuite and deleted in
  // TearDownTestSuite. Null means that the tests are skipped.
  static ch::Client* client_;
  static std::string error_;
};
ch::Client* SearchIT::client_ = nullptr;
std::string SearchIT::error_;

// Follows a plain events search through its three stages. With nothing left for the engine there
// is no fourth, residual stage.
TEST_F(SearchIT, EventsSearchWithStagesAndSpreadFields) {
  auto r = search::Run(base::Context::Background(), *client_, "index=web status=500", opts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Events);
  EXPECT_FALSE(r->Limited);
  // The 20 odd values of i, all of them web events.
  EXPECT_EQ(r->Rows.size(), 20u);
  ASSERT_EQ(r->Stages.size(), 3u);
  EXPECT_EQ(r->Stages[0].Name, "parse");
  EXPECT_EQ(r->Stages[0].Detail, "1 command");
  EXPECT_EQ(r->Stages[1].Name, "plan");
  EXPECT_EQ(r->Stages[1].Detail, "0 commands in the engine");
  EXPECT_EQ(r->Stages[2].Name, "clickhouse");
  EXPECT_EQ(r->Stages[2].Rows, 20);
  // The JSON of fields is spread into one column per path, nested ones joined by a dot, and the
  // fields column itself is gone from the answer.
  EXPECT_TRUE(exec::hasColumn(r->Columns, "status"));
  EXPECT_TRUE(exec::hasColumn(r->Columns, "user.name"));
  EXPECT_FALSE(exec::hasColumn(r->Columns, "fields"));
  // The status keeps its type: an integer, not the text 500.
  EXPECT_EQ(r->Rows[0].Get("status"), ch::Value(int64_t{500}));
  EXPECT_FALSE(r->SQL.empty());
}

// A missing index is said whatever the answer holds: a count of 0, a chart
// of empty buckets, no rows; an index with events in the range is not, also
// under a filter that finds none of them; the search's own earliest= counts.
TEST_F(SearchIT, AMissingIndexIsSaidWhateverTheAnswer) {
  // Builds the exact sentence expected for an index, so the table below needs to list only names.
  auto note = [](std::string_view name) {
    return fmt::format("The index {} does not exist or has no events in this range.", name);
  };
  // want keeps the order in which the notes are expected, since the vectors are compared whole.
  // The dns events before 03:00 are at 01:00, 01:28 and 02:56, so the window from 01:29 to 02:00
  // holds none and gives a note, while the one from 01:20 to 01:29 holds the event at 01:28 and
  // gives none. The name we'b checks that a quote in an index name gets through the SQL and back
  // into the sentence.
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"index=webb | stats count", {note("webb")}},
      {"index=webb | timechart span=1h count", {note("webb")}},
      {"index=webb", {note("webb")}},
      {"index=web OR index=webb", {note("webb")}},
      {"index IN (dns, webb) | stats count by host", {note("webb")}},
      {"index=web | stats count", {}},
      {"index=web nosuchword", {}},
      {"index=dns earliest=-1h | stats count", {note("dns")}},
      {"index=web*", {}},
      {"index=\"we'b\" | stats count", {note("we'b")}},
      {"index IN (dns, web, webb, wep) | stats count by host", {note("webb"), note("wep")}},
      {"index=dns earliest=\"01/01/2024:01:29:00\" latest=\"01/01/2024:02:00:00\" | stats count", {note("dns")}},
      {"index=dns earliest=\"01/01/2024:01:20:00\" latest=\"01/01/2024:01:29:00\" | stats count", {}},
  };
  // An index the account may not read is one with no events for it.
  Options web_only = opts();
  // dns has ten events, but an account limited to web sees none of them, so the note must name dns
  // just as it would a missing index.
  web_only.Indexes = {"web"};
  for (const auto& c : cases) {
    auto r = search::Run(base::Context::Background(), *client_, c.q, opts());
    ASSERT_TRUE(r) << c.q << ": " << r.error().message();
    // The notes are worked out from the finished result, after the search, and with the same
    // options, so that both steps look at the same range and the same readable indexes.
    auto notes = IndexNotes(base::Context::Background(), *client_, *r, opts());
    ASSERT_TRUE(notes) << c.q << ": " << notes.error().message();
    EXPECT_EQ(*notes, c.want) << c.q;
  }
  auto r = search::Run(base::Context::Background(), *client_, "index IN (dns, web) | stats count", web_only);
  ASSERT_TRUE(r) << r.error().message();
  auto notes = IndexNotes(base::Context::Background(), *client_, *r, web_only);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(*notes, std::vector<std::string>{note("dns")});
}

// A limit below the 30 web events cuts the answer and says so. A limit of 31, one more than there
// are, must return all 30 without calling the answer limited.
TEST_F(SearchIT, EventLimit) {
  Options o = opts();
  o.Limit = 5;
  auto r = search::Run(base::Context::Background(), *client_, "index=web | eval x=1", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 5u);
  EXPECT_EQ(r->LimitedBy, "events");
  // The implicit search and the eval are counted as one command each.
  EXPECT_EQ(r->Stages[0].Detail, "2 commands");
  o.Limit = 31;
  r = search::Run(base::Context::Background(), *client_, "index=web", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 30u);
  EXPECT_FALSE(r->Limited);
}

// For a plain events search the byte cap is not an error: the search returns the rows it has so
// far and marks the answer as limited by bytes. Compare the next test, where later steps need all
// the rows.
TEST_F(SearchIT, ByteCap) {
  Options o = opts();
  o.MaxBytes = 500;
  // The ID names the statement in ClickHouse and the killer is the client used to stop it, which a
  // search cut short by its own cap may need.
  o.QueryID = testutil::UniqueName("search-it-bytes-");
  o.Killer = *client_;
  auto r = search::Run(base::Context::Background(), *client_, "index=web", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->LimitedBy, "bytes");
  EXPECT_TRUE(r->Limited);
  EXPECT_LT(r->Rows.size(), 30u);
}

// Steps that need every row of the SQL (here a stats forced into the
// engine) never finish on part of them: past the row cap or the byte cap the
// search fails with a sentence that says so, rather than counting a cut.
TEST_F(SearchIT, StepsThatWouldSeePartOfTheirRowsFail) {
  // Both limits are 10, far below the rows that the stats has to read, which shows that they bound
  // the answer and not the engine's input. Forcing from command 2 leaves the first command to
  // ClickHouse and gives the stats to the engine.
  Options o = opts();
  o.Limit = 10;
  o.TableRows = 10;
  o.ForceInProcessFrom = 2;
  // Exactly at the engine's cap: 100001 rows are still counted in full. The first case below asks
  // for one more, 100002, and must fail.
  auto whole = search::Run(base::Context::Background(), *client_, "| makeresults count=100001 | stats count", o);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->Rows.size(), 1u);
  EXPECT_EQ(exec::ToNumber(whole->Rows[0].Get("count")), 100001);
  EXPECT_FALSE(whole->Limited);

  // A max_bytes of 0 leaves the row cap as the one that trips; 500 bytes is too little for the 30
  // web events. The messages are compared word for word, as they are what the user reads.
  struct Case {
    std::string query;
    int64_t max_bytes;
    std::string limit, says;
  } cases[] = {
      {"| makeresults count=100002 | stats count", 0, "rows",
       "the engine would need more than 100001 rows to finish this search, so its answer would be incomplete; "
       "narrow the time range or the index"},
      {"index=web | stats count by host", 500, "bytes",
       "the events the engine needs to finish this search are more than the 500 bytes one search may read, so "
       "its answer would be incomplete; narrow the time range or the index"},
  };
  for (const auto& c : cases) {
    o.MaxBytes = c.max_bytes;
    auto r = search::Run(base::Context::Background(), *client_, c.query, o);
    ASSERT_FALSE(r) << c.query;
    // The error must carry its type as well as its text, since callers tell a limit from other
    // failures by it.
    const auto* l = r.error().As<LimitError>();
    ASSERT_NE(l, nullptr) << r.error().message();
    EXPECT_EQ(l->Limit, c.limit);
    EXPECT_EQ(r.error().message(), c.says);
  }
}

// Limits that ClickHouse itself enforces come back as a LimitError naming which one was hit, along
// with the SQL. Setting each to 1 with overflow mode throw makes a search of 40 events fail for
// certain.
TEST_F(SearchIT, LimitsFromClickHouse) {
  struct Case {
    ch::Settings settings;
    std::string limit;
  } cases[] = {
      {{{"max_rows_to_read", "1"}, {"read_overflow_mode", "throw"}}, "scan"},
      {{{"max_result_rows", "1"}, {"result_overflow_mode", "throw"}}, "result"},
  };
  for (const auto& c : cases) {
    Options o = opts();
    o.Settings = c.settings;
    auto r = search::Run(base::Context::Background(), *client_, "index=web", o);
    ASSERT_FALSE(r) << c.limit;
    const auto* le = r.error().As<LimitError>();
    ASSERT_TRUE(le) << r.error().message();
    EXPECT_EQ(le->Limit, c.limit);
    EXPECT_FALSE(le->SQL.empty());
  }
  Options o = opts();
  // A failure that is no limit, here an unknown database, must not be reported as one: it becomes
  // a QueryError that carries the HTTP status.
  o.Database = "no_such_database";
  auto r = search::Run(base::Context::Background(), *client_, "index=web", o);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().As<QueryError>()) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("ClickHouse returned HTTP ")) << r.error().message();
}

// The context is cancelled before the search begins, so nothing has to be running. The search must
// still report itself as cancelled under its own query ID, and stopping it must leave no kill
// error.
TEST_F(SearchIT, CancelledSearchStops) {
  auto [ctx, cancel] = base::Context::Background().WithCancelCause();
  cancel(base::Error(ErrCancelled));
  Options o = opts();
  o.QueryID = testutil::UniqueName("search-it-cancelled-");
  o.Killer = *client_;
  auto r = search::Run(ctx, *client_, "index=web", o);
  ASSERT_FALSE(r);
  const auto* s = r.error().As<StoppedError>();
  ASSERT_TRUE(s) << r.error().message();
  EXPECT_EQ(r.error().message(), "search cancelled");
  EXPECT_EQ(s->QueryID, o.QueryID);
  EXPECT_FALSE(s->KillErr) << s->KillErr->message();
}

// A query that runs for seconds, stopped through the kill client.
TEST_F(SearchIT, StopKillsTheRunningQuery) {
  const std::string id = testutil::UniqueName("search-it-kill-");
  // Runs about ten seconds, one row of one second per block, on a thread of its own so that this
  // one can find it and stop it.
  std::thread slow([&] {
    (void)client_->QueryWith(base::Context::Background(),
                             "SELECT sleepEachRow(1) FROM numbers(10) SETTINGS max_block_size = 1", id, 0, {});
  });
  bool seen = false;
  // Waits until the server lists the statement. Calling stop earlier could find nothing to kill,
  // and the check on Killed below would then depend on timing.
  for (testutil::Deadline d; !seen && d.Before();) {
    std::this_thread::sleep_for(100ms);
    auto p = client_->Query(base::Context::Background(),
                            "SELECT count() FROM system.processes WHERE query_id = '" + id + "'");
    seen = p && !p->rows.empty() && p->rows[0][0] == ch::Value(int64_t{1});
  }
  ASSERT_TRUE(seen);
  auto [ctx, cancel] = base::Context::Background().WithCancelCause();
  cancel(base::Error(ErrCancelled));
  // Only the killer is set. The ID goes to stop as an argument, so this exercises stopping alone,
  // with no search around it.
  Options o;
  o.Killer = *client_;
  base::Error e = stop(ctx, o, id);
  // Returns soon only if the kill worked; otherwise it waits for the sleeps to end. The captured
  // references also require the thread to finish before the test does.
  slow.join();
  const auto* s = e.As<StoppedError>();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Killed);
  auto p = client_->Query(base::Context::Background(),
                          "SELECT count() FROM system.processes WHERE query_id = '" + id + "'");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->rows[0][0], ch::Value(int64_t{0}));
}

// A generating command has no events behind it, so its timeline is empty and not an error. A
// lookup at the start is refused with a sentence instead.
TEST_F(SearchIT, TimelineNeedsSearchTerms) {
  auto t = Timeline(base::Context::Background(), *client_, "| makeresults", opts());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->empty());
  t = Timeline(base::Context::Background(), *client_, "| inputlookup hosts", opts());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "a search must start with search terms");
}

// The settings a search over the shards sends are ones the engine knows (it
// refuses an unknown one), the shard's own prefer_localhost_replica apart,
// which the stand-in cannot serve without a listener of its shards.
TEST_F(SearchIT, TheShardsReplicaSettingsAreTaken) {
  Options o = opts();
  o.Cluster = "orvanel";
  ch::Settings s = QuerySettings(o);
  // Taking the setting out also proves it was there, as erase returns the number of entries
  // removed.
  ASSERT_EQ(s.erase("prefer_localhost_replica"), 1u);
  ASSERT_TRUE(s.contains("fallback_to_stale_replicas_for_distributed_queries"));
  auto r = client_->QueryWith(base::Context::Background(), "SELECT 1", "", 0, s);
  ASSERT_TRUE(r) << r.error().message();
  // And the engine names its refusal of a shard with only stale replicas as
  // the runner reads it.
  auto name = client_->Query(base::Context::Background(), "SELECT errorCodeToName(369)");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(name->rows.at(0).at(0).String(), "ALL_REPLICAS_ARE_STALE");
}

}  // namespace
}  // namespace orvanel::search

namespace orvanel::search {
namespace {

// The 30 web events fall on three hosts. A cap of 2 therefore cuts the table and marks it limited
// by rows, while a cap of 3 fits exactly and must not count as a cut.
TEST_F(SearchIT, TableRowsAndTimelineWithTheirQueryIDs) {
  Options o = opts();
  o.TableRows = 2;
  o.QueryID = testutil::UniqueName("q42_");
  auto r = search::Run(base::Context::Background(), *client_, "index=web | stats count by host", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Events);
  EXPECT_EQ(r->Rows.size(), 2u);
  EXPECT_EQ(r->LimitedBy, "rows");
  EXPECT_EQ(r->Stages[2].Rows, 3) << "ClickHouse's count comes before the cut";
  o.TableRows = 3;
  r = search::Run(base::Context::Background(), *client_, "index=web | stats count by host", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Limited);

  o.TableRows = 0;
  // The timeline counts the events behind the search and not the rows of its stats, so its buckets
  // add up to 30 although the table has 3 rows.
  auto t = Timeline(base::Context::Background(), *client_, "index=web | stats count by host", o);
  ASSERT_TRUE(t) << t.error().message();
  int64_t total = 0;
  for (const auto& b : *t) total += b.Count;
  EXPECT_EQ(total, 30);
  EXPECT_FALSE(t->empty());
  EXPECT_NE((*t)[0].Time, base::kZeroTime);

  // ClickHouse writes its query log in the background, so without this flush the statements just
  // run might not be in it yet.
  ASSERT_TRUE(client_->Exec(base::Context::Background(), "SYSTEM FLUSH LOGS"));
  // DISTINCT is needed because both searches above used the same ID and one statement can leave
  // several log entries. The pattern catches every ID derived from the search's own, so an
  // unexpected extra statement would fail the comparison too.
  auto ids = client_->Query(base::Context::Background(),
                            "SELECT DISTINCT query_id FROM system.query_log WHERE query_id = '" + o.QueryID +
                                "' OR query_id LIKE '" + o.QueryID + "-%' ORDER BY query_id");
  ASSERT_TRUE(ids) << ids.error().message();
  std::vector<std::string> got;
  for (const auto& row : ids->rows) got.emplace_back(row[0].text());
  EXPECT_EQ(got, (std::vector<std::string>{o.QueryID, o.QueryID + "-timeline"}));
}

// All time runs from the first matching event to the last, not from 1970.
TEST_F(SearchIT, AllTimeTimelineSpansTheEvents) {
  Options o = opts();
  // An earliest of 0 is how these tests ask for all time.
  o.Earliest = "0";
  auto t = Timeline(base::Context::Background(), *client_, "index=web", o);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_FALSE(t->empty());
  int64_t total = 0;
  for (const auto& b : *t) total += b.Count;
  EXPECT_EQ(total, 30);
  const base::Time day = absl::FromUnixSeconds(1704067200);  // 2024-01-01T00:00:00Z
  // The web events run from 01:07 to 07:33, so the first bucket may not start before that day and
  // the last must start before 08:00.
  EXPECT_GE(t->front().Time, day);
  EXPECT_LT(t->back().Time, day + absl::Hours(8));
  EXPECT_GT(t->size(), 1u) << "the events fall in more than one bucket";
  // With no matching event there is no first or last time to span, and the answer is an empty
  // timeline, not an error.
  auto none = Timeline(base::Context::Background(), *client_, "index=nosuch", o);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// An "All time" timechart (a dashboard's panel) charts the events' own span.
TEST_F(SearchIT, AllTimeTimechartSpansTheEvents) {
  Options o = opts();
  o.Earliest = "0";
  // No span is given, so the bucket width has to come from the range, which is what makes the
  // events' own span matter here.
  auto r = search::Run(base::Context::Background(), *client_, "index=web | timechart count", o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GT(r->Rows.size(), 1u) << "the events fall in more than one bucket";
  EXPECT_LE(r->Rows.size(), 101u);
  const base::Time day = absl::FromUnixSeconds(1704067200);  // 2024-01-01T00:00:00Z
  int64_t total = 0;
  for (const auto& row : r->Rows) {
    ASSERT_TRUE(row.Get("_time").is_time());
    EXPECT_GE(row.Get("_time").time(), day);
    EXPECT_LT(row.Get("_time").time(), day + absl::Hours(8));
    // A bucket whose count is not an integer adds nothing, so the sum depends only on buckets that
    // counted events.
    total += row.Get("count").is_int() ? row.Get("count").integer() : 0;
  }
  EXPECT_EQ(total, 30);
}

// Splitting by host makes a column of each host found in the data, so ClickHouse does the grouping
// and the engine turns the rows into columns. That is the one residual command, and it adds the
// fourth stage.
TEST_F(SearchIT, TimechartPivotsInTheEngine) {
  auto r = search::Run(base::Context::Background(), *client_, "index=web | timechart span=1h count by host", opts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Events);
  ASSERT_EQ(r->Residual.size(), 1u);
  ASSERT_EQ(r->Stages.size(), 4u);
  EXPECT_EQ(r->Stages[1].Detail, "1 command in the engine");
  EXPECT_EQ(r->Stages[3].Name, "residual");
  EXPECT_TRUE(exec::hasColumn(r->Columns, "web-01")) << r->Columns.size();
}

}  // namespace
}  // namespace orvanel::search

namespace orvanel::search {
namespace {

// Counts the statements the server currently runs under this ID. A failed query gives -1, which is
// neither 0 nor 1, so a caller checking for either cannot take an error for an answer.
int64_t running(const ch::Client& c, const std::string& id) {
  auto p = c.Query(base::Context::Background(),
                   "SELECT count() FROM system.processes WHERE query_id = " + chsql::Literal(id));
  return p && !p->rows.empty() ? p->rows[0][0].integer() : -1;
}

TEST_F(SearchIT, SlowSearchCancelledOrTimedOut) {
  Options o = opts();
  o.Database = kSlow;
  o.QueryID = testutil::UniqueName("search-it-slow-");
  o.Killer = *client_;
  auto [ctx, cancel] = base::Context::Background().WithCancelCause();
  // Cancels only once the server shows the statement, so the test covers stopping a query in
  // flight and not one that never began. It gives up waiting at the deadline and cancels anyway,
  // so the search cannot hang. It reads o.QueryID by reference, which is why it is joined before
  // the ID is changed below.
  std::thread canceller([&] {
    for (testutil::Deadline d; running(*client_, o.QueryID) != 1 && d.Before();) std::this_thread::sleep_for(20ms);
    cancel(base::Error(ErrCancelled));
  });
  auto start = std::chrono::steady_clock::now();
  auto r = search::Run(ctx, *client_, "index=web", o);
  canceller.join();
  ASSERT_FALSE(r);
  // Reading the view takes ten seconds, so returning within eight shows that the cancel ended the
  // search and that it did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(r.error().message(), "search cancelled");
  const auto* s = r.error().As<StoppedError>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Reason, "cancelled");
  EXPECT_TRUE(s->Killed);
  EXPECT_EQ(running(*client_, o.QueryID), 0);

  // A new ID keeps this run apart from the cancelled one. The timeout of 300 milliseconds is far
  // shorter than the view's ten seconds.
  o.QueryID = testutil::UniqueName("search-it-deadline-");
  r = search::Run(base::Context::Background().WithTimeout(300ms), *client_, "index=web", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "search timed out");
  EXPECT_EQ(r.error().As<StoppedError>()->QueryID, o.QueryID);
}

// A search of heavy work that times out returns only once ClickHouse shows
// its statement gone, so the caller's slot is free for real when it returns.
TEST_F(SearchIT, ATimedOutSearchReturnsWhenItsStatementIsGone) {
  Options o = opts();
  o.QueryID = testutil::UniqueName("search-it-heavy-");
  o.Killer = *client_;
  bool lingered = false;
  // Linger is the hook for a statement that outlives its search. It only records that it was
  // called; here the statement must be gone by the time the search returns, so it must stay
  // unused.
  o.Linger = [&](std::function<bool()>) { lingered = true; };
  auto r = search::Run(base::Context::Background().WithTimeout(1s), *client_,
                       "| makeresults count=400000000 | eval x=md5(tostring(random())) | stats dc(x)", o);
  ASSERT_FALSE(r);
  const auto* s = r.error().As<StoppedError>();
  ASSERT_TRUE(s) << r.error().message();
  EXPECT_EQ(s->Reason, "timeout");
  EXPECT_TRUE(s->Killed);
  EXPECT_FALSE(s->StillRunning);
  EXPECT_FALSE(lingered);
  EXPECT_EQ(running(*client_, o.QueryID), 0) << "the statement outlived its search";
}

}  // namespace
}  // namespace orvanel::search

namespace orvanel::search {
namespace {

// Commands that generate their rows give a table and not events. With summarize=false the
// eventcount has one row per index, here dns and web.
TEST_F(SearchIT, MakeresultsAndEventcount) {
  auto r = search::Run(base::Context::Background(), *client_, "| makeresults count=3", opts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 3u);
  EXPECT_FALSE(r->Events);
  r = search::Run(base::Context::Background(), *client_, "| eventcount summarize=false index=*", opts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"count", "index"}));
  EXPECT_EQ(r->Rows.size(), 2u);
}

}  // namespace
}  // namespace orvanel::search

namespace orvanel::search {
namespace {

// A 60-assignment eval chain: the SQL stops at the nesting budget and the
// engine finishes it, with the rows of the same chain run all in process,
// and nothing of it is left running in ClickHouse.
TEST_F(SearchIT, DeepEvalChainWithinTheBudget) {
  std::string q = "index=web | eval x0 = status + 0";
  // Each assignment needs the one before it, so written as one expression the SQL would nest 60
  // deep. x0 equals status and every step adds 1, so x59 is status + 59: 559 for an event with
  // status 500.
  for (int i = 1; i < 60; i++) q += fmt::format(", x{} = x{} + 1", i, i - 1);
  q += " | table host status x59";
  Options o = opts();
  o.QueryID = testutil::UniqueName("search-it-deep-");
  o.Timeout = 60s;
  auto start = std::chrono::steady_clock::now();
  auto r = search::Run(base::Context::Background(), *client_, q, o);
  ASSERT_TRUE(r) << r.error().message();
  // Much tighter than the 60 seconds the search is allowed, so a plan that ClickHouse only gets
  // through slowly fails here and does not just pass late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(running(*client_, o.QueryID), 0);
  Options engine = opts();
  // Leaves only the first command to ClickHouse and runs the evals in the engine. That result is
  // the reference for the split plan.
  engine.ForceInProcessFrom = 2;
  auto want = search::Run(base::Context::Background(), *client_, q, engine);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(r->Rows.size(), 30u);
  ASSERT_EQ(want->Rows.size(), 30u);
  EXPECT_EQ(r->Columns, want->Columns);
  // Compares row by row, so the two plans must agree on the order of the events as well as on the
  // values.
  for (size_t i = 0; i < r->Rows.size(); i++) {
    for (const char* c : {"host", "status", "x59"}) {
      EXPECT_EQ(r->Rows[i].Get(c), want->Rows[i].Get(c)) << i << " " << c;
    }
  }
  EXPECT_FALSE(r->Residual.empty());  // the engine ran the chain's end
}

// A subsearch of 10,000 distinct hosts becomes an OR that ClickHouse runs
// only with its text and AST sizes raised for the statement.
TEST_F(SearchIT, TenThousandRowSubsearch) {
  // Uses a database of its own, since 20005 more events in the shared one would upset the counts
  // of the other tests.
  const std::string db = testutil::UniqueName("search_sub_it_");
  auto ctx = base::Context::Background();
  std::vector<std::string> setup = {fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(db))};
  for (auto& s : schema::Statements(db)) setup.push_back(s);
  // Numbers below 10000 go to index b as host-0 to host-9999. Numbers 10000 to 19999 go to index a
  // with the same hosts. The last five go to index a as host-10000 to host-10004, which b does not
  // have. The doubled braces are how fmt writes a plain pair.
  setup.push_back(fmt::format(
      "INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, "
      "`fields`) SELECT toDateTime64('2024-01-01 10:00:00', 3, 'UTC'), now64(3), if(number < 10000, 'b', 'a'), "
      "concat('host-', toString(number % 10000 + if(number >= 20000, 10000, 0))), 's', 'st', "
      "concat('event ', toString(number)), CAST('{{}}', 'JSON') FROM numbers(20005)",
      chsql::Quote(db)));
  for (const auto& sql : setup) ASSERT_TRUE(client_->Exec(ctx, sql)) << sql;
  Options o = opts();
  o.Database = db;
  auto r = search::Run(ctx, *client_, "index=a [search index=b | fields host] | stats count", o);
  // Shows only the start of the message, which keeps a failure readable.
  ASSERT_TRUE(r) << r.error().message().substr(0, 300);
  ASSERT_EQ(r->Rows.size(), 1u);
  // Index a holds 10005 events, so a count of 10000 shows that the subsearch filtered out the five
  // hosts missing from b and that none of its 10000 terms was dropped.
  EXPECT_EQ(r->Rows[0].Get("count"), ch::Value(int64_t{10000}));
  (void)client_->Exec(ctx, fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(db)));
}


// An account whose profile holds the given settings as constraints it cannot
// change, as the search account's profile does.
ch::Client constAccount(ch::Client& admin, const std::string& name, const std::vector<std::string>& settings) {
  auto ctx = base::Context::Background();
  std::string list;
  // Two settings become "a = 1 CONST, b = 2 CONST": each one is marked, not just the last.
  for (const auto& s : settings) list += (list.empty() ? "" : ", ") + s + " CONST";
  for (const auto& sql : {fmt::format("CREATE SETTINGS PROFILE {} SETTINGS {}", name, list),
                          fmt::format("CREATE USER {} IDENTIFIED WITH plaintext_password BY 'pw' SETTINGS PROFILE '{}'",
                                      name, name),
                          fmt::format("GRANT SELECT ON *.* TO {}", name)}) {
    EXPECT_TRUE(admin.Exec(ctx, sql)) << sql;
  }
  return admin.As(name, "pw");
}

// The limits come from the account's profile and not from the search's settings, and each must
// still turn into its own LimitError and sentence. Five rows are fewer than the 40 events, one
// second is less than the slow view's ten, and 1000 bytes are too few for the distinct count. In
// the last case the limit of 100000 rows is never reached; sending another value for it is what
// gets refused.
TEST_F(SearchIT, LimitsOfAConstProfile) {
  auto def = ch::Client::Open(Env("ORVANEL_TEST_CLICKHOUSE"), "default");
  ASSERT_TRUE(def) << def.error().message();
  struct Case {
    std::string account;  // the prefix of its name
    std::vector<std::string> profile;
    std::string database, query;
    ch::Settings sent;
    std::string limit, message;
  } cases[] = {
      {"search_it_scan_",
       {"max_rows_to_read = 5", "read_overflow_mode = 'throw'"}, std::string(kDB), "index=web", {},
       "scan", "the search would read more data than one search may; narrow the time range or the index"},
      {"search_it_time_",
       {"max_execution_time = 1", "timeout_overflow_mode = 'throw'"}, kSlow, "index=web", {},
       "time", "the search ran past its time limit"},
      {"search_it_memory_",
       {"max_memory_usage = 1000"}, std::string(kDB), "index=web | stats dc(_raw) by host", {},
       "memory", "the search needed more memory than one search may use"},
      {"search_it_setting_",
       {"max_rows_to_read = 100000"}, std::string(kDB), "index=web",
       {{"max_rows_to_read", "0"}}, "setting", "the search tried to change a limit that searches cannot change"},
  };
  for (const auto& c : cases) {
    // Declared before the account's client, so it is destroyed after it, at the end of each round.
    const testutil::TestUser user(c.account);  // with its profile
    SCOPED_TRACE(user.name());
    ch::Client account = constAccount(*def, user.name(), c.profile);
    Options o = opts();
    o.Database = c.database;
    o.Settings = c.sent;
    auto r = search::Run(base::Context::Background(), account, c.query, o);
    ASSERT_FALSE(r);
    const auto* le = r.error().As<LimitError>();
    ASSERT_TRUE(le) << r.error().message();
    EXPECT_EQ(le->Limit, c.limit);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_NE(le->SQL.find("SELECT"), std::string::npos);
  }
}

// A wildcard such as us* can be resolved only by knowing which paths the events hold, so the
// search sends an extra statement to look them up. That statement runs under the search's ID with
// a suffix, which ties it to its search.
TEST_F(SearchIT, PathProbesRunUnderTheirIDs) {
  Options o = opts();
  o.QueryID = testutil::UniqueName("q43_");
  auto r = search::Run(base::Context::Background(), *client_, "index=web | fields host, us* | head 1", o);
  ASSERT_TRUE(r) << r.error().message();
  // The log is written in the background, so it is flushed before it is read.
  ASSERT_TRUE(client_->Exec(base::Context::Background(), "SYSTEM FLUSH LOGS"));
  auto ids = client_->Query(base::Context::Background(),
                            "SELECT DISTINCT query_id FROM system.query_log WHERE query_id = '" + o.QueryID +
                                "' OR query_id LIKE '" + o.QueryID + "-%' ORDER BY query_id");
  ASSERT_TRUE(ids) << ids.error().message();
  std::vector<std::string> got;
  for (const auto& row : ids->rows) got.emplace_back(row[0].text());
  EXPECT_EQ(got, (std::vector<std::string>{o.QueryID, o.QueryID + "-paths1"}));
  ASSERT_FALSE(r->Rows.empty());
  // us* matches the nested path user.name, so the probe's answer reached the final columns.
  EXPECT_NE(r->Rows[0].Find("user.name"), nullptr);
}


// A summary table made from its compiled shape and filled with its own
// fill SQL, as the summary manager would.
plan::SummaryDef madeSummary(ch::Client& c, const std::string& name, const std::string& query, const std::string& span) {
  plan::Options po;
  po.Database = std::string(kDB);
  po.Now = kNow;
  auto shape = plan::compileSummary(query, span, [](std::string_view q) { return spl::Parse(q); }, po);
  EXPECT_TRUE(shape) << query << ": " << (shape ? "" : shape.error().message());
  plan::SummaryDef d;
  if (!shape) return d;
  d.ID = "id-" + name;
  d.Name = name;
  d.Query = query;
  d.Span = span;
  d.Table = chsql::Quote(std::string(kDB)) + "." + chsql::Quote("summary_" + name);
  d.Template = shape->Template;
  d.States = shape->States;
  // Open at the end: the summary claims to cover everything from the start of that day, which
  // takes in all the events, so a search over them can be answered from it.
  d.Covered = {chsql::TimeRange{absl::FromUnixSeconds(1704067200), std::nullopt}};  // 2024-01-01 on
  auto ctx = base::Context::Background();
  // Starts from nothing, as filling a table that already had rows would count the events twice.
  EXPECT_TRUE(c.Exec(ctx, "DROP TABLE IF EXISTS " + d.Table));
  // EMPTY AS takes the columns and types from the template's SELECT without running it for rows.
  // The table engine merges the aggregate states of rows with equal keys, so the sorting key has
  // to be the summary's own keys.
  auto made = c.Exec(ctx, "CREATE TABLE " + d.Table + " ENGINE = AggregatingMergeTree ORDER BY " +
                              chsql::SummaryOrderBy(shape->Keys) + " EMPTY AS " + shape->Template);
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  auto filled = c.Exec(ctx, "INSERT INTO " + d.Table + " " + shape->Template);
  EXPECT_TRUE(filled) << (filled ? "" : filled.error().message());
  return d;
}

// Makes two results comparable whatever the order of their rows: each row becomes a line such as
// "host=web-00 count=10 " and the lines are sorted. Column names and their order still count.
std::vector<std::string> rowTexts(const Result& r) {
  std::vector<std::string> out;
  for (const auto& row : r.Rows) {
    std::string line;
    for (const auto& c : r.Columns) line += c + "=" + exec::Format(row.Get(c)) + " ";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SearchIT, SummariesAnswerSearches) {
  Options o = opts();
  o.Summaries = {madeSummary(*client_, "hosts", "index=web | stats count by host", "1h"),
                 madeSummary(*client_, "hourly", "index=web | timechart span=1h count", "1h")};
  auto ctx = base::Context::Background();
  // The search does not mention a summary; it is answered from hosts because its query matches.
  // The same search without summaries then reads the events, and the two must agree.
  auto read = search::Run(ctx, *client_, "index=web | stats count by host", o);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->Summary);
  EXPECT_EQ(read->Summary->Name, "hosts");
  Options plain = opts();
  auto events = search::Run(ctx, *client_, "index=web | stats count by host", plain);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_FALSE(events->Summary);
  EXPECT_EQ(rowTexts(*read), rowTexts(*events));
  EXPECT_EQ(read->Rows.size(), 3u);

  // Names its summary outright, which is what Explicit records, and asks for 2h buckets from a
  // table kept by the hour, so the stored states must be merged in pairs. The result has to equal
  // a timechart with a 2h span over the events.
  auto rolled = search::Run(ctx, *client_, "| from summary=hourly span=2h", o);
  ASSERT_TRUE(rolled) << rolled.error().message();
  ASSERT_TRUE(rolled->Summary);
  EXPECT_TRUE(rolled->Summary->Explicit);
  auto direct = search::Run(ctx, *client_, "index=web | timechart span=2h count", plain);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(rowTexts(*rolled), rowTexts(*direct));
  int64_t total = 0;
  // A count that is no number adds 0. The sum of 30 shows that no web event was lost or counted
  // twice on the way through the summary.
  for (const auto& row : rolled->Rows) total += exec::ToNumber(row.Get("count")).value_or(0);
  EXPECT_EQ(total, 30);
}

}  // namespace
}  // namespace orvanel::search
