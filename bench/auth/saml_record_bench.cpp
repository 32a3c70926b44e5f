// The record of assertions of sign-ins started at the provider: one new key
// recorded (the step each such sign-in takes) with 1,000 and with 100,000
// live keys already kept, written beforehand as the record stores them.
// Goal: the two within 2x of each other. CPU time per recorded key.
// Pair/LargeThenSmall records with 100,000 kept and with 1,000 in turns and
// prints the ratio to quote (bench/interleave.h).
//
//   build/bench/saml_record_bench
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <absl/time/clock.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/auth/password.h"
#include "internal/state/files.h"
#include "internal/sso/assertions.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// A record over a folder holding `kept` live keys, written beforehand as
// the record stores them.
struct Kept {
  benchfix::TempDir dir{"saml-record-bench"};
  std::shared_ptr<state::Store> store;
  sso::SeenFunc seen;
  int64_t n = 0;

  explicit Kept(int64_t kept) {
    store = std::move(*state::OpenFiles(dir.path()));
    const std::string expiry = base::FormatRFC3339Nano(absl::Now() + absl::Hours(1));
    // A first key through the record makes its folder; the rest are plain files.
    seen = sso::AssertionRecord(store, [] { return absl::Now(); });
    if (!seen("idp _first", absl::Now() + absl::Hours(1))) benchfix::Die("failed");
    for (int64_t i = 1; i < kept; ++i) {
      const std::string key = fmt::format("idp _kept{}", i);
      std::ofstream(dir.path() + "/saml-assertions/" + auth::hashSecret(key) + ".json")
          << "{\"" << key << "\":\"" << expiry << "\"}";
    }
  }

  void RecordOne(benchmark::State& state) {
    auto r = seen(fmt::format("idp _new{}", n++), absl::Now() + absl::Hours(1));
    if (!r || !*r) state.SkipWithError("not recorded");
  }
};

void BM_Record(benchmark::State& state) {
  Kept kept(state.range(0));
  for (auto _ : state) kept.RecordOne(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record)->Name("Record")->Arg(1000)->Arg(100000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A key recorded with 100,000 kept and one with 1,000, in turns, 100 of each
// a round, on this thread's CPU clock as the rows are.
void BM_Pair(benchmark::State& state) {
  Kept large(100000), small(1000);
  orvanel::bench::RunPair(
      state, "record 100000 kept/1000 kept", [&] { large.RecordOne(state); }, [&] { small.RecordOne(state); }, 100,
      orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Pair)->Name("Pair/LargeThenSmall")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
