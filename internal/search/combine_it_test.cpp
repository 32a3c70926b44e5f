// Table-fed commands on the ClickHouse stand-in: subsearches and datasets run
// as searches of their own, and lookups come from CSV files in the test's
// folder, each with its ClickHouse copy lookup_<name>.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/chsql/builder.h"
#include "internal/ingest/searchdef.h"
#include "internal/ingest/searchtime.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/search/standin_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search {
namespace {

// A name of its own for each run, since the suite creates this database and drops it at the end.
const std::string kDB = testutil::UniqueName("combine_it_");
const base::Time kNow = absl::FromUnixSeconds(1704110400);  // 2024-01-01T12:00:00Z

// The events are loaded once and shared by the tests, which only read them. client_ and error_
// carry the outcome of the suite's setup to SetUp, which decides whether a test skips, fails or
// runs.
class CombineIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Index a: hosts h1 to h4, two events each; index b: h1 and h2 with an
    // owner; index c: h1, h2 and 9,998 other hosts.
    std::vector<std::string> rows;
    // fields is the inside of a JSON object, without its braces. _raw becomes the index and the
    // host, such as "a h1", which lets the union cases tell by text where a row came from.
    auto event = [&](std::string_view index, std::string_view host, int minute, std::string_view fields) {
      rows.push_back(fmt::format(
          R"({{"_time":"2024-01-01 10:{:02}:00.000","_indextime":"2024-01-01 11:00:00.000","index":"{}",)"
          R"("host":"{}","source":"s","sourcetype":"st","_raw":"{} {}","fields":{{{}}}}})",
          minute, index, host, index, host, fields));
    };
    // i % 4 + 1 gives h1 for i = 0 and 4, so the two events of h1 are at 10:00 and 10:04.
    for (int i = 0; i < 8; i++) event("a", fmt::format("h{}", i % 4 + 1), i, "");
    event("b", "h1", 20, R"("owner":"ann")");
    event("b", "h2", 21, R"("owner":"bob")");
    // Index d holds two events whose texts both say took=5 but whose sourcetypes differ, kv and
    // plain. The sourcetype rules are tested on this pair.
    rows.push_back(R"({"_time":"2024-01-01 10:50:00.000","_indextime":"2024-01-01 11:00:00.000","index":"d",)"
                   R"("host":"h1","source":"s","sourcetype":"kv","_raw":"user=ann took=5","fields":{}})");
    rows.push_back(R"({"_time":"2024-01-01 10:51:00.000","_indextime":"2024-01-01 11:00:00.000","index":"d",)"
                   R"("host":"h1","source":"s","sourcetype":"plain","_raw":"user=bob took=5","fields":{}})");
    event("c", "h1", 30, "");
    event("c", "h2", 30, "");
    client_ = OpenEventsDatabase(kDB, rows, error_);
    if (!client_ || !error_.empty()) return;
    // The server makes these rows itself from numbers(9998). With h1 and h2 above, index c then
    // has 10,000 distinct hosts.
    auto st = client_->Exec(base::Context::Background(),
                            fmt::format("INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                                        "`sourcetype`, `_raw`, `fields`) SELECT toDateTime64('2024-01-01 10:40:00', "
                                        "3, 'UTC'), now64(3), 'c', concat('other-', toString(number)), 's', 'st', "
                                        "'c', CAST('{{}}', 'JSON') FROM numbers(9998)",
                                        chsql::Quote(kDB)));
    if (!st) error_ = st.error().message();
  }
  static void TearDownTestSuite() {
    // Runs after a failed setup too, as long as there is a client, so a half-filled database is
    // dropped as well. The result is ignored because no test is left to report it.
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + chsql::Quote(kDB));
    delete client_;
    client_ = nullptr;
  }
  void SetUp() override {
    // No client means the test server is not configured, which skips the test. A client with an
    // error means the setup broke, which fails it.
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(error_.empty()) << error_;
  }
  // The clock is fixed at noon of the events' day, so the answers do not depend on when the test
  // runs.
  Options opts() {
    Options o;
    o.Database = std::string(kDB);
    o.Now = kNow;
    o.Indexes = {"*"};
    return o;
  }
  base::Result<Result> run(std::string_view q, Options o) {
    return search::Run(base::Context::Background(), *client_, q, std::move(o));
  }
  base::Result<Result> run(std::string_view q) { return run(q, opts()); }

  // The column's texts in row order.
  static std::vector<std::string> column(const Result& r, std::string_view name) {
    std::vector<std::string> out;
    // An absent cell comes out as empty text, which the expected columns below write as "".
    for (const auto& row : r.Rows) out.push_back(exec::Format(row.Get(name)));
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    // For answers whose row order the test does not hold to.
    std::sort(v.begin(), v.end());
    return v;
  }

  // Static because the suite's setup fills them before any test object exists.
  static ch::Client* client_;
  static std::string error_;
};
ch::Client* CombineIT::client_ = nullptr;
std::string CombineIT::error_;

