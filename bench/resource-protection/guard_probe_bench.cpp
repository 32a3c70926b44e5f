// The resource guard's probe and judging.
//
//   build/bench/guard_probe_bench
//
// Reference, in the same run:
// - Probe/Sample (1,000 HostProber samples of six uses on three filesystems,
//   with a stand-in client) against Probe/Queries (the same four queries sent
//   alone through ch::Client, 1,000 times). Goal: the probe's own work
//   (Sample less Queries) at most 10 % of Queries.
// - Judge/FS (10,000 judgeFS calls on a tracker of 37 points) against
//   Judge/Statvfs (one statvfs call each). Goal: at most 1x.
// Pair/SampleThenQueries and Pair/FSThenStatvfs run each against its
// reference in turns and print the ratios to quote (bench/interleave.h).
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE (as
// $ORVANEL_TEST_CLICKHOUSE_USER) when set, else starts one.
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/guard/judge.h"
#include "internal/guard/probe.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct Fixture {
  benchfix::ClickHouse ch;
  benchfix::TempDir dir{"guard-bench"};
  guard::HostProber prober;

  Fixture() {
    auto opened = benchfix::OpenClickHouse();
    if (!opened) {
      fmt::print(stderr, "guard_probe_bench: {}\n", opened.error().message());
      std::exit(1);
    }
    ch = std::move(*opened);
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "logs");
    prober = guard::HostProber({{dir / "data", "the engine's data"},
                                {dir / "logs", "the logs"},
                                {"/dev/shm/guard-bench/buffer", "Vector's buffer"},
                                {"/dev/shm", "the nightly backups"},
                                {"/proc/self", "ClickHouse's backups"},
                                {"/proc/guard-bench", "other"}},
                               ch.client, "orvanel_guard_bench");
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void ProbeSample(benchmark::State& state) {
  const auto ctx = base::Context::Background();
  base::Time now = absl::FromUnixSeconds(1800000000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(F().prober.Sample(ctx, now));
    now += absl::Seconds(5);
  }
}
BENCHMARK(ProbeSample)->Name("Probe/Sample")->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The four queries of a sample, sent alone.
void Queries(const base::Context& ctx) {
  const ch::Client& c = *F().ch.client;
  const char* queries[] = {
      "SELECT name, path, free_space, total_space, type FROM system.disks",
      "SELECT disk_name, partition_id, sum(bytes_on_disk) FROM system.parts WHERE active AND database = "
      "'orvanel_guard_bench' AND table = 'events' GROUP BY disk_name, partition_id",
      "SELECT disk_name, sum(bytes_on_disk) FROM system.parts WHERE NOT active GROUP BY disk_name",
      "SELECT (SELECT toInt64(value) FROM system.metrics WHERE metric = 'MemoryTracking'), (SELECT "
      "toInt64OrZero(value) FROM system.server_settings WHERE name = 'max_server_memory_usage')",
  };
  for (const char* q : queries) benchmark::DoNotOptimize(c.QueryWith(ctx, q, "", 0, {}));
}

void ProbeQueries(benchmark::State& state) {
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  for (auto _ : state) Queries(ctx);
}
BENCHMARK(ProbeQueries)->Name("Probe/Queries")->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A filesystem judged on a tracker of 37 points, growing a page a call.
struct Judged {
  const guard::Settings s = guard::Defaults();
  guard::tracker t;
  guard::FS f;
  base::Time now = absl::FromUnixSeconds(1800000000);
  Judged() {
    f.Key = "dev:8:1";
    f.Mount = "/data";
    f.Uses = {{"/data/orvanel", "the engine's data"}};
    f.Total = int64_t{100} << 30;
    f.Avail = int64_t{30} << 30;
    f.Used = f.Total - f.Avail;
    for (int i = 0; i < 37; ++i) {
      guard::judgeFS(t, now, f, s);
      now += absl::Seconds(5);
    }
  }
  void Judge() {
    f.Used += 4096;
    f.Avail -= 4096;
    benchmark::DoNotOptimize(guard::judgeFS(t, now, f, s));
    now += absl::Seconds(5);
  }
};

void JudgeFS(benchmark::State& state) {
  Judged j;
  for (auto _ : state) j.Judge();
  state.counters["points"] = static_cast<double>(j.t.points.size());
}
BENCHMARK(JudgeFS)->Name("Judge/FS")->Iterations(10000);

void JudgeStatvfs(benchmark::State& state) {
  const std::string path = F().dir.path();
  struct statvfs v{};
  for (auto _ : state) benchmark::DoNotOptimize(::statvfs(path.c_str(), &v));
}
BENCHMARK(JudgeStatvfs)->Name("Judge/Statvfs")->Iterations(10000);

// A sample and its four queries in turns, 50 of each a round, on the wall
// clock (the queries wait on ClickHouse).
void PairSample(benchmark::State& state) {
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
  base::Time now = absl::FromUnixSeconds(1800000000);
  orvanel::bench::RunPair(
      state, "probe sample/its queries",
      [&] {
        benchmark::DoNotOptimize(F().prober.Sample(ctx, now));
        now += absl::Seconds(5);
      },
      [&] { Queries(ctx); }, {.reps = 50, .warmup = 1});
}
BENCHMARK(PairSample)->Name("Pair/SampleThenQueries")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// judgeFS and statvfs in turns, 10,000 of each a round.
void PairJudge(benchmark::State& state) {
  Judged j;
  const std::string path = F().dir.path();
  struct statvfs v{};
  orvanel::bench::RunPair(
      state, "judge fs/statvfs", [&] { j.Judge(); }, [&] { benchmark::DoNotOptimize(::statvfs(path.c_str(), &v)); },
      10000, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(PairJudge)->Name("Pair/FSThenStatvfs")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
