// The installer's confined owner change and its command runner against the
// platform's own tools, in the same run (needs root):
//
//   build/bench/install_confine_bench --benchmark_counters_tabular=true
//
// Tree/ChownTree hands a tree of about 100,000 entries (six levels of
// directories, three wide, each last directory holding 91 files and 45
// symbolic links) to another owner and back, one change per iteration;
// Tree/ChownR does the same with coreutils' `chown -R -h` over a copy of the
// tree; Tree/Pair runs the two in turns and prints their ratio. Goal:
// ChownTree at most 1.5 times ChownR. Run/Sys runs /bin/true
// through Sys::Run (logged to a discarding Log); Run/Spawn is a bare
// posix_spawn and waitpid of it; Run/Pair runs the two in turns (100 of
// each a round) and prints their ratio. Goal: at most 1.2 times.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/install/sys.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "bench/die.h"
#include "bench/interleave.h"

namespace {

using namespace orvanel;

void Fill(int dir, int depth) {
  if (depth == 6) {
    for (int i = 0; i < 91; ++i) {
      int fd = ::openat(dir, fmt::format("f{}", i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    for (int i = 0; i < 45; ++i) (void)::symlinkat(fmt::format("f{}", i).c_str(), dir, fmt::format("l{}", i).c_str());
    return;
  }
  for (int i = 0; i < 3; ++i) {
    std::string name = fmt::format("d{}", i);
    ::mkdirat(dir, name.c_str(), 0755);
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) continue;
    Fill(sub, depth + 1);
    ::close(sub);
  }
}

struct Trees {
  benchfix::TempDir dir{"confine-bench"};
  std::string ours = dir / "ours";
  std::string theirs = dir / "theirs";
  Trees() {
    for (const auto& t : {ours, theirs}) {
      ::mkdir(t.c_str(), 0755);
      int fd = ::open(t.c_str(), O_RDONLY | O_DIRECTORY);
      Fill(fd, 0);
      ::close(fd);
    }
  }
};

Trees& Shared() {
  static Trees t;
  return t;
}

void BM_ChownTree(benchmark::State& state) {
  auto& t = Shared();
  install::Log log;
  install::Sys sys(&log, false);
  bool flip = false;
  for (auto _ : state) {
    auto st = sys.ChownTree(t.ours, flip ? "" : "nobody", flip ? "" : "nogroup");
    if (!st) state.SkipWithError(st.error().message().c_str());
    flip = !flip;
  }
  state.counters["entries"] = 100236;
}

void BM_ChownR(benchmark::State& state) {
  auto& t = Shared();
  bool flip = false;
  for (auto _ : state) {
    auto run = proc::Run(base::Context::Background(), {"chown", "-R", "-h", flip ? "0:0" : "65534:65534", t.theirs});
    if (!run || !run->ok()) state.SkipWithError("chown -R failed");
    flip = !flip;
  }
}

// The two in turns, each round one change of each tree, so that both meet
// the same load.
void BM_ChownPair(benchmark::State& state) {
  auto& t = Shared();
  install::Log log;
  install::Sys sys(&log, false);
  bool flip = false;
  bench::RunPair(
      state, "ChownTree/chown -R -h entries 100236",
      [&] {
        if (auto st = sys.ChownTree(t.ours, flip ? "" : "nobody", flip ? "" : "nogroup"); !st) {
          state.SkipWithError(st.error().message().c_str());
        }
      },
      [&] {
        auto run = proc::Run(base::Context::Background(), {"chown", "-R", "-h", flip ? "0:0" : "65534:65534", t.theirs});
        if (!run || !run->ok()) state.SkipWithError("chown -R failed");
        flip = !flip;
      });
}

void BM_SysRun(benchmark::State& state) {
  install::Log log;
  install::Sys sys(&log, false);
  for (auto _ : state) {
    if (!sys.Run(base::Context::Background(), "/bin/true", {})) state.SkipWithError("true failed");
  }
}

void BM_Spawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status;
    ::waitpid(pid, &status, 0);
  }
}

void BM_RunPair(benchmark::State& state) {
  install::Log log;
  install::Sys sys(&log, false);
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  bench::RunPair(
      state, "Sys::Run/posix_spawn of /bin/true",
      [&] {
        if (!sys.Run(base::Context::Background(), "/bin/true", {})) state.SkipWithError("true failed");
      },
      [&] {
        pid_t pid;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
        int status;
        ::waitpid(pid, &status, 0);
      },
      {.reps = 100, .warmup = 1, .alternate = true});
}

BENCHMARK(BM_ChownTree)->Name("Tree/ChownTree")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChownR)->Name("Tree/ChownR")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChownPair)->Name("Tree/Pair")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);
BENCHMARK(BM_SysRun)->Name("Run/Sys")->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_Spawn)->Name("Run/Spawn")->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_RunPair)->Name("Run/Pair")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
