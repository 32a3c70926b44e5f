// Reading the inputs of the ingest store: 200 hec inputs of 5 sealed tokens
// each, the list the event-collector front reloads every 10 seconds.
//
//   build/bench/ingest_store_bench
//
// Reference, in the same run: Raw/ReadJSON is the state store's plain
// ReadJSON of the same document into the same records. Store/Inputs adds
// the token normalisation and the opening of 1000 sealed secrets. The ratio
// Store/Inputs : Raw/ReadJSON is the figure (goal: at most 2), run in turns
// by Pair/InputsThenReadJSON.
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/ingest/store.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct Fixture {
  benchfix::TempDir dir{"ingest-bench"};
  std::unique_ptr<ingest::Store> store;

  Fixture() {
    store = std::move(*ingest::NewStore(dir.path()));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(3);
    store->Key = secrets::Key::FromBytes(raw);
    std::vector<ingest::Input> inputs;
    for (int i = 0; i < 200; ++i) {
      ingest::Input in{.ID = "hec-" + std::to_string(i),
                       .Type = "hec",
                       .Enabled = true,
                       .Port = 10000 + i,
                       .Index = "main",
                       .Sourcetype = "json"};
      for (int t = 0; t < 5; ++t) {
        in.Tokens.push_back(ingest::HECToken{.Name = "token-" + std::to_string(t),
                                             .Enabled = true,
                                             .Secret = ingest::NewToken(),
                                             .Index = "main",
                                             .Created = absl::FromUnixSeconds(1700000000)});
      }
      inputs.push_back(std::move(in));
    }
    if (!store->ReplaceInputs(inputs)) benchfix::Die("failed");
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Raw_ReadJSON(benchmark::State& state) {
  auto& f = Shared();
  state::Store* st = *f.store->State();
  for (auto _ : state) {
    std::vector<ingest::Input> inputs;
    if (!state::Get(*st, ingest::kInputsDoc, &inputs)) benchfix::Die("failed");
    benchmark::DoNotOptimize(inputs);
  }
}
BENCHMARK(BM_Raw_ReadJSON)->Name("Raw/ReadJSON")->Unit(benchmark::kMillisecond);

void BM_Store_Inputs(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto inputs = f.store->Inputs();
    if (!inputs || inputs->size() != 200) benchfix::Die("failed");
    benchmark::DoNotOptimize(inputs);
  }
}
BENCHMARK(BM_Store_Inputs)->Name("Store/Inputs")->Unit(benchmark::kMillisecond);

void BM_Pair(benchmark::State& state) {
  auto& f = Shared();
  state::Store* st = *f.store->State();
  orvanel::bench::RunPair(
      state, "Inputs/ReadJSON",
      [&] {
        auto inputs = f.store->Inputs();
        if (!inputs || inputs->size() != 200) benchfix::Die("failed");
      },
      [&] {
        std::vector<ingest::Input> inputs;
        if (!state::Get(*st, ingest::kInputsDoc, &inputs)) benchfix::Die("failed");
        benchmark::DoNotOptimize(inputs);
      },
      {.reps = 5, .clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/InputsThenReadJSON")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
