// A job's state and output as the root helper answers a poll: `Status` of a
// running job 256 KiB before the end of a 100 MiB output.log (Ops/Status;
// ORVANEL_BENCH_MIB sizes it), against one 256 KiB `pread` at the same place
// of the same file, in the same run (Pread/Piece). Goal: at most 2x.
// Pair/StatusThenPread runs the two in turns.
//
//   build/bench/ops_status_bench
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <absl/time/clock.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/ops/run/runner.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct fixture {
  benchfix::TempDir root{"ops-status-bench"};
  std::string id = "20261218T020000Z-0000aa";
  std::string log;
  int64_t at = 0;

  fixture() {
    const char* mib = std::getenv("ORVANEL_BENCH_MIB");
    int64_t size = (mib && *mib ? std::atoll(mib) : 100) << 20;
    std::string dir = ops::Dir(root.path()) + "/" + id;
    std::filesystem::create_directories(dir);
    ops::Job job{.ID = id, .Op = "backup", .Title = "Back up now", .Command = "orvanel backup", .Actor = "alice",
                 .Started = absl::Now(), .Unit = "orvanel-op-" + id, .Args = {"backup"}, .State = "running"};
    if (!ops::writeRecordOf(dir + "/job.json", job)) benchfix::Die("failed");
    log = dir + "/output.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string line = "==> [3/7] copying the events part: 1,234,567 rows of 9,876,543\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    block.resize(1 << 20);
    for (int64_t n = 0; n < size; n += static_cast<int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) benchfix::Die("failed");
    }
    ::close(fd);
    at = size - static_cast<int64_t>(ops::kOutputPiece);
  }
};

// Removed with its directory when the run ends.
fixture& fix() {
  static fixture f;
  return f;
}

void BM_Status(benchmark::State& state) {
  auto& f = fix();
  ops::Runner r{.Paths = {f.root.path()}};
  for (auto _ : state) {
    auto j = r.Status(f.id, f.at);
    if (!j || j->Output.size() != ops::kOutputPiece) state.SkipWithError("no whole piece");
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_Status)->Name("Ops/Status")->Unit(benchmark::kMicrosecond);

void preadOnce(benchmark::State& state, fixture& f) {
  int fd = ::open(f.log.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(ops::kOutputPiece, '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), f.at);
  ::close(fd);
  if (n != static_cast<ssize_t>(buf.size())) state.SkipWithError("short read");
  benchmark::DoNotOptimize(buf);
}

void BM_Pread(benchmark::State& state) {
  auto& f = fix();
  for (auto _ : state) preadOnce(state, f);
}
BENCHMARK(BM_Pread)->Name("Pread/Piece")->Unit(benchmark::kMicrosecond);

void BM_Pair(benchmark::State& state) {
  auto& f = fix();
  ops::Runner r{.Paths = {f.root.path()}};
  orvanel::bench::RunPair(
      state, "Status/pread of the piece",
      [&] {
        auto j = r.Status(f.id, f.at);
        if (!j || j->Output.size() != ops::kOutputPiece) state.SkipWithError("no whole piece");
        benchmark::DoNotOptimize(j);
      },
      [&] { preadOnce(state, f); },
      {.reps = 200, .warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/StatusThenPread")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
