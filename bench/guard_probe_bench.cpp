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
#include "internal/guard/judge.h"
#include "internal/guard/probe.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct Fixture {
  benchfix::ClickHouse ch;
  testutil::TempDir dir{"guard-bench"};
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

void ProbeQueries(benchmark::State& state) {
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  const ch::Client& c = *F().ch.client;
  const char* queries[] = {
      "SELECT name, path, free_space, total_space, type FROM system.disks",
      "SELECT disk_name, partition_id, sum(bytes_on_disk) FROM system.parts WHERE active AND database = "
      "'orvanel_guard_bench' AND table = 'events' GROUP BY disk_name, partition_id",
      "SELECT disk_name, sum(bytes_on_disk) FROM system.parts WHERE NOT active GROUP BY disk_name",
      "SELECT (SELECT toInt64(value) FROM system.metrics WHERE metric = 'MemoryTracking'), (SELECT "
      "toInt64OrZero(value) FROM system.server_settings WHERE name = 'max_server_memory_usage')",
  };
  for (auto _ : state) {
    for (const char* q : queries) benchmark::DoNotOptimize(c.QueryWith(ctx, q, "", 0, {}));
  }
}
BENCHMARK(ProbeQueries)->Name("Probe/Queries")->Iterations(1000)->Unit(benchmark::kMicrosecond);

void JudgeFS(benchmark::State& state) {
  const guard::Settings s = guard::Defaults();
  guard::tracker t;
  guard::FS f;
  f.Key = "dev:8:1";
  f.Mount = "/data";
  f.Uses = {{"/data/orvanel", "the engine's data"}};
  f.Total = int64_t{100} << 30;
  f.Avail = int64_t{30} << 30;
  f.Used = f.Total - f.Avail;
  base::Time now = absl::FromUnixSeconds(1800000000);
  for (int i = 0; i < 37; ++i) {
    guard::judgeFS(t, now, f, s);
    now += absl::Seconds(5);
  }
  for (auto _ : state) {
    f.Used += 4096;
    f.Avail -= 4096;
    benchmark::DoNotOptimize(guard::judgeFS(t, now, f, s));
    now += absl::Seconds(5);
  }
  state.counters["points"] = static_cast<double>(t.points.size());
}
BENCHMARK(JudgeFS)->Name("Judge/FS")->Iterations(10000);

void JudgeStatvfs(benchmark::State& state) {
  const std::string path = F().dir.path();
  struct statvfs v{};
  for (auto _ : state) benchmark::DoNotOptimize(::statvfs(path.c_str(), &v));
}
BENCHMARK(JudgeStatvfs)->Name("Judge/Statvfs")->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
