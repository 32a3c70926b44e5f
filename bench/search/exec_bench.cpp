// In-process steps over 100k event-like rows (about 20 fields of every kind):
// rows/s of eval, where, search, sort, join, lookup and selfjoin, each against a plain loop copying
// the same rows in the same run (goal: eval and where at least 1 M rows/s on
// one core). Prints the ratios at the end (time / copy time). In turns:
// rex against RE2's search over the same texts where they lie in the rows
// (Pair/RexThenRE2), and eval against the copy
// (Pair/EvalThenCopy). streamstats without a window over 40k rows against
// 10k (goal: at most 4.5x, a line being 4x), in turns on the thread's CPU
// clock (Pair/Streamstats40kThen10k), beside its floor's growth, one field
// written to each of the same rows (Pair/Floor40kThen10k), which the first
// may not pass. Each reads one entry of a row, at the place it had in the
// row before: what both pay past 4x is the input's warmth (10k rows' fresh copy
// stays in the last-level cache, 40k rows' does not).
//
//   build/bench/exec_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <re2/re2.h>

#include <fmt/format.h>

#include "bench/interleave.h"

#include "internal/exec/step.h"
#include "internal/exec/steps.h"
#include "internal/lookup/match/lookup.h"
#include "internal/spl/spl.h"

