// The dashboard store's embed links on the files backend.
//
//   build/bench/dashboard_store_bench --benchmark_counters_tabular=true
//
// FindEmbed/2000 finds the last of 2,000 links against ReadJSON/2000, the
// read and decode of the same document (counter x_ref; goal 1.3x: hashing and
// comparing are small next to reading). CountDraw/TwoProcesses makes 2,000
// draws split over two forked processes on one data directory against
// CountDraw/OneProcess, 2,000 from this one (x_ref; goal 3x); both fail when
// a draw is lost. Pair/FindThenReadJSON runs FindEmbed/2000 and its
// reference in turns and prints the ratio to quote (bench/interleave.h);
// Pair/TwoProcessesThenOne the two draw rows, each on a fresh fixture made
// untimed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/dashboard/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kLinks = 2000;
constexpr int kDraws = 2000;

double findReference = 0, drawReference = 0;

struct Fixture {
  benchfix::TempDir dir{"dashstore-bench"};
  std::shared_ptr<state::Store> st;
  std::unique_ptr<dashboard::Store> store;
  std::string token;  // the last link's
  std::string drawn;  // the link the draw benchmarks count on

  explicit Fixture(int links) {
    st = std::move(*state::OpenFiles(dir.path()));
    store = std::make_unique<dashboard::Store>(st);
    std::vector<dashboard::Embed> list;
    for (int i = 0; i < links; ++i) {
      std::string id = fmt::format("{:012x}", i + 1);
      std::string secret = fmt::format("{:0>43}", i);
      list.push_back({.ID = id, .Hash = dashboard::hashSecret(secret), .Dashboard = fmt::format("d{}", i % 100),
                      .Panel = "p1", .CreatedBy = "alice", .Created = absl::Now()});
      token = id + "." + secret;
      drawn = id;
    }
    if (!state::Put(*st, dashboard::kEmbedsDocument, list)) throw std::runtime_error("no document");
  }
  int64_t draws() {
    auto found = store->FindEmbed(token);
    return found ? found->Draws : -1;
  }
};

double perIteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void ReadJSON(benchmark::State& state) {
  Fixture f(kLinks);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<dashboard::Embed> list;
    benchmark::DoNotOptimize(state::ReadJSON(*f.st, dashboard::kEmbedsDocument, &list));
  }
  findReference = perIteration(state, start);
}
BENCHMARK(ReadJSON)->Name("ReadJSON/2000")->Unit(benchmark::kMicrosecond);

void FindEmbed(benchmark::State& state) {
  Fixture f(kLinks);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto e = f.store->FindEmbed(f.token);
    if (!e) state.SkipWithError(e.error().message().c_str());
    benchmark::DoNotOptimize(e);
  }
  if (findReference > 0) state.counters["x_ref"] = perIteration(state, start) / findReference;
}
BENCHMARK(FindEmbed)->Name("FindEmbed/2000")->Unit(benchmark::kMicrosecond);

// The find and the read in turns over one document, 100 of each a round.
void FindPair(benchmark::State& state) {
  Fixture f(kLinks);
  orvanel::bench::RunPair(
      state, "find embed/readjson",
      [&] {
        auto e = f.store->FindEmbed(f.token);
        if (!e) state.SkipWithError(e.error().message().c_str());
        benchmark::DoNotOptimize(e);
      },
      [&] {
        std::vector<dashboard::Embed> list;
        benchmark::DoNotOptimize(state::ReadJSON(*f.st, dashboard::kEmbedsDocument, &list));
      },
      100, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(FindPair)->Name("Pair/FindThenReadJSON")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// n draws of the fixture's link, retrying what lost against another process.
bool drawMany(dashboard::Store& store, const std::string& id, int n) {
  for (int i = 0; i < n; ++i) {
    for (;;) {
      auto st = store.CountDraw(id);
      if (st) break;
      if (!st.error().Is(state::kErrDocumentChanged)) return false;
    }
  }
  return true;
}

void CountDrawOne(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f(dashboard::kMaxEmbeds);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (!drawMany(*f.store, f.drawn, kDraws)) state.SkipWithError("a draw failed");
    drawReference = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (f.draws() != kDraws) state.SkipWithError("draws were lost");
    state.ResumeTiming();
  }
}
BENCHMARK(CountDrawOne)->Name("CountDraw/OneProcess")->Iterations(1)->Unit(benchmark::kMillisecond);

// kDraws draws split over two forked processes, each with a store of its own
// over its own opening of the directory; false when one failed.
bool drawTwo(const Fixture& f) {
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::shared_ptr<state::Store> st = std::move(*state::OpenFiles(f.dir.path()));
      dashboard::Store store(st);
      ::_exit(drawMany(store, f.drawn, kDraws / 2) ? 0 : 1);
    }
    kids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : kids) {
    int status = 0;
    ok &= ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

void CountDrawTwo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f(dashboard::kMaxEmbeds);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    bool ok = drawTwo(f);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!ok) state.SkipWithError("a process failed");
    if (f.draws() != kDraws) state.SkipWithError("draws were lost");
    if (drawReference > 0) state.counters["x_ref"] = took / drawReference;
    state.ResumeTiming();
  }
}
BENCHMARK(CountDrawTwo)->Name("CountDraw/TwoProcesses")->Iterations(1)->Unit(benchmark::kMillisecond);

// The two processes' draws and this one's in turns, each on a fixture made
// untimed, whose count is checked when the next is made.
void CountDrawPair(benchmark::State& state) {
  std::unique_ptr<Fixture> two, one;
  auto fresh = [&state](std::unique_ptr<Fixture>& f) {
    if (f && f->draws() != kDraws) state.SkipWithError("draws were lost");
    f = std::make_unique<Fixture>(dashboard::kMaxEmbeds);
  };
  orvanel::bench::RunPair(
      state, "count draw two processes/one",
      orvanel::bench::WithReset(
          [&] {
            if (!drawTwo(*two)) state.SkipWithError("a process failed");
          },
          [&] { fresh(two); }),
      orvanel::bench::WithReset(
          [&] {
            if (!drawMany(*one->store, one->drawn, kDraws)) state.SkipWithError("a draw failed");
          },
          [&] { fresh(one); }));
  if ((two && two->draws() != kDraws) || (one && one->draws() != kDraws)) state.SkipWithError("draws were lost");
}
BENCHMARK(CountDrawPair)
    ->Name("Pair/TwoProcessesThenOne")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
