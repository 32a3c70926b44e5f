// The fleet view over 50,000 agents on the files backend, with 20 groups
// and a check-in sample for most agents.
//
//   build/bench/fleet_query_bench --benchmark_counters_tabular=true
//
// FleetRows/50000 takes a fresh copy of the samples, as the check-in's
// last-seen map is handed out, and builds the rows. Select/12Terms is that
// plus selectFleet with a twelve-term query and sort=version, against it (x_rows; goal 1.3x: one pass, the
// selection alone sorted). Glob/Worst is name:*a*a*a*a*a*a*b over 253-byte
// names against name:web-* over the same rows (x_plain; goal 3x).
// Handler/Fleet is GET /api/agent-fleet (a page of 50, counts, the ids)
// through its handler, against FleetRows alone (x_rows; goal 2x).
// Pair/SelectThenRows, Pair/WorstThenPlain and Pair/HandlerThenRows run
// Select/12Terms, Glob/Worst253 and Handler/Fleet with their references in
// turns and print the ratios to quote (bench/interleave.h).
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/agents/agent_fleet_fixture.h"
#include "bench/agents/fleet_page.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/deploy/registry.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kAgents = 50000;

double rowsReference = 0, plainGlob = 0;

struct Fixture {
  benchfix::TempDir dir{"fleet-query-bench"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<deploy::Registry> reg;
  deploy::Samples samples;
  std::vector<deploy::fleetRow> rows;
  absl::Time now = absl::FromUnixSeconds(1'800'000'000);

  explicit Fixture(bool long_names = false) {
    st = std::move(*state::OpenFiles(dir.path()));
    reg = deploy::Registry::New(st);
    bench::ViewFleet fleet = bench::MakeViewFleet(kAgents, now, long_names);
    samples = std::move(fleet.samples);
    std::vector<deploy::Group> groups = bench::TwentyGroups();
    if (!state::Put(*st, deploy::kAgentsDoc, fleet.agents) || !state::Put(*st, deploy::kGroupsDoc, groups)) {
      throw std::runtime_error("no documents");
    }
    rows = *reg->FleetRows(samples, now);  // warms the caches
  }
};

double perIteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

deploy::fleetQuery Query(std::string q, std::string sort = "") {
  auto parsed = deploy::parseFleetQuery([&](std::string_view k) {
    if (k == "q") return q;
    if (k == "sort") return sort;
    return std::string();
  });
  if (!parsed) throw std::runtime_error(parsed.error().message());
  return *parsed;
}

void Rows(benchmark::State& state) {
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    deploy::Samples fresh = f.samples;  // as the check-in samples are handed out: a fresh map
    benchmark::DoNotOptimize(f.reg->FleetRows(fresh, f.now));
  }
  rowsReference = perIteration(state, start);
}
BENCHMARK(Rows)->Name("FleetRows/50000")->Unit(benchmark::kMillisecond)->Iterations(10);

void Select(benchmark::State& state) {
  Fixture f;
  auto q = Query("web -db os:linux tag:prod -status:silent version:>1.0.0 seen:<1h group:g01 -addr:10.199. "
                 "-id:ffff name:web-* -cap:none",
                 "version");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    deploy::Samples fresh = f.samples;
    auto rows = f.reg->FleetRows(fresh, f.now);
    benchmark::DoNotOptimize(deploy::selectFleet(std::move(*rows), q, f.now));
  }
  if (rowsReference > 0) state.counters["x_rows"] = perIteration(state, start) / rowsReference;
}
BENCHMARK(Select)->Name("Select/12Terms")->Unit(benchmark::kMillisecond)->Iterations(10);

void Handler(benchmark::State& state) {
  Fixture f;
  const double page = bench::FleetPage(state, f.reg, f.samples);
  if (rowsReference > 0) state.counters["x_rows"] = page / rowsReference;
}
BENCHMARK(Handler)->Name("Handler/Fleet")->Unit(benchmark::kMillisecond)->Iterations(10);

void Plain(benchmark::State& state) {
  Fixture f(true);
  auto q = Query("name:web-*");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(deploy::selectFleet(f.rows, q, f.now));
  plainGlob = perIteration(state, start);
}
BENCHMARK(Plain)->Name("Glob/Plain253")->Unit(benchmark::kMillisecond)->Iterations(10);

void Worst(benchmark::State& state) {
  Fixture f(true);
  auto q = Query("name:*a*a*a*a*a*a*b");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(deploy::selectFleet(f.rows, q, f.now));
  if (plainGlob > 0) state.counters["x_plain"] = perIteration(state, start) / plainGlob;
}
BENCHMARK(Worst)->Name("Glob/Worst253")->Unit(benchmark::kMillisecond)->Iterations(10);

// The twelve-term selection and the rows alone in turns, one of each a round.
void PairSelect(benchmark::State& state) {
  Fixture f;
  auto q = Query("web -db os:linux tag:prod -status:silent version:>1.0.0 seen:<1h group:g01 -addr:10.199. "
                 "-id:ffff name:web-* -cap:none",
                 "version");
  orvanel::bench::RunPair(
      state, "select 12 terms/fleet rows",
      [&] {
        deploy::Samples fresh = f.samples;
        auto rows = f.reg->FleetRows(fresh, f.now);
        benchmark::DoNotOptimize(deploy::selectFleet(std::move(*rows), q, f.now));
      },
      [&] {
        deploy::Samples fresh = f.samples;
        benchmark::DoNotOptimize(f.reg->FleetRows(fresh, f.now));
      },
      1, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(PairSelect)->Name("Pair/SelectThenRows")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// The fleet page through its handler and the rows alone in turns, one of
// each a round.
void PairHandler(benchmark::State& state) {
  Fixture f;
  const deploy::api::Deps d = bench::FleetDeps(f.reg, f.samples);
  orvanel::bench::RunPair(
      state, "fleet page handler/fleet rows",
      [&] {
        if (!bench::FleetPageOnce(d)) state.SkipWithError("not answered");
      },
      [&] {
        deploy::Samples fresh = f.samples;
        benchmark::DoNotOptimize(f.reg->FleetRows(fresh, f.now));
      },
      1, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(PairHandler)->Name("Pair/HandlerThenRows")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// The worst glob and the plain one in turns over the same rows, one of each a round.
void PairGlob(benchmark::State& state) {
  Fixture f(true);
  auto worst = Query("name:*a*a*a*a*a*a*b"), plain = Query("name:web-*");
  orvanel::bench::RunPair(
      state, "glob worst/plain", [&] { benchmark::DoNotOptimize(deploy::selectFleet(f.rows, worst, f.now)); },
      [&] { benchmark::DoNotOptimize(deploy::selectFleet(f.rows, plain, f.now)); }, 1,
      orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(PairGlob)->Name("Pair/WorstThenPlain")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
