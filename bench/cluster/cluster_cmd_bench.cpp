// `orvanel cluster init --root R` (a rehearsal: pre-cluster backup, TLS
// files, cluster configuration, cluster.json) into a fresh copy of an
// installed rehearsal tree on tmpfs, against `cp -r` of the tree that init
// leaves, in the same run. Goal: at most 10x the copy. Pair/InitThenCopy
// runs the two in turns.
//
//   build/bench/cluster_cmd_bench     (ORVANEL_BINARY: another engine)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/base/context.h"
#include "internal/proc/proc.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

// ORVANEL_BINARY, else the engine of this benchmark's own build folder
// (<build>/bench/ beside <build>/cmd/orvanel/), whatever the folder's name.
std::string binary() {
  const char* b = std::getenv("ORVANEL_BINARY");
  if (b && *b) return b;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "build/cmd/orvanel/orvanel";
  return (self.parent_path().parent_path() / "cmd" / "orvanel" / "orvanel").string();
}

void Must(const std::vector<std::string>& argv) {
  auto run = proc::Run(bg, argv);
  if (!run || !run->ok()) {
    benchfix::Die(fmt::format("{} failed: {}{}", argv[0].c_str(), run ? run->err.c_str() : run.error().message().c_str(),
                 run ? run->out.c_str() : ""));
  }
}

// An installed rehearsal tree on tmpfs to start each init from.
struct Fixture {
  std::string dir;
  std::string installed;
  int n = 0;
  Fixture() {
    char tmpl[] = "/dev/shm/cluster-cmd-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) benchfix::Die("failed");
    dir = tmpl;
    installed = dir + "/installed";
    Must({binary(), "install", "--root", installed, "--yes"});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string fresh() {
    std::string r = fmt::format("{}/r{}", dir, ++n);
    Must({"cp", "-r", installed, r});
    return r;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::string lastInit;
// Mean seconds of each, measured apart from the library's own timing.
double initSum = 0, copySum = 0;
int inits = 0, copies = 0;

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_ClusterInit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string r = F().fresh();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Must({binary(), "cluster", "init", "--addr", "10.0.0.5", "--name", "n1", "--root", r, "--yes"});
    initSum += since(start);
    ++inits;
    state.PauseTiming();
    if (!lastInit.empty()) fs::remove_all(lastInit);
    lastInit = r;
    state.ResumeTiming();
  }
}

void BM_CopyOfTheTree(benchmark::State& state) {
  if (lastInit.empty()) return state.SkipWithError("no init ran");
  for (auto _ : state) {
    std::string to = lastInit + ".copy";
    auto start = std::chrono::steady_clock::now();
    Must({"cp", "-r", lastInit, to});
    copySum += since(start);
    ++copies;
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ClusterInit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CopyOfTheTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The two in turns: each init into a fresh copy (made, and the last init's
// tree removed, untimed), each copy of the last init's tree removed after.
void BM_Pair(benchmark::State& state) {
  std::string root, previous, copy;
  bench::RunPair(
      state, "cluster init/cp -r of the tree it leaves",
      bench::WithReset([&] { Must({binary(), "cluster", "init", "--addr", "10.0.0.5", "--name", "n1", "--root", root, "--yes"}); },
                       [&] {
                         if (!previous.empty()) fs::remove_all(previous);
                         previous = root;
                         root = F().fresh();
                       }),
      bench::WithReset(
          [&] {
            copy = root + ".copy";
            Must({"cp", "-r", root, copy});
          },
          [&] {
            if (!copy.empty()) fs::remove_all(copy);
          }),
      {.warmup = 1, .alternate = true});
  for (const std::string& r : {previous, root, copy}) {
    if (!r.empty()) fs::remove_all(r);
  }
}
BENCHMARK(BM_Pair)->Name("Pair/InitThenCopy")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (inits > 0 && copies > 0) {
    double a = initSum / inits, b = copySum / copies;
    std::printf("cluster init %.1f ms, cp -r of the tree it leaves %.1f ms: %.2fx\n", a * 1e3, b * 1e3,
                a / b);
  }
  benchmark::Shutdown();
  return 0;
}
