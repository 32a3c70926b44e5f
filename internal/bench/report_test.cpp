/*
 * Feeds synthetic reports, five minutes apart from one fixed time, through the step pipeline:
 * Summarize turns a step into figures, Gave turns the figures into reasons, and Rows, Details and
 * Verdict turn steps into text. One test goes through ReadStep and real files in a temporary
 * folder; the others build the steps in memory. Expected texts are compared literally, so a change
 * to a number format or to the wording of a reason shows up in several tests at once.
 */
#include "internal/bench/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/testutil/testutil.h"

namespace orvanel::bench {
namespace {

using namespace std::chrono_literals;

// A fixed UTC time, so that the dates and spans in the expected texts don't depend on when or
// where the tests run. The step.json and backup.json texts below repeat this day and hour, and
// have to move with it.
const absl::Time kT0 = absl::FromCivil(absl::CivilSecond(2026, 12, 14, 10, 0, 0), absl::UTCTimeZone());

// A healthy report. The p50 is half of the p95 and the maximum twice it, so the default 500 gives
// the 250 ms and 1.00 s that the Rows test expects. CPU, memory and the 120 ms search are
// constant; a test changes only the field it is about.
Report R(int minute, double per_second, double lag_p95 = 500) {
  Report r;
  r.At = kT0 + absl::Minutes(minute);
  r.Window = "5m0s";
  r.Ingest.PerSecond = per_second;
  // 300 is the five-minute window in seconds: 2,800 a second makes 840,000 events a report, and
  // four reports make the 3,360,000 in the expected texts.
  r.Ingest.Events = static_cast<int64_t>(per_second * 300);
  r.Ingest.LagP50Ms = lag_p95 / 2;
  r.Ingest.LagP95Ms = lag_p95;
  r.Ingest.LagMaxMs = lag_p95 * 2;
  r.Processes = {{"clickhouse", 10, 150, int64_t{1} << 30}, {"vector", 11, 40, int64_t{200} << 20}};
  r.Searches = {{.Query = "index=web | stats count by status", .Ms = 120}};
  return r;
}

// A step without bursts, backup or restarts, so that whatever Gave finds comes from the reports
// alone.
Step S(std::string name, double rate, std::vector<Report> reports) {
  Step s;
  s.Name = std::move(name);
  s.Rate = rate;
  s.Reports = std::move(reports);
  return s;
}

// Four reports at minutes 0 to 15 with the same figures, so nothing grows over the step. Tests
// then change single reports by position, which matters: some figures don't take the first and
// last report into account.
std::vector<Report> Steady(double per_second, double lag = 500) {
  return {R(0, per_second, lag), R(5, per_second, lag), R(10, per_second, lag), R(15, per_second, lag)};
}

// Replaces the file if it exists. The stream is a temporary, closed at the end of the statement,
// so the text is on disk before the next ReadStep.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Numbers, Texts) {
  EXPECT_EQ(commas(2800), "2,800");
  EXPECT_EQ(commas(1234567.5), "1,234,568");
  EXPECT_EQ(commas(-1234.4), "-1,234");
  EXPECT_EQ(commas(0.4), "0");
  EXPECT_EQ(commas(999), "999");
  EXPECT_EQ(oneDecimal(10.08), "10.1");
  EXPECT_EQ(ms(12345), "12.3 s");
  EXPECT_EQ(ms(1250), "1.25 s");
  EXPECT_EQ(ms(850.4), "850 ms");
  EXPECT_EQ(bytesHuman(512), "512 B");
  EXPECT_EQ(bytesHuman(1536), "1.5 KiB");
  EXPECT_EQ(bytesHuman(int64_t{5} << 50), "5120.0 TiB");
  EXPECT_EQ(pctRange(350, 350), "350% of a core");
  EXPECT_EQ(pctRange(120, 340), "120 to 340% of a core");
  EXPECT_EQ(roundDuration(3900s + 31s), "1h6m0s");
  EXPECT_EQ(roundDuration(930500ms), "15m31s");
  EXPECT_EQ(roundDuration(std::chrono::microseconds(12345678)), "12.346s");
  EXPECT_EQ(plural(1), "");
  EXPECT_EQ(plural(0), "s");
}

// Adds one file at a time, so each call gets one check further: step.json must exist, then have a
// rate above 0, then run.jsonl must exist, then hold a report. The remaining files are never
// missed by these errors, which makes them optional at this point.
TEST(ReadStep, FilesAndTheirFaults) {
  testutil::TempDir root("bench-steps");
  const std::string dir = root / "2800";
  std::filesystem::create_directory(dir);
  auto missing = ReadStep(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir + "/step.json: no such file or directory");

  Write(dir + "/step.json", R"({"rate": 0})");
  EXPECT_EQ(ReadStep(dir).error().message(), dir + "/step.json: rate must be above 0");

  Write(dir + "/step.json", R"({"rate": 2800, "started": "2026-12-14T10:00:00Z", "step_duration": "10m"})");
  EXPECT_EQ(ReadStep(dir).error().message(), "open " + dir + "/run.jsonl: no such file or directory");
  Write(dir + "/run.jsonl", "");
  EXPECT_EQ(ReadStep(dir).error().message(), dir + "/run.jsonl: no report in the input");

  // The cut-off: started + 10m + the first window (5m) + 60s = 10:16:00.
  std::string run;
  // Minute 16 falls exactly on the cut-off and is kept. The copy one nanosecond later is dropped
  // and counted in Ignored, so the limit is inclusive, and the time must survive JSON to the
  // nanosecond.
  for (int m : {0, 5, 10, 16}) run += json::Marshal(R(m, 2800)).value() + "\n";
  Report late = R(16, 2800);
  late.At += absl::Nanoseconds(1);
  run += json::Marshal(late).value() + "\n";
  Write(dir + "/run.jsonl", run);
  // The three rates differ on purpose: 2,750 can only come from the total on the last line, not
  // from its last ten seconds or from the line before.
  Write(dir + "/load.log", "    10s  last 10s: sent 28000 (2800 a second)  total: sent 28000 (2800 a second)\n"
                           "   600s  last 10s: sent 27000 (2700 a second)  total: sent 1650000 (2750 a second)\n");
  // For a repeated name the later count wins, so vector ends at 2. Lines that are not a name and a
  // number are skipped without failing the step.
  Write(dir + "/restarts.txt", "clickhouse 0\nvector 1\nbad line here\nvector 2\norvanel x\n");
  // Only the report at minute 5 has its time between 10:04 and 10:06, hence the single report in
  // the backup text below.
  Write(dir + "/backup.json", R"({"start": "2026-12-14T10:04:00Z", "end": "2026-12-14T10:06:00Z", "seconds": 120, "ok": true})");
  auto step = ReadStep(dir);
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->Name, "2800");
  EXPECT_EQ(step->Reports.size(), 4u);
  EXPECT_EQ(step->Ignored, 1);
  EXPECT_EQ(step->SentPerSecond, 2750);
  ASSERT_TRUE(step->Restarts);
  EXPECT_EQ(*step->Restarts, (std::map<std::string, int64_t>{{"clickhouse", 0}, {"vector", 2}}));
  ASSERT_TRUE(step->Backup);
  EXPECT_TRUE(step->Backup->OK);
  // A restart is a reason by itself, even though every load figure held; the count of 0 for
  // clickhouse adds none.
  EXPECT_EQ(Gave(Summarize(*step, {}), {}), (std::vector<std::string>{"vector restarted 2 times"}));
  const std::string details = Details({*step}, {});
  EXPECT_NE(details.find("  4 reports over 16m0s; 2 steady; 3360000 events indexed; 1 report after the step's window "
                         "ignored; the generator sent 2,750 a second over the step\n"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("  backup halfway took 2m0s; while it ran (1 report) searches up to 120 ms and lag p95 500 "
                         "ms, otherwise up to 120 ms and 500 ms\n"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("  restarts: clickhouse 0, vector 2\n"), std::string::npos);
}

// With one report there is nothing to subtract, so the 40 rejected inserts count in full. With
// two, the first is the baseline and the same 40 gives 0.
TEST(Summarize, CountersFromTheStartOfTheServices) {
  Report one = R(0, 2800);
  one.ClickHouse.RejectedInserts = 40;
  StepSummary s = Summarize(S("a", 2800, {one}), {});
  EXPECT_EQ(s.Steady.size(), 1u);
  EXPECT_EQ(s.Rejected, 40);
  EXPECT_EQ(s.DiskPerDay, 0);
  Report two = one;
  two.At += absl::Minutes(5);
  two.ClickHouse.BytesOnDisk = 300000;
  s = Summarize(S("a", 2800, {one, two}), {});
  EXPECT_EQ(s.Rejected, 0);
  EXPECT_EQ(s.BytesGrowth, 300000);
  // Growth between two reports belongs to the second window alone, so the divisor is 840,000
  // events and not the 1,680,000 of both.
  EXPECT_NEAR(s.BytesPerEvent, 300000.0 / (2800 * 300), 1e-9);
  EXPECT_GT(s.DiskPerDay, 0);
}

TEST(Gave, ReasonsInTheirOrder) {
  // A max buffer of 0 at 2,800 a second counts as 168,000 events.
  auto reports = Steady(2800);
  reports[2].Vector = VectorFigures{};
  // One event above that limit, the smallest count that gives.
  reports[2].Vector->BufferEvents["out"] = 168001;
  // A search cut by a row limit still counts as the slowest and is tallied in SearchesCut, but
  // being cut adds no reason. The failed one is reported separately.
  reports[3].Searches.push_back({.Query = "slow", .Ms = 6000, .LimitedBy = "rows"});
  reports[3].Searches.push_back({.Query = "broken", .Error = "x"});
  // 360% of the 400% that four cores offer is 90%. The core count is set on this report only, and
  // Summarize still has to find it.
  reports[1].Cores = 4;
  reports[1].Processes[0].CPUPercent = 360;
  StepSummary s = Summarize(S("a", 2800, reports), {});
  EXPECT_EQ(s.Slowest, "slow");
  EXPECT_EQ(s.SearchesCut, 1);
  EXPECT_EQ(Gave(s, {}), (std::vector<std::string>{"Vector's buffer grew to 168,001 events (ClickHouse inserts fell behind)",
                                                   "clickhouse used 360% of a core, near the host's 4 cores (CPU)",
                                                   "1 search failed", "a search took 6.00 s, over 5.00 s: slow"}));
  auto lag = Steady(2800, 400);
  // The last report is back at 400 ms, yet growth to 9.00 s is expected: the end of the comparison
  // is not simply the final report.
  lag[2].Ingest.LagP95Ms = 9000;
  EXPECT_EQ(Gave(Summarize(S("b", 2800, lag), {}), {}),
            (std::vector<std::string>{"lag p95 grew from 400 ms to 9.00 s over the step (queueing)"}));
  EXPECT_EQ(Gave(Summarize(S("c", 2800, {}), {}), {}), (std::vector<std::string>{"no reports"}));
  EXPECT_EQ(Gave(Summarize(S("d", 2800, Steady(1000)), {}), {}),
            (std::vector<std::string>{"indexed 1,000 to 1,000 a second of the 2,800 asked for (ingest did not keep up)"}));
}

// The verdict depends on the order of held and given steps, so the helpers each make a step with
// one known outcome: held, lag over 5 seconds, or too many parts.
TEST(Verdict, CeilingFirstToGiveAndBelow) {
  auto held = [](std::string name, double rate) { return S(name, rate, Steady(rate)); };
  auto lag = [](std::string name, double rate) { return S(name, rate, Steady(rate, 8000)); };
  auto parts = [](std::string name, double rate) {
    auto r = Steady(rate);
    r[1].ClickHouse.MaxPartsInPart = 300;
    return S(name, rate, r);
  };
  EXPECT_TRUE(Verdict({held("2800", 2800), held("5600", 5600)}, {})
                  .ends_with("The host held every step up to 5,600 a second (20.2 million an hour); its ceiling is "
                             "above that. A higher step would find it.\n"));
  // The conclusion names the highest held step and the reason of the first step that gave. The
  // parts reason at 8,400 is listed but not blamed. 2,800 a second times 3,600 is 10.08 million,
  // shown as 10.1.
  std::string v = Verdict({held("2800", 2800), lag("5600", 5600), parts("8400", 8400)}, {});
  EXPECT_EQ(v,
            "2800 (2,800 a second): held\n"
            "5600 (5,600 a second): gave\n"
            "  - lag p95 reached 8.00 s, over 5s\n"
            "8400 (8,400 a second): gave\n"
            "  - 300 active parts in one partition, over 100 (merges did not keep up)\n"
            "The host holds 2,800 a second (10.1 million an hour) and gave at 5,600 a second; the first thing to "
            "give: lag p95 reached 8.00 s, over 5s.\n");
  // A step that gave below one that held doesn't lower the ceiling; it gets its own sentence
  // instead.
  Step restarted = held("2800", 2800);
  restarted.Restarts = std::map<std::string, int64_t>{{"vector", 1}};
  EXPECT_TRUE(Verdict({restarted, held("5600", 5600)}, {})
                  .ends_with("its ceiling is above that. A higher step would find it.\nBelow the ceiling, 2800 (vector "
                             "restarted 1 time) gave for something other than the load, since a higher step held: "
                             "look at the step, not the host.\n"));
  EXPECT_TRUE(Verdict({lag("2800", 2800), parts("5600", 5600)}, {})
                  .ends_with("The host held no step; at 2,800 a second: lag p95 reached 8.00 s, over 5s.\n"));
}

// One step of each row shape: held with bursts, not held, and without reports. The burst is a
// factor of the rate, so 3 times 2,800 prints as 8,400.
TEST(Rows, BurstsNotHeldAndNoReports) {
  Step burst = S("2800", 2800, Steady(2800));
  burst.Burst = 3;
  burst.BurstEvery = "10m";
  burst.BurstFor = "30s";
  std::string rows = Rows({burst, S("5600", 5600, Steady(1000)), S("8400", 8400, {})}, "", "", {});
  EXPECT_NE(rows.find("| 2,800 a second asked with 30s bursts at 8,400 every 10m, 2,800 to 2,800 indexed (10.1 million "
                      "an hour) | 500 ms (p50 up to 250 ms, max 1.00 s) | 150% of a core; 40% of a core | 1.0 GiB to "
                      "1.0 GiB; 200.0 MiB | not measured | 15m0s, 3,360,000 events | 2026-12-14 |\n"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("| 5,600 a second asked, 1,000 to 1,000 indexed: not held |"), std::string::npos) << rows;
  EXPECT_NE(rows.find("|  |  | 8,400 a second asked: no reports | | | | | | |\n"), std::string::npos) << rows;
}

}  // namespace
}  // namespace orvanel::bench
