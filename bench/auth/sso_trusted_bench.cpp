// The trusted-proxy question every request asks: TrustedNets of a sign-in
// settings store plus Trusted, over 64 unchanged entries, against a plain
// loop of the same 64 IPNet::Contains. One run, 8 threads at once; the goal
// is at most 1.3 times the plain loop. BM_Trusted, the same question over
// the networks held, gives the store's own share apart. Pair/StoreThenPlain
// runs the store's question and the plain loop in turns, 8 threads each, and
// prints the ratio to quote (bench/interleave.h).
//
//   build/bench/sso_trusted_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/sso/proxies.h"
#include "internal/sso/store.h"
#include "internal/state/files.h"

namespace {

using namespace orvanel;

std::vector<std::string> Entries() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) out.push_back(fmt::format("10.{}.0.0/16", i));
  return out;
}

// The store over a scratch directory, made once for every thread.
std::shared_ptr<sso::Store> TheStore() {
  static std::shared_ptr<sso::Store> store = [] {
    static benchfix::TempDir dir{"sso-bench"};
    std::shared_ptr<state::Store> st(state::OpenFiles(dir.path()).value());
    auto s = sso::Store::OpenStore(st, secrets::Key()).value();
    (void)s->SetTrustedProxies(Entries());
    return s;
  }();
  return store;
}

// The last entry's network: the loop tests all 64.
constexpr const char* kPeer = "10.63.1.2";

void BM_StoreTrustedNets(benchmark::State& state) {
  auto store = TheStore();
  for (auto _ : state) {
    auto nets = store->TrustedNets();
    benchmark::DoNotOptimize(sso::Trusted(*nets, kPeer));
  }
}
BENCHMARK(BM_StoreTrustedNets)->Threads(8)->Iterations(200000);

const std::vector<server::IPNet>& Nets() {
  static const std::vector<server::IPNet> nets = [] {
    std::vector<server::IPNet> v;
    for (const auto& e : Entries()) v.push_back(server::IPNet::Parse(e).value());
    return v;
  }();
  return nets;
}

void BM_Trusted(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sso::Trusted(Nets(), kPeer));
}
BENCHMARK(BM_Trusted)->Threads(8)->Iterations(200000);

void BM_PlainContains(benchmark::State& state) {
  const auto& nets = Nets();
  for (auto _ : state) {
    bool hit = false;
    for (const auto& n : nets) {
      if (n.Contains(kPeer)) {
        hit = true;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PlainContains)->Threads(8)->Iterations(200000);

// The two in turns on 8 threads at once, 20,000 questions a thread a round.
void BM_Pair(benchmark::State& state) {
  auto store = TheStore();
  const auto& nets = Nets();
  constexpr int kEach = 20000;
  orvanel::bench::RunPair(
      state, "store trusted nets/plain contains, 8 threads",
      orvanel::bench::OnThreads(8,
                                [&](int) {
                                  for (int i = 0; i < kEach; ++i) {
                                    auto held = store->TrustedNets();
                                    benchmark::DoNotOptimize(sso::Trusted(*held, kPeer));
                                  }
                                }),
      orvanel::bench::OnThreads(8, [&](int) {
        for (int i = 0; i < kEach; ++i) {
          bool hit = false;
          for (const auto& n : nets) {
            if (n.Contains(kPeer)) {
              hit = true;
              break;
            }
          }
          benchmark::DoNotOptimize(hit);
        }
      }));
}
BENCHMARK(BM_Pair)->Name("Pair/StoreThenPlain")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
