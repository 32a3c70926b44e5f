// The fleet view over 50,000 agents with the registry's documents in
// ClickHouse (the state store's orvanel_meta-style documents table, in a
// database of the run's own), against the same fleet on the files backend
// in the same run. ClickHouse is $ORVANEL_TEST_CLICKHOUSE, else a stand-in
// started here.
//
//   build/bench/fleet_clickhouse_bench --benchmark_counters_tabular=true
//
// FleetRows/Files and FleetRows/ClickHouse build every row from a fresh
// copy of the samples (x_files: the ClickHouse store's cost over files).
// Handler/ClickHouse is GET /api/agent-fleet (a page of 50, counts, ids)
// against FleetRows on the same store (x_rows; goal 2x), and Pair/PageRows
// the two in turns (bench/interleave.h), whose ratio line is the figure to
// quote. AgentsRow is the status report's agents row over the same fleet
// (x_rows).
#include <unistd.h>

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/agents/agent_fleet_fixture.h"
#include "bench/agents/fleet_page.h"
#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/deploy/api/api.h"
#include "internal/deploy/registry.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kAgents = 50000;

double filesRows = 0, clickhouseRows = 0;

struct Fleet {
  std::shared_ptr<state::Store> st;
  std::shared_ptr<deploy::Registry> reg;
  deploy::Samples samples;
  absl::Time now = absl::FromUnixSeconds(1'800'000'000);

  void Fill(std::shared_ptr<state::Store> store) {
    st = std::move(store);
    reg = deploy::Registry::New(st);
    reg->Now = [this] { return now; };
    bench::ViewFleet fleet = bench::MakeViewFleet(kAgents, now);
    samples = std::move(fleet.samples);
    if (!state::Put(*st, deploy::kAgentsDoc, fleet.agents) ||
        !state::Put(*st, deploy::kGroupsDoc, bench::TwentyGroups())) {
      throw std::runtime_error("no documents");
    }
    if (!reg->FleetRows(samples, now)) throw std::runtime_error("no rows");  // warms the caches
  }
};

struct FilesFleet : Fleet {
  benchfix::TempDir dir{"fleet-files-bench"};
  FilesFleet() { Fill(std::move(*state::OpenFiles(dir.path()))); }
};

struct ClickHouseFleet : Fleet {
  benchfix::ClickHouse* ch = benchfix::OpenClickHouseOrExit();
  std::string db = testutil::UniqueName("fleet_bench_");
  ClickHouseFleet() {
    auto ctx = base::Context::Background();
    if (!ch->client->Exec(ctx, fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", db))) {
      throw std::runtime_error("no database");
    }
    auto opened = state::OpenClickHouse(ctx, *ch->client, db, std::chrono::milliseconds(2000));
    if (!opened) throw std::runtime_error(opened.error().message());
    Fill(std::shared_ptr<state::Store>(std::move(*opened)));
  }
  ~ClickHouseFleet() {
    reg.reset();
    if (st) (void)st->Close();
    st.reset();
    (void)ch->client->Exec(base::Context::Background(), fmt::format("DROP DATABASE IF EXISTS `{}`", db));
  }
};

// Every row once; false when one is missing.
bool RowsOnce(Fleet& f) {
  deploy::Samples fresh = f.samples;  // as the check-in's samples are handed out
  auto rows = f.reg->FleetRows(fresh, f.now);
  benchmark::DoNotOptimize(rows);
  return rows && std::ssize(*rows) == kAgents;
}

double Rows(benchmark::State& state, Fleet& f) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!RowsOnce(f)) state.SkipWithError("not every row");
  }
  return bench::PerIteration(state, start);
}

void RowsFiles(benchmark::State& state) {
  FilesFleet f;
  filesRows = Rows(state, f);
}
BENCHMARK(RowsFiles)->Name("FleetRows/Files")->Unit(benchmark::kMillisecond)->Iterations(10);

void RowsClickHouse(benchmark::State& state) {
  ClickHouseFleet f;
  clickhouseRows = Rows(state, f);
  if (filesRows > 0) state.counters["x_files"] = clickhouseRows / filesRows;
}
BENCHMARK(RowsClickHouse)->Name("FleetRows/ClickHouse")->Unit(benchmark::kMillisecond)->Iterations(10);

void HandlerClickHouse(benchmark::State& state) {
  ClickHouseFleet f;
  const double page = bench::FleetPage(state, f.reg, f.samples);
  if (clickhouseRows > 0) state.counters["x_rows"] = page / clickhouseRows;
}
BENCHMARK(HandlerClickHouse)->Name("Handler/ClickHouse")->Unit(benchmark::kMillisecond)->Iterations(10);

void PairPageRows(benchmark::State& state) {
  ClickHouseFleet f;
  const deploy::api::Deps d = bench::FleetDeps(f.reg, f.samples);
  bench::RunPair(
      state, fmt::format("fleet page/rows agents {}", kAgents),
      [&] {
        if (!bench::FleetPageOnce(d)) state.SkipWithError("not answered");
      },
      [&] {
        if (!RowsOnce(f)) state.SkipWithError("not every row");
      },
      bench::PairOptions{.warmup = 1, .alternate = true});
}
BENCHMARK(PairPageRows)->Name("Pair/PageRows")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

void AgentsRowClickHouse(benchmark::State& state) {
  ClickHouseFleet f;
  deploy::api::Deps d{.Registry = f.reg};
  d.LastCheckins = [&](const base::Context&) { return f.samples; };
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto row = deploy::api::agentsCheck(d, base::Context::Background());
    if (!row || row->Status == "skip") state.SkipWithError("no row");
    benchmark::DoNotOptimize(row);
  }
  if (clickhouseRows > 0) state.counters["x_rows"] = bench::PerIteration(state, start) / clickhouseRows;
}
BENCHMARK(AgentsRowClickHouse)->Name("AgentsRow/ClickHouse")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