namespace {

using namespace orvanel;
using exec::Row;
using exec::Value;

constexpr int kRows = 100000;

const exec::Table& Events() {
  static const exec::Table t = [] {
    exec::Table t;
    t.Columns = {"_time", "_raw", "host", "source", "sourcetype", "index", "status", "bytes",
                 "duration", "user", "method", "uri", "clientip", "tags", "ok", "agent", "referer",
                 "version", "count", "meta"};
    uint64_t x = 42;
    auto next = [&] { return x = x * 6364136223846793005ULL + 1442695040888963407ULL; };
    for (int i = 0; i < kRows; i++) {
      next();
      Row r;
      r.reserve(t.Columns.size());
      int status = 200 + static_cast<int>((x >> 33) % 4) * 100;
      r.Set("_time", Value(absl::FromUnixMillis(1700000000000 + i * 250)));
      r.Set("_raw", Value("127.0.0." + std::to_string(i % 250) + " - user" + std::to_string(i % 97) +
                          " \"GET /api/items/" + std::to_string(i) + " HTTP/1.1\" " +
                          std::to_string(status) + " " + std::to_string(x % 50000) +
                          (status >= 500 ? " error upstream timeout" : " ok")));
      r.Set("host", Value("web" + std::to_string(i % 12)));
      r.Set("source", Value("/var/log/nginx/access.log"));
      r.Set("sourcetype", Value("access_combined"));
      r.Set("index", Value("web"));
      r.Set("status", Value(int64_t{status}));
      r.Set("bytes", Value(std::to_string(x % 50000)));
      r.Set("duration", Value(static_cast<double>(x % 10000) / 1000.0));
      r.Set("user", i % 10 == 0 ? Value() : Value("user" + std::to_string(i % 97)));
      r.Set("method", Value(i % 5 == 0 ? "POST" : "GET"));
      r.Set("uri", Value("/api/items/" + std::to_string(i)));
      r.Set("clientip", Value("127.0.0." + std::to_string(i % 250)));
      r.Set("tags", Value(Value::List{Value("web"), Value("prod")}));
      r.Set("ok", Value(status < 400));
      r.Set("agent", Value("Mozilla/5.0 (X11; Linux x86_64)"));
      r.Set("referer", Value("-"));
      r.Set("version", Value(1.1));
      r.Set("count", Value(int64_t{i % 7}));
      r.Set("meta", Value(Value::Map{{"dc", Value("eu-1")}, {"rack", Value(int64_t{i % 40})}}));
      t.Rows.push_back(std::move(r));
    }
    return t;
  }();
  return t;
}

std::vector<exec::StepPtr> Steps(const std::string& query) {
  auto p = spl::Parse(query);
  std::vector<exec::StepPtr> steps;
  if (!p) return steps;
  for (const auto& c : p->Commands) {
    auto s = exec::FromCommand(*c, exec::Env{});
    if (s) steps.push_back(std::move(*s));
  }
  return steps;
}

void BM_Copy(benchmark::State& state) {
  for (auto _ : state) {
    exec::Table t = Events();
    benchmark::DoNotOptimize(t.Rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Steps own and change their table: each run gets a fresh copy, made
// outside the timed part.
void Run(benchmark::State& state, const std::string& query) {
  auto steps = Steps(query);
  if (steps.empty()) {
    state.SkipWithError("does not build");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    exec::Table in = Events();
    state.ResumeTiming();
    auto out = exec::Run(base::Context::Background(), std::move(in), steps);
    if (!out) state.SkipWithError(out.error().message().c_str());
    state.PauseTiming();
    out = exec::Table{};  // freeing the rows is not the step's work either
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A step made afresh for every run (join and lookup keep what they are
// given), outside the timed part like the input copy.
template <typename Make>
void RunStep(benchmark::State& state, Make make) {
  for (auto _ : state) {
    state.PauseTiming();
    exec::Table in = Events();
    exec::StepPtr step = make();
    state.ResumeTiming();
    auto out = step->Apply(base::Context::Background(), std::move(in));
    if (!out) state.SkipWithError(out.error().message().c_str());
    state.PauseTiming();
    out = exec::Table{};
    step.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// join uri [10,000 rows of uri and owner]
void BM_Join(benchmark::State& state) {
  exec::Table right;
  right.Columns = {"uri", "owner"};
  for (int i = 0; i < 10000; i++) {
    Row r;
    r.Set("uri", Value("/api/items/" + std::to_string(i * 7)));
    r.Set("owner", Value("team" + std::to_string(i % 13)));
    right.Rows.push_back(std::move(r));
  }
  RunStep(state, [&] {
    auto j = std::make_unique<exec::Join>();
    j->Fields = {"uri"};
    j->Type = "left";
    j->Right = right;
    return exec::StepPtr(std::move(j));
  });
}

std::shared_ptr<const lookup::Table> LookupTable(int rows, bool cidr) {
  auto t = std::make_shared<lookup::Table>();
  t->Name = cidr ? "nets" : "items";
  t->Fields = {cidr ? "net" : "uri", "owner"};
  for (int i = 0; i < rows; i++) {
    std::string key = cidr ? fmt::format("10.{}.{}.0/24", i / 256, i % 256) : "/api/items/" + std::to_string(i);
    t->Rows.push_back({key, "team" + std::to_string(i % 13)});
  }
  if (cidr) {
    t->Rows.push_back({"127.0.0.0/25", "loopback"});
    lookup::Definition d;
    d.Match["net"] = "CIDR";
    t->Def = d;
  }
  return t;
}

// lookup items uri OUTPUT owner, 100k rows, every event matching.
void BM_LookupExact(benchmark::State& state) {
  auto table = LookupTable(100000, false);
  RunStep(state, [&] {
    auto l = std::make_unique<exec::Lookup>();
    l->LookupTable = table;
    l->Keys = {{"uri", "uri"}};
    l->Outputs = {{"owner", "owner"}};
    return exec::StepPtr(std::move(l));
  });
}

// lookup nets net AS clientip OUTPUT owner, 10k CIDR rows.
void BM_LookupCIDR(benchmark::State& state) {
  auto table = LookupTable(10000, true);
  RunStep(state, [&] {
    auto l = std::make_unique<exec::Lookup>();
    l->LookupTable = table;
    l->Keys = {{"net", "clientip"}};
    l->Outputs = {{"owner", "owner"}};
    return exec::StepPtr(std::move(l));
  });
}

void BM_SelfjoinMax1(benchmark::State& state) { Run(state, "| selfjoin max=1 user"); }

void BM_Eval(benchmark::State& state) {
  Run(state, "| eval kb = bytes / 1024 + duration * 2, who = user . \"@\" . host");
}
void BM_Where(benchmark::State& state) { Run(state, "| where status >= 500"); }
void BM_Search(benchmark::State& state) { Run(state, "| search error status>=500"); }
void BM_Sort(benchmark::State& state) { Run(state, "| sort 0 -bytes, user"); }
void BM_Rex(benchmark::State& state) {
  Run(state, "| rex \"(?<ip>\\d+\\.\\d+\\.\\d+\\.\\d+) - (?<who>\\w+)\"");
}
void BM_Functions(benchmark::State& state) {
  Run(state,
      "| eval a = lower(agent), b = substr(uri, 2, 8), c = replace(uri, \"items\", \"things\"), "
      "d = strftime(_time, \"%Y-%m-%d %H:%M:%S\")");
}

void BM_StatsCount(benchmark::State& state) { Run(state, "| stats count by host"); }
void BM_StatsAvg(benchmark::State& state) { Run(state, "| stats avg(bytes) by host"); }
void BM_Timechart(benchmark::State& state) { Run(state, "| timechart span=1m count by host"); }
void BM_Top(benchmark::State& state) { Run(state, "| top host"); }
void BM_Dedup(benchmark::State& state) { Run(state, "| dedup host"); }
void BM_Transaction(benchmark::State& state) { Run(state, "| transaction host"); }

// streamstats without a window reads each row once: the curve over 10k, 20k
// and 40k rows is a line (it was a square when each row's window was walked
// back and aggregated whole); window=100 walks back 100 rows. Freeing the
// result is left out of the time, as copying the input is.
void Streamstats(benchmark::State& state, const std::string& query) {
  auto steps = Steps(query);
  const size_t n = static_cast<size_t>(state.range(0));
  exec::Table part;
  part.Columns = Events().Columns;
  part.Rows.assign(Events().Rows.begin(), Events().Rows.begin() + static_cast<ptrdiff_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    exec::Table in = part;
    state.ResumeTiming();
    auto out = exec::Run(base::Context::Background(), std::move(in), steps);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
void BM_StreamstatsAll(benchmark::State& state) { Streamstats(state, "| streamstats count"); }
void BM_StreamstatsWindow(benchmark::State& state) { Streamstats(state, "| streamstats window=100 count"); }
// One field written to each row: the floor of any step over the same rows,
// whose curve is the rows' memory (10k stay in cache after their copy).
void BM_StreamstatsFloor(benchmark::State& state) { Streamstats(state, "| eval count=1"); }

// The growth from 10k to 40k rows in turns: each side one run over a fresh
// copy of its rows, the copy and the freeing of the answer left out.
void GrowthPair(benchmark::State& state, const std::string& what, const std::string& query) {
  auto steps = Steps(query);
  auto part = [](size_t n) {
    exec::Table t;
    t.Columns = Events().Columns;
    t.Rows.assign(Events().Rows.begin(), Events().Rows.begin() + static_cast<ptrdiff_t>(n));
    return t;
  };
  const exec::Table small = part(10000), large = part(40000);
  exec::Table in;
  base::Result<exec::Table> out = exec::Table{};
  auto side = [&](const exec::Table& rows) {
    return orvanel::bench::WithReset(
        [&] {
          out = exec::Run(base::Context::Background(), std::move(in), steps);
          if (!out) state.SkipWithError(out.error().message().c_str());
        },
        [&, src = &rows] {
          out = exec::Table{};
          in = *src;
        });
  };
  orvanel::bench::RunPair(state, what, side(large), side(small),
                          {.clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}
void BM_StreamstatsGrowthPair(benchmark::State& state) {
  GrowthPair(state, "streamstats count rows 40000/10000", "| streamstats count");
}
void BM_FloorGrowthPair(benchmark::State& state) { GrowthPair(state, "eval count=1 rows 40000/10000", "| eval count=1"); }

// RE2 matching the same texts alone: the floor under rex.
void BM_RE2Alone(benchmark::State& state) {
  RE2 re(R"((?P<ip>\d+\.\d+\.\d+\.\d+) - (?P<who>\w+))");
  std::vector<std::string> texts;
  for (const Row& r : Events().Rows) texts.emplace_back(r.Get("_raw").text());
  re2::StringPiece sub[3];
  for (auto _ : state) {
    size_t hits = 0;
    for (const std::string& t : texts) hits += re.Match(t, 0, t.size(), RE2::UNANCHORED, sub, 3);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same search over the texts where they lie in the rows (each row's
// entries and its _raw are blocks of their own, not one run of texts): the
// part of rex's time that is reading the rows, not making fields.
void BM_RE2InRows(benchmark::State& state) {
  RE2 re(R"((?P<ip>\d+\.\d+\.\d+\.\d+) - (?P<who>\w+))");
  re2::StringPiece sub[3];
  for (auto _ : state) {
    size_t hits = 0;
    for (const Row& r : Events().Rows) {
      std::string_view t = r.Get("_raw").text();
      hits += re.Match(t, 0, t.size(), RE2::UNANCHORED, sub, 3);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A step's run over a fresh copy of the rows, the copy made and the last
// output freed outside the time, against ref.
template <typename Ref>
void StepThen(benchmark::State& state, const std::string& what, const std::string& query, Ref ref) {
  auto steps = Steps(query);
  if (steps.empty()) {
    state.SkipWithError("does not build");
    return;
  }
  exec::Table in;
  orvanel::bench::RunPair(
      state, what,
      orvanel::bench::WithReset(
          [&] {
            auto out = exec::Run(base::Context::Background(), std::move(in), steps);
            if (!out) state.SkipWithError(out.error().message().c_str());
          },
          [&] { in = Events(); }),
      ref, {.clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}

void BM_RexThenRE2(benchmark::State& state) {
  RE2 re(R"((?P<ip>\d+\.\d+\.\d+\.\d+) - (?P<who>\w+))");
  re2::StringPiece sub[3];
  StepThen(state, "rex/RE2 in the rows", "| rex \"(?<ip>\\d+\\.\\d+\\.\\d+\\.\\d+) - (?<who>\\w+)\"", [&] {
    size_t hits = 0;
    for (const Row& r : Events().Rows) {
      std::string_view t = r.Get("_raw").text();
      hits += re.Match(t, 0, t.size(), RE2::UNANCHORED, sub, 3);
    }
    benchmark::DoNotOptimize(hits);
  });
}

void BM_EvalThenCopy(benchmark::State& state) {
  StepThen(state, "eval/copy", "| eval kb = bytes / 1024 + duration * 2, who = user . \"@\" . host", [] {
    exec::Table t = Events();
    benchmark::DoNotOptimize(t.Rows.data());
  });
}

// spath over a 10-member JSON text.
const exec::Table& JSONEvents() {
  static const exec::Table t = [] {
    exec::Table t;
    t.Columns = {"_raw"};
    for (int i = 0; i < kRows; i++) {
      t.Rows.push_back(Row{{"_raw", Value("{\"id\":" + std::to_string(i) +
                                          ",\"user\":\"u" + std::to_string(i % 97) +
                                          "\",\"ok\":true,\"ms\":12.5,\"tags\":[\"a\",\"b\"],"
                                          "\"geo\":{\"cc\":\"DE\",\"city\":\"Berlin\"},\"n\":null,"
                                          "\"path\":\"/x/y\",\"code\":200,\"v\":\"1.2\"}")}});
    }
    return t;
  }();
  return t;
}

void BM_Spath(benchmark::State& state) {
  auto steps = Steps("| spath");
  for (auto _ : state) {
    state.PauseTiming();
    exec::Table in = JSONEvents();
    state.ResumeTiming();
    auto out = exec::Run(base::Context::Background(), std::move(in), steps);
    state.PauseTiming();
    out = exec::Table{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// timewrap over a 1,440-row timechart (a day of minutes, two days back).
void BM_Timewrap(benchmark::State& state) {
  exec::Env env;
  env.Latest = absl::FromUnixSeconds(1700006400);
  auto p = spl::Parse("| timewrap 1h");
  auto step = exec::FromCommand(*p->Commands[0], env);
  exec::Table chart;
  chart.Columns = {"_time", "count", "avg"};
  for (int i = 0; i < 1440; i++) {
    chart.Rows.push_back(Row{{"_time", Value(env.Latest - absl::Minutes(1440 - i))},
                             {"count", Value(int64_t{i})},
                             {"avg", Value(i * 0.5)}});
  }
  for (auto _ : state) {
    auto out = (*step)->Apply(base::Context::Background(), chart);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1440);
}

// The pivot after a timechart's SQL: 30 days of hours by 7 series (5,040
// long rows, the summary benchmark's answer), filled and limited as a plain
// `timechart span=1h count by status` is.
void BM_Pivot(benchmark::State& state) {
  const absl::Time end = absl::FromUnixSeconds(1700006400);
  exec::Pivot p;
  p.RowField = "_time";
  p.SeriesField = "status";
  p.Values = {"count"};
  p.Zero = {"count"};
  p.Limit = 10;
  p.UseOther = true;
  p.Start = end - absl::Hours(720);
  p.End = end;
  p.Step = std::chrono::hours(1);
  p.FillN = 1;
  p.FillUnit = "HOUR";
  exec::Table long_rows;
  long_rows.Columns = {"_time", "status", "count"};
  for (int h = 0; h < 720; h++) {
    for (int s = 0; s < 7; s++) {
      long_rows.Rows.push_back(Row{{"_time", Value(p.Start + absl::Hours(h))},
                                   {"status", Value(std::to_string(200 + 50 * s))},
                                   {"count", Value(int64_t{384})}});
    }
  }
  for (auto _ : state) {
    auto out = p.Apply(base::Context::Background(), long_rows);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 5040);
}

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupCIDR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelfjoinMax1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Where)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsAvg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timechart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Top)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dedup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transaction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamstatsAll)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamstatsWindow)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamstatsFloor)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RE2Alone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RE2InRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Functions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timewrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pivot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RexThenRE2)->Name("Pair/RexThenRE2")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_EvalThenCopy)->Name("Pair/EvalThenCopy")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_StreamstatsGrowthPair)
    ->Name("Pair/Streamstats40kThen10k")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_FloorGrowthPair)->Name("Pair/Floor40kThen10k")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Streamstats();
    double copy = times_["BM_Copy"];
    if (copy <= 0) return;
    std::printf("\nagainst copying the same %d rows (same run):\n", kRows);
    for (const auto& [name, t] : times_) {
      if (name == "BM_Copy" || name == "BM_Timewrap" || name.starts_with("BM_Streamstats") ||
          name.starts_with("Pair/")) {
        continue;
      }
      std::printf("  %-10s %8.2f ms  %6.2f M rows/s  %5.1f x copy\n", name.c_str() + 3, t,
                  kRows / t / 1000.0, t / copy);
    }
    if (double re2 = times_["BM_RE2Alone"]; re2 > 0 && times_["BM_Rex"] > 0) {
      std::printf("  rex runs at %.2f x the speed of RE2 alone over the same texts\n",
                  re2 / times_["BM_Rex"]);
      if (double rows = times_["BM_RE2InRows"]; rows > 0) {
        std::printf("  rex runs at %.2f x the speed of RE2 over the texts in the rows\n", rows / times_["BM_Rex"]);
      }
    }
    if (double tw = times_["BM_Timewrap"]; tw > 0) {
      std::printf("  timewrap of 1,440 rows: %.3f ms\n", tw);
    }
  }

 private:
  void Streamstats() {
    bool any = false;
    for (const auto& [name, t] : times_) {
      if (!name.starts_with("BM_Streamstats")) continue;
      if (!any) std::printf("\nstreamstats:\n");
      any = true;
      std::printf("  %-26s %10.2f ms\n", name.c_str() + 3, t);
    }
    double small = times_["BM_StreamstatsAll/10000"], large = times_["BM_StreamstatsAll/40000"];
    double floor_small = times_["BM_StreamstatsFloor/10000"], floor_large = times_["BM_StreamstatsFloor/40000"];
    if (small > 0 && large > 0) {
      std::printf("  without a window, 10k to 40k rows: %.2f x the time for 4 x the rows (a line: 4)\n",
                  large / small);
    }
    if (small > 0 && large > 0 && floor_small > 0 && floor_large > 0) {
      std::printf("  eval of one field over the same rows: %.2f x; streamstats against it: %.2f x at 10k, %.2f x at 40k\n",
                  floor_large / floor_small, small / floor_small, large / floor_large);
    }
  }

  std::map<std::string, double> times_;
};

}  // namespace


int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
