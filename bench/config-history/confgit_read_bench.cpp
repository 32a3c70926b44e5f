// The history's log of 500 commits over a 2,000-file tree, each commit
// changing one file, against git log --name-status of the same range from
// the shell. The goal is at least 0.8x git's own rate (1.25x its time or
// less). Pair/LogThenShellGitLog runs the two in turns.
//
//   build/bench/confgit_read_bench
#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/confgit/open.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// dir comes first so that it is removed only after repo is gone.
struct Fixture {
  benchfix::TempDir dir{"confgit-read-bench"};
  std::shared_ptr<confgit::Repo> repo;
  Fixture() {
    auto s = state::OpenFiles(dir.path());
    if (!s) benchfix::Die("failed");
    std::shared_ptr<state::Store> st(std::move(*s));
    // Open has to come before the import: the stream goes into config.git and its first commit
    // starts from refs/heads/main^0, so both the repository and a commit on main must already be
    // there.
    auto r = confgit::Open(base::Context::Background(), {.Dir = dir.path(), .State = st});
    if (!r || !(*r)->Available()) benchfix::Die("failed");
    repo = *r;
    // 2,000 files in one commit, then 500 commits of one change each.
    std::string stream = "commit refs/heads/main\ncommitter x <x@x> 1700000000 +0000\ndata 5\nmany\nfrom refs/heads/main^0\n";
    for (int i = 0; i < 2000; ++i) {
      // The length given to fast-import counts bytes and includes the text's own newline: for d7
      // it is 37. The extra newline after the data is one that fast-import accepts.
      std::string data = fmt::format("{{\"id\": \"d{}\", \"title\": \"Dashboard {}\"}}\n", i, i);
      stream += fmt::format("M 100644 inline dashboards/d{}.json\ndata {}\n{}\n", i, data.size(), data);
    }
    // These commits name no parent, so fast-import puts each on the branch's current tip. c stays
    // below 2,000, so they change 500 different files, d0 to d499.
    for (int c = 0; c < 500; ++c) {
      std::string msg = fmt::format("dashboard.update d{}\n\nRequest-Id: r-{}\nVia: session\n", c % 2000, c);
      std::string data = fmt::format("{{\"id\": \"d{}\", \"rev\": {}}}\n", c % 2000, c);
      // The message ends in a newline, so the M command that follows its counted bytes starts on a
      // line of its own. The times rise by a second a commit, from 1700000001 to 1700000500.
      stream += fmt::format("commit refs/heads/main\ncommitter x <x@x> {} +0000\ndata {}\n{}M 100644 inline "
                            "dashboards/d{}.json\ndata {}\n{}\n",
                            1700000001 + c, msg.size(), msg, c % 2000, data.size(), data);
    }
    // With --done, fast-import treats a stream that lacks this command as an error, so a cut-off
    // stream can't pass for a complete one.
    stream += "done\n";
    auto ran = proc::Run(base::Context::Background(),
                         {"git", "--git-dir=" + dir.path() + "/config.git", "fast-import", "--quiet", "--done"},
                         {.stdin_data = stream});
    if (!ran || ran->status != 0) benchfix::Die("failed");
  }
};

// Built once and shared by all rows, which only read the history.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Log500(benchmark::State& state) {
  auto& f = F();
  auto bg = base::Context::Background();
  for (auto _ : state) {
    // The 500 newest commits are the one-file ones, so the 2,000-file commit below them stays out
    // of the range.
    auto log = f.repo->Log(bg, 500, "");
    if (!log || log->size() != 500) benchfix::Die("failed");
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_Log500)->Unit(benchmark::kMillisecond);

void BM_ShellGitLog500(benchmark::State& state) {
  auto& f = F();
  auto bg = base::Context::Background();
  // The path is quoted because the command goes through sh, whose start is part of the measured
  // time.
  std::string cmd = "git --git-dir='" + f.dir.path() + "/config.git' log --name-status -n 500 main";
  for (auto _ : state) {
    auto r = proc::Run(bg, {"sh", "-c", cmd});
    if (!r || r->status != 0) benchfix::Die("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ShellGitLog500)->Unit(benchmark::kMillisecond);

void BM_Pair(benchmark::State& state) {
  auto& f = F();
  auto bg = base::Context::Background();
  std::string cmd = "git --git-dir='" + f.dir.path() + "/config.git' log --name-status -n 500 main";
  // A failure on either side ends the run, so the ratio never includes a short or failed log.
  orvanel::bench::RunPair(
      state, "Log/git log --name-status of 500",
      [&] {
        auto log = f.repo->Log(bg, 500, "");
        if (!log || log->size() != 500) benchfix::Die("failed");
      },
      [&] {
        auto r = proc::Run(bg, {"sh", "-c", cmd});
        if (!r || r->status != 0) benchfix::Die("failed");
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/LogThenShellGitLog")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
