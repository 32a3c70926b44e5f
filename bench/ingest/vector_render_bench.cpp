// Rendering Vector's configuration from the stored state, which runs on every
// inputs list and Vector status request: 50 inputs (hec with 10 tokens, tcp,
// and udp with firewall rules) and 70 custom sourcetypes.
//
//   build/bench/vector_render_bench
//
// Reference, in the same run: Raw/StoreReads reads the same two documents
// through the store alone (Inputs and Sourcetypes). Store/RenderStored adds
// the whole rendering. The ratio Store/RenderStored : Raw/StoreReads is the
// figure (goal: at most 3); Pair/RenderThenReads runs the two in turns and
// prints the ratio to quote (bench/interleave.h).
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/ingest/render.h"
#include "internal/ingest/store.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

class Rules : public ingest::FirewallView, public ingest::FirewallReader {
 public:
  base::Result<firewall::VectorRules> ForInput(const ingest::Input& in) const override {
    if (in.Type != "udp") return firewall::VectorRules{};
    return firewall::VectorRules{.Allowed = {*firewall::ParsePrefix("10.0.0.0/8")},
                                 .Refused = {*firewall::ParsePrefix("10.9.0.0/16")}};
  }
  base::Result<ingest::FirewallNow> Read(state::Store&, base::Time) const override {
    return ingest::FirewallNow{std::make_shared<Rules>(), "v1"};
  }
};

struct Fixture {
  benchfix::TempDir dir{"render-bench"};
  std::unique_ptr<ingest::Store> store;

  Fixture() {
    store = std::move(*ingest::NewStore(dir.path()));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(4);
    store->Key = secrets::Key::FromBytes(raw);
    store->Firewall = std::make_shared<Rules>();
    std::vector<ingest::Input> inputs;
    for (int i = 0; i < 50; ++i) {
      std::string id = "in-" + std::to_string(i);
      int kind = i % 3;
      ingest::Input in{.ID = id, .Enabled = true, .Port = 10000 + i, .Sourcetype = "st-" + std::to_string(i)};
      if (kind == 0) {
        in.Type = "hec";
        for (int t = 0; t < 10; ++t) {
          in.Tokens.push_back(ingest::HECToken{.Name = "t" + std::to_string(t), .Enabled = true,
                                               .Secret = ingest::NewToken(),
                                               .Created = absl::FromUnixSeconds(1700000000)});
        }
      } else {
        in.Type = kind == 1 ? "tcp" : "udp";
      }
      inputs.push_back(std::move(in));
    }
    if (!store->ReplaceInputs(inputs)) benchfix::Die("failed");
    std::vector<ingest::Sourcetype> sts;
    for (int i = 0; i < 70; ++i) {
      sts.push_back(ingest::Sourcetype{
          .Name = "st-" + std::to_string(i),
          .Decoder = "regex",
          .Regex = "^(?P<ts>\\S+) (?P<level>\\w+) (?P<msg>.*)$",
          .Extract = {"user=(?P<user>\\w+)"},
          .Numeric = {"bytes"},
          .Timestamp = ingest::TimestampSpec{.Field = "ts"},
          .CIM = ingest::CIMSpec{.Models = {"Web"}, .Map = {{"src", "ip"}}}});
    }
    if (!store->ReplaceSourcetypes(sts)) benchfix::Die("failed");
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Raw_StoreReads(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto in = f.store->Inputs();
    auto st = f.store->Sourcetypes();
    if (!in || !st) benchfix::Die("failed");
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Raw_StoreReads)->Name("Raw/StoreReads")->Unit(benchmark::kMillisecond);

void BM_RenderStored(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto r = ingest::RenderStored(*f.store, "pw", {});
    if (!r) benchfix::Die("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderStored)->Name("Store/RenderStored")->Unit(benchmark::kMillisecond);

// The rendering and the bare reads in turns, 5 of each a round; the reads
// come from the page cache, on this thread's clock too.
void BM_Pair(benchmark::State& state) {
  auto& f = Shared();
  orvanel::bench::RunPair(
      state, "render/store reads",
      [&] {
        auto r = ingest::RenderStored(*f.store, "pw", {});
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto in = f.store->Inputs();
        auto st = f.store->Sourcetypes();
        if (!in || !st) state.SkipWithError("the store read failed");
        benchmark::DoNotOptimize(in);
        benchmark::DoNotOptimize(st);
      },
      5, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Pair)->Name("Pair/RenderThenReads")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
