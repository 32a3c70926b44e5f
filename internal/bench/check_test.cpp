/*
 * Checks the judging, parsing and table of bench reports on hand-made values, with no server
 * involved. Each test starts from a report that passes every default limit and changes a few
 * figures, so the expected problems follow from those alone. Full messages are compared, which
 * fixes their wording, rounding and order.
 */
#include "internal/bench/check.h"

#include <gtest/gtest.h>

namespace orvanel::bench {
namespace {

using namespace std::chrono_literals;

// Reports differ by their second, which shows up in each message as 10:00:0N. The default of 3000
// events a second clears the rates asked for in these tests.
Report At(int second, double per_second = 3000) {
  Report r;
  r.At = absl::FromCivil(absl::CivilSecond(2026, 12, 14, 10, 0, second), absl::UTCTimeZone());
  r.Window = "5m0s";
  r.Ingest.PerSecond = per_second;
  return r;
}

// 100 events a second is far under the floor of 2520. Two reports have no middle and pass; of
// three, only the second is judged. The last case leaves Rate at 0, which skips the check.
TEST(Check, RateJudgesOnlyTheMiddleOfARun) {
  CheckOptions o{.Rate = 2800};
  EXPECT_EQ(Check({At(0, 100)}, o),
            (std::vector<std::string>{"report 1 (10:00:00): indexed 100 events a second, under 90% of the 2800 asked for"}));
  EXPECT_TRUE(Check({At(0, 100), At(1, 100)}, o).empty());
  EXPECT_EQ(Check({At(0, 100), At(1, 100), At(2, 100)}, o),
            (std::vector<std::string>{"report 2 (10:00:01): indexed 100 events a second, under 90% of the 2800 asked for"}));
  EXPECT_TRUE(Check({At(0, 100)}, {}).empty());
}

TEST(Check, LagAtTheLimitPassesAndAMillisecondMoreFails) {
  Report r = At(0);
  r.Ingest.LagP95Ms = 5000;
  EXPECT_TRUE(Check({r}, {}).empty());
  // The extra 0.4 ms counts in the comparison but is rounded away in the message, hence 5.001s.
  r.Ingest.LagP95Ms = 5001.4;
  EXPECT_EQ(Check({r}, {}), (std::vector<std::string>{"report 1 (10:00:00): lag p95 5.001s, over 5s"}));
  r.Ingest.LagP95Ms = 850;
  EXPECT_EQ(Check({r}, {.LagP95 = 500ms}), (std::vector<std::string>{"report 1 (10:00:00): lag p95 850ms, over 500ms"}));
}

TEST(Check, BufferLimitFollowsTheRate) {
  Report r = At(0);
  r.Vector = VectorFigures{};
  // 110000 lies between the two limits: under 60 x 2000 = 120000, over the fixed 100000 used when
  // no rate is given.
  r.Vector->BufferEvents["out_clickhouse"] = 110000;
  EXPECT_TRUE(Check({r}, {.Rate = 2000}).empty());  // a minute at 2,000 a second
  EXPECT_EQ(Check({r}, {}),
            (std::vector<std::string>{
                "report 1 (10:00:00): 110000 events waiting in Vector's out_clickhouse buffer, over 100000"}));
  r.Vector->BufferEvents["out_clickhouse"] = 120001;
  EXPECT_EQ(Check({r}, {.Rate = 2000}).back(),
            "report 1 (10:00:00): 120001 events waiting in Vector's out_clickhouse buffer, over 120000");
}

TEST(Check, RunWideCountsAndPerReportProblems) {
  Report a = At(0), b = At(1);
  // The same total at both ends means that nothing was rejected during the run. Alone, b has no
  // earlier total to subtract, so all 40 count.
  a.ClickHouse.RejectedInserts = b.ClickHouse.RejectedInserts = 40;
  EXPECT_TRUE(Check({a, b}, {}).empty());
  EXPECT_EQ(Check({b}, {}), (std::vector<std::string>{"report 1 (10:00:01): ClickHouse rejected 40 inserts (too many parts)"}));

  // Without Vector figures in the first report, discarded and errors are not judged.
  b.Vector = VectorFigures{.Discarded = 5, .Errors = 2};
  EXPECT_TRUE(Check({a, b}, {}).empty());
  // Zero figures in the first report are a valid starting point, unlike absent ones, so the
  // differences are now 5 and 2.
  a.Vector = VectorFigures{};
  EXPECT_EQ(Check({a, b}, {}), (std::vector<std::string>{"report 2 (10:00:01): Vector discarded 5 events",
                                                         "report 2 (10:00:01): Vector counted 2 errors"}));

  Report c = At(2);
  c.ClickHouse.Errors["system.parts"] = "ACCESS_DENIED";
  // One search fails, one is over the default 5000 ms and one passes, so two problems are
  // expected.
  c.Searches = {{.Query = "index=web", .Error = "timeout"}, {.Query = "index=os", .Ms = 6000}, {.Query = "q", .Ms = 10}};
  c.ClickHouse.MaxPartsInPart = 101;
  // The expected order is the order of the checks in Check, not that of the assignments above:
  // parts, unreadable tables, then searches.
  EXPECT_EQ(Check({c}, {}),
            (std::vector<std::string>{"report 1 (10:00:02): 101 active parts in one partition, over 100: merges are "
                                      "not keeping up",
                                      "report 1 (10:00:02): system.parts could not be read: ACCESS_DENIED",
                                      "report 1 (10:00:02): search failed: index=web: timeout",
                                      "report 1 (10:00:02): search took 6000 ms, over 5000: index=os"}));
}

TEST(ReadReports, LinesOneIndentedReportAndFaults) {
  Report r = At(0);
  r.Ingest.Events = 7;
  std::string line = json::Marshal(r).value();
  // The blank line is skipped and the second report's leading spaces are trimmed.
  auto two = ReadReports(line + "\n\n  " + line + "\n");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Ingest.Events, 7);
  EXPECT_EQ((*two)[0].At, r.At);

  json::EncodeOptions indent;
  indent.indent = "  ";
  // The first line is a lone brace and fails by itself, so this takes the path that parses the
  // whole input.
  auto one = ReadReports(json::Marshal(r, indent).value() + "\n");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->size(), 1u);

  auto empty = ReadReports("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no report in the input");
  // Neither the second line nor the whole input parses, so the valid first report is dropped and
  // the second line's error is returned. Only the start of the message is compared.
  auto bad = ReadReports(line + "\nnot json\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("not a bench measure report: invalid character")) << bad.error().message();
}

TEST(Summary, OneLinePerReport) {
  Report r = At(5, 2795.4);
  r.Ingest.LagP95Ms = 850.2;
  r.ClickHouse.MaxPartsInPart = 12;
  r.Searches = {{.Query = "q", .Ms = 120.4}};
  // The fractions round to 2795, 850ms and 120. Without Vector figures the discard column holds a
  // dash and the buffer column 0.
  EXPECT_EQ(Summary({r}),
            "at         events/s   lag p95   parts merges  rejected  discard     buffer search max\n"
            "10:00:05       2795     850ms      12      0         0        -          0     120 ms\n");
}

}  // namespace
}  // namespace orvanel::bench
