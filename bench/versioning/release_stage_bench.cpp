// Staging a release: Staging::Put of a file (hashed and written in one pass)
// and Staging::Get (the staged executable hashed again), over
// ORVANEL_BENCH_RELEASE_MIB MiB (512). bench/versioning/release_stage.sh runs it beside
// sha256sum and cp of the same file; Pair/PutThenSumAndCp and
// Pair/GetThenSum run each against those programs in turns in the one
// process and print the ratios to quote (bench/interleave.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/stream.h"
#include "internal/release/stage.h"
#include "internal/release/testing.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

int64_t Size() {
  const char* mib = std::getenv("ORVANEL_BENCH_RELEASE_MIB");
  if (mib == nullptr) mib = std::getenv("ORVANEL_BENCH_MIB");  // the smoke run's small size
  return (mib ? std::atoll(mib) : 512) << 20;
}

struct Fixture {
  release::TestKeys keys;
  benchfix::TempDir dir{"release-stage-bench"};
  std::string file = dir / "orvanel-linux-amd64";
  release::Manifest m;
  Fixture() {
    std::string piece(1 << 20, 'e');
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t left = Size(); left > 0; left -= static_cast<int64_t>(piece.size())) fsutil::WriteFully(fd, piece);
    ::close(fd);
    auto sum = release::FileSum(file);
    m.Version = "1.9.1";
    m.Files = {{"orvanel-linux-amd64", sum->first, sum->second}};
    m.Signed = absl::Now();
    m = release::Sign(keys.release, m);
  }
};

void BM_StagePut(benchmark::State& state) {
  Fixture f;
  release::Staging s{f.dir / "upgrades"};
  for (auto _ : state) {
    auto in = fsutil::stream::File::Open(f.file);
    auto rec = s.Put(**in, "amd64", "bench", f.m, "", absl::Now());
    if (!rec) {
      state.SkipWithError(rec.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Size());
}
BENCHMARK(BM_StagePut)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StageGet(benchmark::State& state) {
  Fixture f;
  release::Staging s{f.dir / "upgrades"};
  auto in = fsutil::stream::File::Open(f.file);
  if (!s.Put(**in, "amd64", "bench", f.m, "", absl::Now())) {
    state.SkipWithError("put");
    return;
  }
  for (auto _ : state) {
    if (!s.Get("1.9.1")) {
      state.SkipWithError("get");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Size());
}
BENCHMARK(BM_StageGet)->Unit(benchmark::kMillisecond)->Iterations(3);

// A shell command's run; false when it failed.
bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Put against `sha256sum F && cp F D`, Get against `sha256sum` of the staged
// executable, in turns.
void BM_Pair(benchmark::State& state) {
  const bool get = state.range(0) == 1;
  Fixture f;
  release::Staging s{f.dir / "upgrades"};
  const std::string copies = f.dir / "copies";
  if (!Run(fmt::format("mkdir -p {}", copies))) state.SkipWithError("mkdir");
  auto put = [&] {
    auto in = fsutil::stream::File::Open(f.file);
    auto rec = s.Put(**in, "amd64", "bench", f.m, "", absl::Now());
    if (!rec) state.SkipWithError(rec.error().message().c_str());
  };
  if (!get) {
    orvanel::bench::RunPair(state, "stage put/sha256sum and cp", put, [&] {
      if (!Run(fmt::format("sha256sum {} >/dev/null && cp {} {}/f", f.file, f.file, copies))) {
        state.SkipWithError("sha256sum or cp");
      }
    });
    return;
  }
  put();
  orvanel::bench::RunPair(
      state, "stage get/sha256sum",
      [&] {
        if (!s.Get("1.9.1")) state.SkipWithError("get");
      },
      [&] {
        if (!Run(fmt::format("sha256sum {} >/dev/null", f.file))) state.SkipWithError("sha256sum");
      });
}
BENCHMARK(BM_Pair)
    ->Name("Pair/PutThenSumAndCp")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();
BENCHMARK(BM_Pair)
    ->Name("Pair/GetThenSum")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
