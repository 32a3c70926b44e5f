// Parts moved off one disk by the mover (the disks and a list of the 50
// oldest parts read before each 50 ALTER ... MOVE PART) against the same number of bare ALTER
// ... MOVE PART statements sent back to back, in one run, on the stand-in
// with two disks. The events are ORVANEL_BENCH_MOVE_MIB MiB of raw text
// (256 unless set; the full measure is two disks of 8 GiB each, too large
// for a shared machine) over 60 daily parts. Goal: at most 1.2x.
// Pair/MoverThenBare runs the two in turns (5 rounds).
//
//   build/bench/storage_move_bench
#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "internal/storage/storage_ops.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

struct Fixture {
  fs::path dir = chstandin::testing::TempDir("move-bench");
  std::unique_ptr<chstandin::testing::Standin> standin;
  benchfix::Leftover stop{[this] {
    if (standin) standin->Stop();
  }};
  install::Log log;
  install::Sys sys{&log, true};
  storage::StorageOps ops;
  base::Context ctx = base::Context::Background();

  Fixture() {
    fs::create_directories(dir / "ch");
    fs::create_directories(dir / "d2");
    std::string config = (dir / "config.xml").string();
    std::ofstream(config) << fmt::format(
        "<clickhouse><storage_configuration><disks><data2><type>local</type><path>{}/d2/</path></data2></disks>"
        "<policies><orvanel><volumes><default><disk>default</disk><disk>data2</disk>"
        "<load_balancing>least_used</load_balancing></default></volumes></orvanel></policies>"
        "</storage_configuration></clickhouse>\n",
        dir.string());
    standin = std::make_unique<chstandin::testing::Standin>(dir / "ch", std::vector<std::string>{"bench:pw"},
                                                            std::vector<std::string>{"--config-file", config});
    if (!standin->Start()) {
      benchfix::Die("the stand-in did not start");
    }
    ops.P = hostpaths::Paths{(dir / "root").string()};
    ops.S = &sys;
    ops.Client = ch::Client::Open(fmt::format("http://bench:pw@127.0.0.1:{}", standin->port()), "default").value();
    const char* mib = std::getenv("ORVANEL_BENCH_MOVE_MIB");
    int64_t rows = (mib ? std::atoll(mib) : 256) * (int64_t{1} << 20) / 200;
    must(ops.Client->Exec(ctx, "CREATE DATABASE orvanel"));
    must(ops.Client->Exec(ctx, chstandin::testing::EventsTableStatement("orvanel")));
    must(ops.Client->Exec(ctx, "ALTER TABLE orvanel.events MODIFY SETTING storage_policy = 'orvanel'"));
    must(ops.Client->Exec(
        ctx, fmt::format("INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, _raw) "
                         "SELECT toDateTime64('2026-01-01 00:00:00', 3, 'UTC') + INTERVAL number % 60 DAY, now64(3), "
                         "'web', 'h', 's', 'st', concat(toString(cityHash64(number)), repeat('x', 180)) "
                         "FROM numbers({})",
                         rows)));
    must(ops.Client->Exec(ctx, "OPTIMIZE TABLE orvanel.events FINAL"));
  }
  ~Fixture() {
    standin->Stop();
    fs::remove_all(dir);
  }
  static void must(const base::Status& st) {
    if (!st) {
      benchfix::Die(st.error().message());
    }
  }
  std::vector<std::string> partsOn(const std::string& disk) {
    auto r = ops.Client->Query(ctx, "SELECT name FROM system.parts WHERE active AND table = 'events' AND disk_name = '" +
                                        disk + "'");
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(storage::cellText(row, 0));
    }
    return out;
  }
  void bareMoves(const std::string& to) {
    for (const auto& p : partsOn(to == "data2" ? "default" : "data2")) {
      must(ops.Client->Exec(ctx, "ALTER TABLE orvanel.events MOVE PART '" + p + "' TO DISK '" + to + "'"));
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Each iteration: everything to data2 by bare statements (untimed), then off
// it again, timed, by the mover or by bare statements.
void BM_Mover(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.bareMoves("data2");
    state.ResumeTiming();
    auto moved = f.ops.Move(f.ctx, "data2", 0, nullptr, 0);
    if (!moved) {
      state.SkipWithError(moved.error().message().c_str());
      return;
    }
    state.counters["parts"] = static_cast<double>(moved->size());
  }
}

void BM_BareMoves(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.bareMoves("data2");
    state.ResumeTiming();
    f.bareMoves("default");
  }
}

// One read of the disks, which the mover does before each list of parts.
void BM_DisksReads(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) {
      if (!f.ops.disks(f.ctx)) {
        state.SkipWithError("disks");
        return;
      }
    }
  }
}

BENCHMARK(BM_DisksReads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMoves)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mover)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pair(benchmark::State& state) {
  auto& f = F();
  auto back = [&] { f.bareMoves("data2"); };
  orvanel::bench::RunPair(
      state, "mover/bare MOVE PART statements",
      orvanel::bench::WithReset(
          [&] {
            auto moved = f.ops.Move(f.ctx, "data2", 0, nullptr, 0);
            if (!moved) state.SkipWithError(moved.error().message().c_str());
          },
          back),
      orvanel::bench::WithReset([&] { f.bareMoves("default"); }, back), {.alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/MoverThenBare")->Iterations(orvanel::bench::PairRounds(5))->Unit(benchmark::kMillisecond)->UseRealTime();

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double ours = 0, ref = 0;
    for (const auto& [name, t] : times_) {
      if (name.starts_with("BM_Mover")) ours = t;
      if (name.starts_with("BM_BareMoves")) ref = t;
      if (name.starts_with("Pair/")) continue;
    }
    if (ref > 0) fmt::print("moving parts off a disk: {:.2f} x bare MOVE PART statements (rows run apart)\n",
                            ours / ref);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
