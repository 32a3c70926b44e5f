// A configuration-history commit of one changed file on trees of 2,000 and
// 8,000 files (export, scan, lock, HEAD, fast-import), against piping the
// same fast-import stream into git fast-import from the shell, and against
// `git add -A && git commit` of the same change in a work tree. A commit of
// one change costs about the change: the goal is at most 1.25x the shell's
// fast-import, and at 8,000 files no more than the work tree's growth. The
// first pair runs in turns too (Pair/CommitThenShellFastImport).
//
//   build/bench/confgit_commit_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/confgit/commit.h"
#include "internal/confgit/open.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

std::string Dashboards(int n, int changed) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"({}{{"id":"dash-{}","title":"Dashboard {}","rev":{},"panels":[{{"query":"index=main | stats count by host","viz":"bar"}}]}})",
        i ? "," : "", i, i, i == 0 ? changed : 0);
  }
  return out + "]";
}

void Must(const base::Context& ctx, const std::vector<std::string>& argv, const std::string& in = "") {
  auto r = proc::Run(ctx, argv, {.stdin_data = in});
  if (!r || r->status != 0) {
    benchfix::Die(fmt::format("{}: {}", argv[0].c_str(), r ? r->err.c_str() : r.error().message().c_str()));
  }
}

// n files: n-1 dashboards and the README.
struct Fixture {
  benchfix::TempDir dir{"confgit-commit-bench"};
  std::shared_ptr<state::Store> store;
  std::shared_ptr<confgit::Repo> repo;
  int n;
  int rev = 0;
  explicit Fixture(int files) : n(files - 1) {
    auto s = state::OpenFiles(dir.path());
    if (!s) benchfix::Die("failed");
    store = std::shared_ptr<state::Store>(std::move(*s));
    if (!store->Write("dashboards.json", Dashboards(n, 0), "*")) benchfix::Die("failed");
    auto r = confgit::Open(base::Context::Background(), {.Dir = dir.path(), .State = store});
    if (!r || !(*r)->Available()) benchfix::Die("failed");
    repo = *r;
  }
  // The next revision of the first dashboard, written to the store.
  void Change() {
    if (!store->Write("dashboards.json", Dashboards(n, ++rev), "*")) benchfix::Die("failed");
  }
};

Fixture& F(int files) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[files];
  if (!f) f = std::make_unique<Fixture>(files);
  return *f;
}

void BM_CommitOneChangedFile(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  auto bg = base::Context::Background();
  if (!f.repo->Flush(bg)) benchfix::Die("failed");
  for (auto _ : state) {
    state.PauseTiming();
    f.Change();
    state.ResumeTiming();
    if (!f.repo->Flush(bg)) benchfix::Die("failed");
  }
}
BENCHMARK(BM_CommitOneChangedFile)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// The stream the engine writes for the same change, into a repository of
// the shell's own; whole: the whole tree again, as commits were written
// before they held only what changed.
class ShellImport {
 public:
  ShellImport(Fixture& f, bool whole) : f_(f), whole_(whole) {
    git_dir_ = f.dir.path() + (whole ? "/whole.git" : "/shell.git");
    cmd_ = "git --git-dir='" + git_dir_ + "' fast-import --quiet --done";
    if (!std::filesystem::exists(git_dir_)) {
      Must(bg_, {"git", "init", "--bare", "--quiet", "--initial-branch=main", git_dir_});
    }
    // The benchmark library calls a row more than once: go on from the branch.
    if (auto tip = proc::Run(bg_, {"git", "--git-dir=" + git_dir_, "rev-parse", "--verify", "-q", "main"});
        tip && tip->status == 0) {
      head_ = tip->out.substr(0, 40);
      auto listed = proc::Run(bg_, {"git", "--git-dir=" + git_dir_, "ls-tree", "-r", "main"});
      for (std::string_view rest = listed ? std::string_view(listed->out) : ""; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
        size_t tab = line.find('\t');
        if (tab != std::string_view::npos && tab >= 40) head_ids_[std::string(line.substr(tab + 1))] = line.substr(tab - 40, 40);
      }
    }
  }
  // Untimed: the branch's new head after the last import, the next change
  // and its stream.
  void Next() {
    if (imported_) {
      auto h = proc::Run(bg_, {"git", "--git-dir=" + git_dir_, "rev-parse", "main"});
      head_ = h ? std::string(h->out.substr(0, 40)) : "";
      head_ids_ = std::move(ids_);
    }
    f_.Change();
    auto tree = confgit::Export(*f_.store);
    if (!tree) benchfix::Die("failed");
    ids_ = confgit::blobs(*tree);
    stream_ = confgit::fastImportStream(head_, *tree, confgit::message({}), 1800000000 + f_.rev,
                                        head_.empty() || whole_ ? nullptr : &head_ids_, &ids_);
  }
  void Import() {
    Must(bg_, {"sh", "-c", cmd_}, stream_);
    imported_ = true;
  }

