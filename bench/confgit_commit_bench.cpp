// A configuration-history commit of one changed file on a 2,000-file tree
// (export, scan, lock, the committed tree's listing and fast-import),
// against piping the same fast-import stream into git fast-import from the
// shell. The goal is at least 0.8x the shell's rate.
//
//   build/bench/confgit_commit_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/confgit/commit.h"
#include "internal/confgit/open.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// Only element 0 carries changed as its rev, the rest stay at 0, so two calls with the same n and
// different changed values differ in one dashboard: Dashboards(3, 7) gives revs 7, 0 and 0.
std::string Dashboards(int n, int changed) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"({}{{"id":"dash-{}","title":"Dashboard {}","rev":{},"panels":[{{"query":"index=main | stats count by host","viz":"bar"}}]}})",
        i ? "," : "", i, i, i == 0 ? changed : 0);
  }
  return out + "]";
}

// dir is declared first so that it is destroyed last, after the store and the repository that work
// inside it.
struct Fixture {
  testutil::TempDir dir{"confgit-commit-bench"};
  std::shared_ptr<state::Store> store;
  std::shared_ptr<confgit::Repo> repo;
  int rev = 0;
  Fixture() {
    auto s = state::OpenFiles(dir.path());
    if (!s) std::abort();
    store = std::shared_ptr<state::Store>(std::move(*s));
    // 1,999 dashboards and the README.
    if (!store->Write("dashboards.json", Dashboards(1999, 0), "*")) std::abort();
    // The repository gets the same store object the benchmarks write to, so Flush works from their
    // latest Write.
    auto r = confgit::Open(base::Context::Background(), {.Dir = dir.path(), .State = store});
    if (!r || !(*r)->Available()) std::abort();
    repo = *r;
  }
};

// Built on the first call and shared by both benchmarks; rev keeps rising across them, so no write
// repeats an earlier document.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_CommitOneChangedFile(benchmark::State& state) {
  auto& f = F();
  auto bg = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.store->Write("dashboards.json", Dashboards(1999, ++f.rev), "*")) std::abort();
    state.ResumeTiming();
    if (!f.repo->Flush(bg)) std::abort();
  }
}
BENCHMARK(BM_CommitOneChangedFile)->Unit(benchmark::kMillisecond);

void BM_ShellFastImport(benchmark::State& state) {
  auto& f = F();
  auto bg = base::Context::Background();
  std::string git_dir = f.dir.path() + "/shell.git";
  proc::Run(bg, {"git", "init", "--bare", "--quiet", "--initial-branch=main", git_dir});
  std::string cmd = "git --git-dir='" + git_dir + "' fast-import --quiet --done";
  // The benchmark library calls this more than once: go on from the branch.
  auto tip = proc::Run(bg, {"git", "--git-dir=" + git_dir, "rev-parse", "--verify", "-q", "main"});
  // rev-parse prints a newline after the id, which the 40-character cut drops. On the first call
  // main does not exist yet, the status is not 0 and head stays empty.
  std::string head = tip && tip->status == 0 ? tip->out.substr(0, 40) : "";
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.store->Write("dashboards.json", Dashboards(1999, ++f.rev), "*")) std::abort();
    auto tree = confgit::Export(*f.store);
    if (!tree) std::abort();
    // Adding rev gives each commit its own, later time: rev 3 is stamped 1800000003.
    std::string stream = confgit::fastImportStream(head, *tree, confgit::message({}), 1800000000 + f.rev);
    state.ResumeTiming();
    auto r = proc::Run(bg, {"sh", "-c", cmd}, {.stdin_data = stream});
    if (!r || r->status != 0) {
      std::fprintf(stderr, "fast-import: %s\n", r ? r->err.c_str() : r.error().message().c_str());
      std::abort();
    }
    // The next stream is built on this head, so it is read back after each import, untimed. The
    // timer must run again before the loop's next PauseTiming.
    state.PauseTiming();
    auto h = proc::Run(bg, {"git", "--git-dir=" + git_dir, "rev-parse", "main"});
    head = h ? std::string(h->out.substr(0, 40)) : "";
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShellFastImport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
