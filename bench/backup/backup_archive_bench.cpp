// Writing and then verifying a backup archive of a tree of 1,000 files
// (2 GiB unless ORVANEL_BENCH_BACKUP_MIB says otherwise) against `tar -czf`
// then `gzip -t` of the same tree, in one run. Both compress at the deflate
// library's default level; the archive also hashes every byte twice (once
// written, once verified). Goal: at most 1.3x. Prints the ratio at the end;
// Pair/ArchiveThenTar runs the two in turns (3 rounds).
//
//   build/bench/backup_archive_bench
#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/backup/archive.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct Fixture {
  benchfix::TempDir dir{"backup-bench"};
  std::string tree = dir / "engine";
  int64_t bytes = 0;

  Fixture() {
    const char* mib = std::getenv("ORVANEL_BENCH_BACKUP_MIB");
    int64_t total = (mib ? std::atoll(mib) : 2048) << 20;
    // Text of a 64-letter alphabet: compresses about as far as the engine's
    // documents and logs do.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
    uint64_t x = 88172645463325252ull;
    std::string buf(total / 1000, '\0');
    for (int i = 0; i < 1000; ++i) {
      for (auto& c : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = kLetters[x & 63];
      }
      std::string path = tree + fmt::format("/d{:02d}/f{:04d}.dat", i % 50, i);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << buf;
      bytes += static_cast<int64_t>(buf.size());
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double ours = 0, theirs = 0;

// One archive written and verified, its time in ours.
void archiveOnce(Fixture& f) {
  std::string out = f.dir / "ours.tar.gz";
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  backup::FdWriter w(fd);
  backup::Manifest m{.Name = "orvanel-20260101T020000Z", .Created = absl::Now()};
  if (!backup::Write(w, m, {{"engine", f.tree, {}}})) benchfix::Die("failed");
  ::close(fd);
  auto in = fsutil::stream::File::Open(out);
  if (!in || !backup::Verify(**in, backup::kTrees)) benchfix::Die("failed");
  ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void tarOnce(Fixture& f) {
  std::string out = f.dir / "tar.tar.gz";
  auto start = std::chrono::steady_clock::now();
  std::string cmd = fmt::format("tar -czf '{}' -C '{}' engine && gzip -t '{}'", out, f.dir.path(), out);
  if (std::system(cmd.c_str()) != 0) benchfix::Die("failed");
  theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WriteThenVerify(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) archiveOnce(f);
  state.SetBytesProcessed(f.bytes * state.iterations());
}

void BM_TarThenGzipTest(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) tarOnce(f);
  state.SetBytesProcessed(f.bytes * state.iterations());
}

void BM_Pair(benchmark::State& state) {
  auto& f = F();
  orvanel::bench::RunPair(
      state, "archive write and verify/tar -czf and gzip -t", [&] { archiveOnce(f); }, [&] { tarOnce(f); },
      {.alternate = true});
}

BENCHMARK(BM_WriteThenVerify)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TarThenGzipTest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Pair)->Name("Pair/ArchiveThenTar")->Iterations(orvanel::bench::PairRounds(3))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours > 0 && theirs > 0) {
    std::printf("archive write+verify %.2fs, tar -czf + gzip -t %.2fs: %.2fx\n", ours, theirs,
                ours / theirs);
  }
  return 0;
}
