// The configuration rollouts' check-in step on the files backend.
//
//   build/bench/fleet_config_rollout_bench --benchmark_counters_tabular=true
//
// Checkin/NothingLive is ConfigRolloutCheckin while every rollout has ended,
// against a bare Stat of agent-config-rollouts.json (x_ref; goal 1.5x: a
// cached read and no lock). Checkin/Live5000 is one agent's step in a live
// rollout of 5,000 agents, each iteration moving another agent from offered
// to applied, against ReadJSON plus one write of the same document (x_ref;
// goal 1.5x: one decode, one pass, one write). Pair/NothingLiveThenStat and
// Pair/Live5000ThenReadWrite run each of the two with its reference in turns
// and print the ratios to quote (bench/interleave.h).
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/deploy/registry.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kAgents = 5000;

double statReference = 0, readWriteReference = 0;

struct Fixture {
  benchfix::TempDir dir{"fleet-rollout-bench"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<deploy::Registry> reg;
  absl::Time now = absl::FromUnixSeconds(1'800'000'000);

  explicit Fixture(std::string_view state) {
    st = std::move(*state::OpenFiles(dir.path()));
    reg = deploy::Registry::New(st);
    reg->Now = [this] { return now; };
    deploy::ConfigRollout r{.id = "0123456789ab", .group = "web", .config = "app", .from = 1, .to = 2,
                            .options = deploy::ConfigRolloutOptions{}.WithDefaults().first,
                            .state = std::string(state), .stage = 1, .started = now};
    for (int i = 0; i < kAgents; ++i) {
      r.agents.push_back({.id = fmt::format("{:016x}", i), .name = fmt::format("web-{:05}", i), .stage = 1,
                          .state = r.state == "running" ? "offered" : "healthy", .hash = std::string(64, 'b'),
                          .offered = now});
    }
    if (!state::Put(*st, deploy::kConfigRolloutsDoc, std::vector<deploy::ConfigRollout>{r})) {
      throw std::runtime_error("no document");
    }
  }
};

double perIteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void Stat(benchmark::State& state) {
  Fixture f("done");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(f.st->Stat(deploy::kConfigRolloutsDoc));
  statReference = perIteration(state, start);
}
BENCHMARK(Stat)->Name("Stat/agent-config-rollouts.json")->Unit(benchmark::kMicrosecond);

void NothingLive(benchmark::State& state) {
  Fixture f("done");
  deploy::configReport rep{.current = std::string(64, 'a'), .want = std::string(64, 'a')};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto step = f.reg->ConfigRolloutCheckin("0000000000000001", rep);
    if (!step || step->changed) state.SkipWithError("a change");
  }
  if (statReference > 0) state.counters["x_ref"] = perIteration(state, start) / statReference;
}
BENCHMARK(NothingLive)->Name("Checkin/NothingLive")->Unit(benchmark::kMicrosecond);

void ReadWrite(benchmark::State& state) {
  Fixture f("running");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<deploy::ConfigRollout> list;
    auto version = state::ReadJSON(*f.st, deploy::kConfigRolloutsDoc, &list);
    if (!version || !state::WriteJSON(*f.st, deploy::kConfigRolloutsDoc, list, *version)) {
      state.SkipWithError("read or write failed");
    }
  }
  readWriteReference = perIteration(state, start);
}
BENCHMARK(ReadWrite)->Name("ReadJSON+WriteJSON/5000")->Unit(benchmark::kMillisecond)->Iterations(200);

void Live(benchmark::State& state) {
  Fixture f("running");
  deploy::configReport rep{.current = std::string(64, 'b'), .want = std::string(64, 'b')};
  int i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto step = f.reg->ConfigRolloutCheckin(fmt::format("{:016x}", i++), rep);
    if (!step || !step->changed) state.SkipWithError("no step");
  }
  if (readWriteReference > 0) state.counters["x_ref"] = perIteration(state, start) / readWriteReference;
}
BENCHMARK(Live)->Name("Checkin/Live5000")->Unit(benchmark::kMillisecond)->Iterations(200);

// The check-in with every rollout ended and the Stat in turns, 1,000 of each
// a round.
void PairNothingLive(benchmark::State& state) {
  Fixture f("done");
  deploy::configReport rep{.current = std::string(64, 'a'), .want = std::string(64, 'a')};
  orvanel::bench::RunPair(
      state, "checkin nothing live/stat",
      [&] {
        auto step = f.reg->ConfigRolloutCheckin("0000000000000001", rep);
        if (!step || step->changed) state.SkipWithError("a change");
      },
      [&] { benchmark::DoNotOptimize(f.st->Stat(deploy::kConfigRolloutsDoc)); }, 1000,
      orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(PairNothingLive)->Name("Pair/NothingLiveThenStat")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// A live step and the read and write in turns, 10 of each a round, each on a
// fixture of its own as the rows are (a write by the reference would have the
// registry read its document anew).
void PairLive(benchmark::State& state) {
  Fixture live("running"), plain("running");
  deploy::configReport rep{.current = std::string(64, 'b'), .want = std::string(64, 'b')};
  int i = 0;
  orvanel::bench::RunPair(
      state, "checkin live 5000/readjson+writejson",
      [&] {
        auto step = live.reg->ConfigRolloutCheckin(fmt::format("{:016x}", i++ % kAgents), rep);
        if (!step || !step->changed) state.SkipWithError("no step");
      },
      [&] {
        std::vector<deploy::ConfigRollout> list;
        auto version = state::ReadJSON(*plain.st, deploy::kConfigRolloutsDoc, &list);
        if (!version || !state::WriteJSON(*plain.st, deploy::kConfigRolloutsDoc, list, *version)) {
          state.SkipWithError("read or write failed");
        }
      },
      10, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(PairLive)->Name("Pair/Live5000ThenReadWrite")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
