// The checks of a join, against reading the bundle they check: every join
// runs them, and a resumed one runs them again.
//
//   build/bench/join_bench
//
// Checks: the join's checks and the node's composition of a replica bundle
// whose membership has 24 nodes (8 shards of 3), in a rehearsal root (no
// data node contacted, nothing written). Floor: ParseBundle of the same
// bytes plus Parse of its membership's encoding. Goal: Checks at most 3x
// Floor. Prints the ratio; ChecksThenFloor runs the two in turns and prints
// the ratio to quote.
#include <cstdio>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <absl/time/clock.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "bench/times_reporter.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/membership.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/cluster_join.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct Fixture {
  orvanel::benchfix::TempDir dir{"join-bench"};
  std::string bytes, membership;
  cluster::Bundle bundle;

  Fixture() {
    secrets::Key key = secrets::Generate();
    auto ca = localca::NewLocalCA("bench.join");
    cluster::Membership m;
    m.ID = cluster::NewID();
    m.Name = "bench";
    m.Created = json::Stamp(absl::Now());
    m.Interserver = *key.Seal("cluster.interserver", "inter");
    for (int i = 1; i <= 24; ++i) {
      (void)m.Add(cluster::Node{.Name = fmt::format("n{}", i),
                                .Addr = fmt::format("10.1.0.{}", i),
                                .Roles = {"data", "engine", "ingest"},
                                .KeeperID = i <= 3 ? i : 0,
                                .Shard = (i - 1) / 3 + 1,
                                .Added = json::Stamp(absl::Now())});
    }
    auto made = m.NewJoin("n1", "10.1.0.99", 1, absl::Now());
    cluster::Bundle b;
    b.Membership = m;
    b.From = "n1";
    b.Made = json::Stamp(absl::Now());
    b.Token = made->first;
    b.Addr = made->second.Addr;
    b.KeeperID = made->second.KeeperID;
    b.Shard = made->second.Shard;
    b.MasterKey = secrets::Encode(key);
    b.CACert = ca->certPEM;
    b.CAKey = ca->keyPEM;
    b.ClickHousePassword = *key.Seal(secrets::kLabelClickHousePassword, "pw");
    b.ClickHouseSearchPassword = *key.Seal(secrets::kLabelClickHousePassword, "spw");
    b.EngineVersion = "1.9.0";
    bytes = *b.Encode();
    membership = *m.Encode();
    bundle = *cluster::ParseBundle(bytes);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The join's checks once; false with the error set on state.
bool ChecksOnce(benchmark::State& state, Fixture& f) {
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  auto [res, st] = cluster::host::joinChecks(base::Context::Background(), f.dir.path(), sys,
                                       {.Bundle = f.bundle, .Name = "n99", .Version = "1.9.0"});
  if (!st) state.SkipWithError(st.error().message().c_str());
  benchmark::DoNotOptimize(res);
  return bool(st);
}

void Checks(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) (void)ChecksOnce(state, f);
}
BENCHMARK(Checks)->Unit(benchmark::kMicrosecond);

void FloorOnce(Fixture& f) {
  auto b = cluster::ParseBundle(f.bytes);
  auto m = cluster::Parse(f.membership);
  benchmark::DoNotOptimize(b);
  benchmark::DoNotOptimize(m);
}

void Floor(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) FloorOnce(f);
}
BENCHMARK(Floor)->Unit(benchmark::kMicrosecond);

// The two in turns, 20 of each a round: the ratio to quote.
void Pair(benchmark::State& state) {
  Fixture& f = fixture();
  bench::RunPair(
      state, "join checks of a 24-node replica bundle/floor", [&] { (void)ChecksOnce(state, f); },
      [&] { FloorOnce(f); }, 20, bench::PairClock::kThreadCPU);
}
BENCHMARK(Pair)->Name("ChecksThenFloor")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto x = reporter.Over("Checks", "Floor")) {
    std::printf("ratio join checks of a 24-node replica bundle (Checks / Floor): %.2fx\n", *x);
  }
  benchmark::Shutdown();
  return 0;
}