 private:
  Fixture& f_;
  bool whole_;
  base::Context bg_ = base::Context::Background();
  std::string git_dir_, cmd_, head_, stream_;
  confgit::BlobIDs head_ids_, ids_;
  bool imported_ = false;
};

void shellFastImport(benchmark::State& state, bool whole) {
  ShellImport shell(F(static_cast<int>(state.range(0))), whole);
  for (auto _ : state) {
    state.PauseTiming();
    shell.Next();
    state.ResumeTiming();
    shell.Import();
  }
}

// The engine's commit against the shell's fast-import of the same change,
// in turns: the figure to quote.
void BM_CommitThenShell(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  auto bg = base::Context::Background();
  if (!f.repo->Flush(bg)) benchfix::Die("failed");
  ShellImport shell(f, false);
  orvanel::bench::RunPair(
      state, fmt::format("commit/shell fast-import of one changed file in {}", state.range(0)),
      orvanel::bench::WithReset(
          [&] {
            if (!f.repo->Flush(bg)) state.SkipWithError("the commit failed");
          },
          [&] { f.Change(); }),
      orvanel::bench::WithReset([&] { shell.Import(); }, [&] { shell.Next(); }), {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_CommitThenShell)->Name("Pair/CommitThenShellFastImport")->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
void BM_ShellFastImport(benchmark::State& state) { shellFastImport(state, false); }
BENCHMARK(BM_ShellFastImport)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
void BM_ShellFastImportWholeTree(benchmark::State& state) { shellFastImport(state, true); }
BENCHMARK(BM_ShellFastImportWholeTree)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// The same change in a work tree of the same files, committed by git itself.
void BM_GitAddCommit(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  auto bg = base::Context::Background();
  std::string work = f.dir.path() + "/work";
  if (!std::filesystem::exists(work + "/.git")) {
    auto tree = confgit::Export(*f.store);
    if (!tree) benchfix::Die("failed");
    for (const auto& [path, data] : tree->files) {
      std::filesystem::create_directories(std::filesystem::path(work + "/" + path).parent_path());
      std::ofstream(work + "/" + path, std::ios::binary) << data;
    }
    Must(bg, {"git", "-C", work, "init", "--quiet", "--initial-branch=main"});
    Must(bg, {"sh", "-c", "cd '" + work + "' && git add -A && git -c user.name=b -c user.email=b@x commit -q -m first"});
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.Change();
    auto tree = confgit::Export(*f.store);
    if (!tree) benchfix::Die("failed");
    const std::string path = "dashboards/dash-0.json";
    std::ofstream(work + "/" + path, std::ios::binary) << tree->files.at(path);
    state.ResumeTiming();
    Must(bg, {"sh", "-c", "cd '" + work + "' && git add -A && git -c user.name=b -c user.email=b@x commit -q -m change"});
  }
}
BENCHMARK(BM_GitAddCommit)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
