/*
 * Checks the search benchmark at two levels: its helpers and report text on hand-made values, then
 * whole runs against a ClickHouse server, which are skipped when testutil::StandIn gives none. In
 * the whole runs SqlRunner takes the engine's place and turns each search text straight into SQL.
 * Each run works in a test database of its own, loads development data, calls Search and then
 * compares the report, and in one test the table itself, with what was planted.
 */
#include "internal/bench/search.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/devdata/activity.h"
#include "internal/schema/events.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::bench {
namespace {

TEST(SearchBench, Helpers) {
  // Sorted, the four times are 10, 20, 30, 40 and place 4/2 is 30: an even count gives the upper
  // of the two middle values, not their average.
  EXPECT_EQ(median({10, 30, 20, 40}), 30);
  EXPECT_EQ(median({10, 30, 20}), 20);
  EXPECT_EQ(faster({.Ms = 900}, {.Ms = 300}), "3.0x");
  EXPECT_EQ(faster({.Ms = 900}, {.Error = "x"}), "-");
  // A time of 0 gives a dash like a failed run does, as there is no ratio to divide out.
  EXPECT_EQ(faster({.Ms = 900}, {.Ms = 0}), "-");
  // Without the C++ escapes the result reads 'a\'b\\c': quote and backslash each gain a backslash.
  // SqlRunner builds its conditions with the same function.
  EXPECT_EQ(lit("a'b\\c"), "'a\\'b\\\\c'");
  EXPECT_TRUE(isWord("error"));
  EXPECT_FALSE(isWord("time-out"));
  EXPECT_FALSE(isWord("café"));
  EXPECT_FALSE(isWord(""));
  EXPECT_EQ(runCell({.Ms = 12, .Rows = 1, .ReadRows = 300000, .ReadBytes = 2048, .Granules = 3}, 40),
            "12 ms, 1 row; read 300,000 rows, 2.0 KiB, 3 of 40 granules");
  // With no granule total for the table, the granule part is left out of the text.
  EXPECT_EQ(runCell({.Ms = 12, .Rows = 2}, 0), "12 ms, 2 rows; read 0 rows, 0 B");
  EXPECT_EQ(runCell({.Error = "boom"}, 40), "failed: boom");
}

TEST(SearchBench, TheText) {
  SearchReport r;
  r.Rows = 1234567;
  r.Days = 1;
  // One day, one needle and one row together cover the singular forms of the sentence.
  r.From = r.To = absl::FromCivil(absl::CivilDay(2026, 11, 1), absl::UTCTimeZone());
  r.Bytes = 1536;
  r.Granules = 151;
  r.Planted = 1;
  r.PlantedIndex = "web";
  r.Cleaned = true;
  r.Results = {{"index=* bqz1", "a word", "hasToken(lower(_raw), ...)", {.Ms = 900, .Rows = 1}, {.Error = "x"}}};
  EXPECT_EQ(FormatSearch(r),
            "Searches over everything the table holds: 1,234,567 events over 1 day (2026-11-01 to 2026-11-01), 1.5 KiB "
            "on disk, 151 granules; skip indexes: .\n"
            "1 needle event planted in index web (sourcetype bench:needle), deleted afterwards.\n\n"
            "| Search | Compiled to | Skip indexes off | Skip indexes on | Faster |\n|---|---|---|---|---|\n"
            "| `index=* bqz1` (a word) | `hasToken(lower(_raw), ...)` | 900 ms, 1 row; read 0 rows, 0 B, 0 of 151 "
            "granules | failed: x | - |\n");
  auto json = json::Marshal(SearchReport{});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("cleaned"), std::string::npos);
}

// Stands for the engine's runner: the four searches as the SQL forms they
// compile to, with the request's settings and query id.
SearchFunc SqlRunner() {
  return [](const base::Context& ctx, const ch::Client& c, const SearchRequest& req) -> base::Result<SearchAnswer> {
    // The text must begin with this prefix, which adds no condition to the SQL. The term is not
    // lowered here while _raw is, so it has to arrive in lower case to match.
    std::string term = req.Text.substr(std::string("index=* ").size());
    std::string where;
    // Quotes are tested first, so a star inside a phrase stays part of the phrase. For example
    // "disk full" in quotes becomes LIKE '%disk full%', and disk*full becomes LIKE '%disk%full%'.
    if (term.starts_with("\"")) {
      where = "lower(_raw) LIKE " + lit("%" + term.substr(1, term.size() - 2) + "%");
    } else if (size_t star = term.find('*'); star != std::string::npos) {
      where = "lower(_raw) LIKE " + lit("%" + term.substr(0, star) + "%" + term.substr(star + 1) + "%");
    } else {
      where = "hasToken(lower(_raw), " + lit(term) + ")";
    }
    auto r = ORV_TRY(c.QueryWith(ctx, fmt::format("SELECT _raw FROM `{}`.`events` WHERE {} LIMIT {}", req.Database,
                                                  where, req.Limit),
                                 req.QueryID, 0, req.Settings));
    // Rows are counted after the LIMIT, so the number is at most req.Limit.
    return SearchAnswer{static_cast<int64_t>(r.rows.size()), false, ""};
  };
}