TEST_F(CombineIT, SubsearchInSearchTerms) {
  Options o = opts();
  // A query ID of its own lets the server's log be searched for just this run's statements.
  o.QueryID = testutil::UniqueName("q24_");
  auto r = run("index=a [search index=b | fields host]", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(column(*r, "host")), (std::vector<std::string>{"h1", "h1", "h2", "h2"}));

  // A subsearch without rows must match no event. Were its condition dropped instead, all eight
  // events of index a would come back.
  r = run("index=a [search index=b host=nobody | fields host]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Rows.empty());

  // ClickHouse writes its query log with a delay, so it is flushed before it is read.
  ASSERT_TRUE(client_->Exec(base::Context::Background(), "SYSTEM FLUSH LOGS"));
  auto ids = client_->Query(base::Context::Background(),
                            "SELECT DISTINCT query_id FROM system.query_log WHERE query_id = '" + o.QueryID +
                                "' OR query_id LIKE '" + o.QueryID + "-%' ORDER BY query_id");
  ASSERT_TRUE(ids) << ids.error().message();
  std::vector<std::string> got;
  for (const auto& row : ids->rows) got.emplace_back(row[0].text());
  // Exactly two statements: the search under the given ID and its one subsearch under the same ID
  // with -sub1.
  EXPECT_EQ(got, (std::vector<std::string>{o.QueryID, o.QueryID + "-sub1"}));
}

// The where runs in the engine after append, over an OR of 10,000 hosts.
TEST_F(CombineIT, WhereAfterAnInProcessCommandWithALargeSubsearch) {
  // The append makes ten rows: eight of index a and two of index b. Index c knows h1 and h2 but
  // not h3 or h4, so three rows of each known host remain.
  auto r = run("index=a | append [search index=b | fields host] | where [search index=c | fields host]");
  ASSERT_TRUE(r) << r.error().message().substr(0, 300);
  // Some steps must have been left to the engine, or the test would not cover the large condition
  // there.
  EXPECT_FALSE(r->Residual.empty());
  EXPECT_EQ(sorted(column(*r, "host")), (std::vector<std::string>{"h1", "h1", "h1", "h2", "h2", "h2"}));
}

TEST_F(CombineIT, CommandsFedByTables) {
  // The wanted values follow from the fixture. The inner join drops h3 and h4, and the left join
  // keeps their four events without an owner. appendcols puts its single row beside the first of
  // four, leaving three cells empty. appendpipe adds one row with the total, 4 * 2 = 8. The
  // leading union is ordered newest first: 10:21, 10:20, 10:04, 10:00.
  struct Case {
    std::string q, column;
    std::vector<std::string> want;  // sorted unless ordered
    bool ordered = false;
  } cases[] = {
      {"index=a | join host [search index=b | fields host owner]", "owner", {"ann", "ann", "bob", "bob"}},
      {"index=a | join type=left host [search index=b | fields host owner] | where isnull(owner) | stats count",
       "count", {"4"}},
      {"index=a host=h3 | append [search index=b | fields host]", "host", {"h1", "h2", "h3", "h3"}},
      {"index=a | stats count by host | appendcols [search index=b | stats count as b]", "b", {"", "", "", "2"}},
      {"index=a | stats count by host | appendpipe [stats sum(count) as count]", "count", {"2", "2", "2", "2", "8"}},
      {"| union [search index=a host=h1] [search index=b]", "_raw",
       {"b h2", "b h1", "a h1", "a h1"}, true},
      {"index=a host=h1 | union [search index=b]", "_raw", {"a h1", "a h1", "b h1", "b h2"}},
      {"| multisearch [search index=a host=h4] [search index=b host=h2] | stats count", "count", {"3"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.q);
    ASSERT_TRUE(r) << c.q << ": " << r.error().message();
    auto got = column(*r, c.column);
    EXPECT_EQ(c.ordered ? got : sorted(got), c.want) << c.q;
  }
}

TEST_F(CombineIT, LookupsFromCSV) {
  testutil::TempDir dir("combine-lookups");
  {
    // The host h* is plain text in the file. It acts as a pattern only once a definition says so,
    // further down.
    std::ofstream(dir / "owners.csv") << "host,owner,team\nh1,ann,red\nh2,bob,blue\nh*,anyone,grey\n";
  }
  auto csv = std::make_shared<CSVLookups>(dir.path(), client_, std::string(kDB));
  Options o = opts();
  o.Lookups = csv;

  // Two hosts come from the events and three from the file, the literal h* among them.
  auto r = run("index=b | fields host | inputlookup append=true owners", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(column(*r, "host")), (std::vector<std::string>{"h*", "h1", "h1", "h2", "h2"}));

  const std::string q = "index=a | lookup owners host OUTPUT owner | stats count by host owner";
  auto exact = run(q, o);
  ASSERT_TRUE(exact) << exact.error().message();
  // h3 and h4 equal no key, so they have no owner and the stats by owner leaves them out.
  EXPECT_EQ(sorted(column(*exact, "owner")), (std::vector<std::string>{"ann", "bob"}));
  // The ClickHouse copy is joined in the SQL.
  EXPECT_NE(exact->SQL.find("lookup_owners"), std::string::npos) << exact->SQL;
  for (const auto& s : exact->Residual) EXPECT_FALSE(s.starts_with("lookup")) << s;

  // A wildcard definition runs in the engine; exact keys match as before and
  // the pattern row fills the rest.
  csv->defs["owners"].Match["host"] = "WILDCARD";
  // The options share the csv object, so the definition changed above reaches this run without new
  // options.
  auto wild = run(q, o);
  ASSERT_TRUE(wild) << wild.error().message();
  bool in_engine = false;
  for (const auto& s : wild->Residual) in_engine = in_engine || s.starts_with("lookup");
  EXPECT_TRUE(in_engine) << fmt::format("{}", fmt::join(wild->Residual, " | "));
  // h1 and h2 also fit the pattern h*, yet keep ann and bob. h3 and h4 now get anyone.
  EXPECT_EQ(sorted(column(*wild, "owner")), (std::vector<std::string>{"ann", "anyone", "anyone", "bob"}));

  // An unknown lookup is an error that names it, not an answer with empty outputs.
  auto missing = run("index=a | lookup nothing host", o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no lookup named nothing"), std::string::npos)
      << missing.error().message();
}

TEST_F(CombineIT, SelfjoinOfOneKeyStopsAtTheRowCap) {
  // All 20,000 rows have the same key, so joining each with each would give 400 million rows. The
  // command must refuse at its cap rather than build them or cut the answer short.
  auto r = run("| makeresults count=20000 | eval k=1 | selfjoin max=0 k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("selfjoin would give more than 100001 rows"), std::string::npos)
      << r.error().message();
}


// An extraction of the kv sourcetype: the plain event's text says the same,
// but only the kv event gets the field, and the condition on it is tested
// after the extraction.
TEST_F(CombineIT, GuardedRulesChangeOnlyTheirSourcetype) {
  Options o = opts();
  ingest::SearchTime rules;
  rules.Extract = {"took=(?<took>\\d+)"};
  // slow reads took, so the extraction has to come first: took is 5, 5 > 4 holds, and the value is
  // yes.
  rules.Calculated = {{"slow", "if(took > 4, \"yes\", \"no\")"}};
  o.SearchTime = {ingest::SearchTimeDefOf("kv", rules)};
  auto r = run("index=d took=5", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r, "_raw"), (std::vector<std::string>{"user=ann took=5"}));
  // The rule's SQL names its sourcetype, which is what keeps it off the plain event.
  EXPECT_NE(r->SQL.find("'kv'"), std::string::npos) << r->SQL;

  // By time the kv event (10:50) comes before the plain one (10:51), so the second cell of each
  // column below is the plain event's and stays empty.
  r = run("index=d | sort _time | table _raw took slow", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r, "took"), (std::vector<std::string>{"5", ""}));
  EXPECT_EQ(column(*r, "slow"), (std::vector<std::string>{"yes", ""}));

  // The same rules in the engine, after a command SQL does not carry.
  r = run("index=d | append [search index=b | fields host] | search took=5", o);
  // Neither the plain event nor the rows appended from index b have took, so one row is left, as
  // in the SQL run.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r, "_raw"), (std::vector<std::string>{"user=ann took=5"}));
}

}  // namespace
}  // namespace orvanel::search
