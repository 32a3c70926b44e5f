// The installer's checked download and extraction of a 300 MiB release
// archive against the plain tools on the same bytes, in the same run:
//
//   build/bench/install_fetch_bench --benchmark_counters_tabular=true
//
// Download/Fetch is install::Fetch from a loopback python3 http.server
// (download, SHA-512 while writing, flush, rename); Download/CurlTeeSha512 is
// `curl -s URL | tee FILE | sha512sum` from the same server. Extract/Member is
// install::ExtractMember of the 300 MiB member (the whole archive hashed as it
// is read); Extract/TarXzO is `tar -xzOf ARCHIVE MEMBER > FILE`. Goal: each
// at most 1.3 times its reference, with the process's peak RSS (the
// "peak_rss_mib" counter of the two ours) under 64 MiB. Pair/FetchThenCurl
// and Pair/MemberThenTar run each against its reference in turns and print
// the ratios to quote (bench/interleave.h).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/interleave.h"
#include "internal/install/artifacts.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "bench/peak_rss.h"
#include "bench/die.h"

namespace {

using namespace orvanel;

const base::Context bg = base::Context::Background();
constexpr int64_t kSize = int64_t{300} << 20;

std::string Sh(const std::string& script) {
  auto run = proc::Run(bg, {"sh", "-c", script});
  if (!run || !run->ok()) return run ? run->err : run.error().message();
  return "";
}

struct Fixture {
  benchfix::TempDir dir{"fetch-bench"};
  std::string served = dir / "served";
  std::string archive = served + "/ch.tgz";
  std::string cache = dir / "cache";
  pid_t server = -1;
  int port = 0;
  install::Artifact art;
  std::string error;

  Fixture() {
    std::filesystem::create_directories(dir / "tree/pkg/usr/bin");
    std::filesystem::create_directories(served);
    // Bytes gzip cannot shrink, as a release executable nearly is not: the
    // archive is about as large as the member, the worst case for both.
    {
      std::FILE* f = std::fopen((dir / "tree/pkg/usr/bin/clickhouse").c_str(), "wb");
      std::mt19937_64 rng(7);
      std::vector<uint64_t> buf(1 << 17);
      for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(buf.size() * 8)) {
        for (auto& w : buf) w = rng();
        std::fwrite(buf.data(), 8, buf.size(), f);
      }
      std::fclose(f);
    }
    error = Sh(fmt::format("tar --sort=name --mtime=@0 -C {} -cf - pkg | gzip -n -1 > {}", dir / "tree", archive));
    std::filesystem::remove_all(dir / "tree");
    auto sum = proc::Run(bg, {"sha512sum", archive});
    if (!sum || !sum->ok()) error = "sha512sum failed";
    port = testutil::FreePort();
    server = testutil::Spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                              "--directory", served},
                             {.out = dir / "server.log"});
    if (!testutil::WaitPort(port)) error = "the http.server did not start";
    art = install::Artifact{"ch.tgz", fmt::format("http://127.0.0.1:{}/ch.tgz", port), "",
                            sum ? sum->out.substr(0, 128) : "", "/usr/bin/clickhouse", "clickhouse"};
  }
  ~Fixture() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

double PeakRSSMiB() { return static_cast<double>(orvanel::bench::MaxRSSKiB()) / 1024.0; }

void BM_Fetch(benchmark::State& state) {
  auto& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  install::Log log;
  for (auto _ : state) {
    std::filesystem::remove(f.cache + "/ch.tgz");
    auto got = install::Fetch(bg, log, f.cache, f.art);
    if (!got) return state.SkipWithError(got.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_Fetch)->Name("Download/Fetch")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Curl(benchmark::State& state) {
  auto& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string out = f.dir / "curl.tgz";
  for (auto _ : state) {
    std::string err = Sh(fmt::format("curl -s {} | tee {} | sha512sum > /dev/null", f.art.URL, out));
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Curl)->Name("Download/CurlTeeSha512")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract(benchmark::State& state) {
  auto& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string dest = f.dir / "bin/clickhouse";
  for (auto _ : state) {
    auto st = install::ExtractMember(f.archive, dest, f.art);
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_Extract)->Name("Extract/Member")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tar(benchmark::State& state) {
  auto& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string dest = f.dir / "tar-clickhouse";
  for (auto _ : state) {
    std::string err = Sh(fmt::format("tar -xzOf {} pkg/usr/bin/clickhouse > {}", f.archive, dest));
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Tar)->Name("Extract/TarXzO")->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours and the plain tools in turns: the download (the cached copy removed
// untimed before each Fetch) with arg 0, the extraction with arg 1.
void BM_Pair(benchmark::State& state) {
  auto& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  install::Log log;
  auto sh = [&](const std::string& script) {
    std::string err = Sh(script);
    if (!err.empty()) state.SkipWithError(err.c_str());
  };
  if (state.range(0) == 0) {
    const std::string out = f.dir / "curl.tgz";
    orvanel::bench::RunPair(
        state, "fetch/curl tee sha512sum",
        orvanel::bench::WithReset(
            [&] {
              auto got = install::Fetch(bg, log, f.cache, f.art);
              if (!got) state.SkipWithError(got.error().message().c_str());
            },
            [&] { std::filesystem::remove(f.cache + "/ch.tgz"); }),
        [&] { sh(fmt::format("curl -s {} | tee {} | sha512sum > /dev/null", f.art.URL, out)); });
    return;
  }
  const std::string dest = f.dir / "bin/clickhouse", tar_dest = f.dir / "tar-clickhouse";
  orvanel::bench::RunPair(
      state, "extract member/tar xzO",
      [&] {
        auto st = install::ExtractMember(f.archive, dest, f.art);
        if (!st) state.SkipWithError(st.error().message().c_str());
      },
      [&] { sh(fmt::format("tar -xzOf {} pkg/usr/bin/clickhouse > {}", f.archive, tar_dest)); });
}
BENCHMARK(BM_Pair)
    ->Name("Pair/FetchThenCurl")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();
BENCHMARK(BM_Pair)
    ->Name("Pair/MemberThenTar")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