TEST(SearchIT, NeedlesAcrossTheSpanAndTheCleanUp) {
  auto c = testutil::StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  const base::Context ctx = base::Context::Background();
  const testutil::TestDatabase made("it_bench_search_");
  const std::string& db = made.name();
  auto loaded = devdata::Load(ctx, *c, db, true);
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();

  auto [report, st] =
      Search(ctx, {.Client = &*c, .Database = db, .Needles = 3, .Repeat = 2, .Run = SqlRunner()});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Rows, 1542);
  EXPECT_EQ(report->Days, 4);
  EXPECT_EQ(report->PlantedIndex, "web");
  EXPECT_EQ(report->Planted, 3);
  EXPECT_TRUE(report->Cleaned);
  EXPECT_FALSE(report->Indexes.empty());
  ASSERT_EQ(report->Results.size(), 4u);
  // Each of the first three searches must find all three needles. The fourth looks for a common
  // word, whose count depends on the loaded data, so only its kind is checked.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(report->Results[i].Off.Error, "") << report->Results[i].Query;
    EXPECT_EQ(report->Results[i].On.Rows, 3) << report->Results[i].Query;
  }
  EXPECT_EQ(report->Results[3].Kind, "a common word");
  // Cleaned by default, and cleaned means gone, at once.
  auto left = c->Query(ctx, fmt::format("SELECT count() FROM `{}`.`events` WHERE sourcetype = 'bench:needle'", db));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->rows[0][0].String(), "0");

  // Kept needles sit at a quarter, a half and three quarters of the span.
  auto [kept, st2] = Search(ctx, {.Client = &*c, .Database = db, .Repeat = 1, .Clean = false, .Run = SqlRunner()});
  ASSERT_TRUE(st2) << st2.error().message();
  auto times = c->Query(ctx, fmt::format("SELECT toString(_time) FROM `{}`.`events` WHERE sourcetype = "
                                         "'bench:needle' ORDER BY _time",
                                         db));
  ASSERT_TRUE(times);
  // Three rows also prove that the first Search removed its own needles; with those left over
  // there would be six.
  ASSERT_EQ(times->rows.size(), 3u);
  const auto sample = devdata::Events();
  const absl::Time from = sample.front().time, to = sample.back().time;
  for (int k = 1; k <= 3; ++k) {
    // On a span of 96 hours the needles would sit 24, 48 and 72 hours after the first event. The
    // sample must be in time order for front and back to be its ends.
    const absl::Time want = from + absl::Nanoseconds(static_cast<int64_t>(absl::ToDoubleNanoseconds(to - from) * k / 4));
    EXPECT_EQ(times->rows[k - 1][0].String(), absl::FormatTime("%Y-%m-%d %H:%M:%E3S", want, absl::UTCTimeZone()));
  }
}

// On some 300,000 events the word's skip index leaves most granules unread.
TEST(SearchIT, SkipIndexesReadLessForTheWord) {
  auto c = testutil::StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  const base::Context ctx = base::Context::Background();
  const testutil::TestDatabase made("it_bench_skip_");
  const std::string& db = made.name();
  devdata::ActivityOptions a;
  // A fixed end keeps the six weeks of data independent of the day the test runs.
  a.End = absl::FromCivil(absl::CivilHour(2026, 11, 18, 10), absl::UTCTimeZone());
  a.Weeks = 6;
  auto loaded = devdata::LoadActivity(ctx, *c, db, a);
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  ASSERT_GT(loaded.events, 300000);
  auto [report, st] = Search(ctx, {.Client = &*c, .Database = db, .Repeat = 1, .Run = SqlRunner()});
  ASSERT_TRUE(st) << st.error().message();
  const SearchRun& off = report->Results[0].Off;
  const SearchRun& on = report->Results[0].On;
  ASSERT_EQ(off.Error, "");
  ASSERT_EQ(on.Error, "");
  EXPECT_EQ(on.Rows, 3);
  EXPECT_GT(off.ReadRows, loaded.events);  // everything, needles included
  // If 300,003 rows are read without the indexes, the run with them must stay under 30,000.
  EXPECT_LT(on.ReadRows, off.ReadRows / 10);
  // Granules come from the query log's SelectedMarks.
  EXPECT_GT(off.Granules, report->Granules / 2);
  EXPECT_LE(off.Granules, report->Granules);
  EXPECT_LT(on.Granules, off.Granules / 10);
}

}  // namespace
}  // namespace orvanel::bench
