// The record of assertions of sign-ins started at the provider: one new key
// recorded (the step each such sign-in takes) with 1,000 and with 100,000
// live keys already kept, written beforehand as the record stores them.
// Goal: the two within 2x of each other. CPU time per recorded key.
//
//   build/bench/saml_record_bench
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <absl/time/clock.h>

#include "internal/auth/password.h"
#include "internal/state/files.h"
#include "internal/sso/assertions.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

void BM_Record(benchmark::State& state) {
  testutil::TempDir dir{"saml-record-bench"};
  std::shared_ptr<state::Store> store = std::move(*state::OpenFiles(dir.path()));
  const std::string expiry = base::FormatRFC3339Nano(absl::Now() + absl::Hours(1));
  // A first key through the record makes its folder; the rest are plain files.
  auto seen = sso::AssertionRecord(store, [] { return absl::Now(); });
  if (!seen("idp _first", absl::Now() + absl::Hours(1))) std::abort();
  for (int64_t i = 1; i < state.range(0); ++i) {
    const std::string key = fmt::format("idp _kept{}", i);
    std::ofstream(dir.path() + "/saml-assertions/" + auth::hashSecret(key) + ".json")
        << "{\"" << key << "\":\"" << expiry << "\"}";
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto r = seen(fmt::format("idp _new{}", n++), absl::Now() + absl::Hours(1));
    if (!r || !*r) state.SkipWithError("not recorded");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record)->Name("Record")->Arg(1000)->Arg(100000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
