// The firewall's judgement of one address, against the plainest work that
// could stand in for it: Evaluate for "ui" enforcing 512 allow entries whose
// last one holds the address, against a hand-written loop of the same 512
// Prefix::Contains calls. Goal: at most 1.5x the loop, and no allocation per
// call (counted with a replaced operator new). BM_EvaluateThenLoop runs the
// two in turns and prints the ratio to quote.
//
//   build/bench/firewall_eval_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/firewall/compile.h"
#include "bench/interleave.h"
#include "bench/times_reporter.h"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orvanel;
constexpr int kEntries = 512;

// 511 networks and addresses that miss 203.0.113.77, then one that holds it.
std::vector<firewall::Entry> AllowList() {
  std::vector<firewall::Entry> out;
  for (int i = 0; i < kEntries - 1; ++i) {
    std::string match = i % 3 == 0   ? fmt::format("10.{}.{}.0/24", i / 256, i % 256)
                        : i % 3 == 1 ? fmt::format("2001:db8:{:x}::/48", i)
                                     : fmt::format("198.51.{}.{}", i / 256, i % 256);
    out.push_back({.Match = match, .Note = fmt::format("entry number {} of the office list", i)});
  }
  out.push_back({.Match = "203.0.113.0/24", .Note = "the last one"});
  return out;
}

const firewall::Addr& Caller() {
  static const firewall::Addr a = *firewall::ParseAddr("203.0.113.77");
  return a;
}

// The reference's list: the same entries as plain prefixes.
std::vector<firewall::Prefix> Prefixes() {
  std::vector<firewall::Prefix> prefixes;
  for (const auto& e : AllowList()) prefixes.push_back(*firewall::ParseEntry(e.Match)->prefix);
  return prefixes;
}

// The reference: the first prefix that holds a, or null.
const firewall::Prefix* FirstContaining(const std::vector<firewall::Prefix>& prefixes, const firewall::Addr& a) {
  for (const auto& p : prefixes) {
    if (p.Contains(a)) return &p;
  }
  return nullptr;
}

int64_t evaluate_allocations = -1;

void BM_Evaluate(benchmark::State& state) {
  firewall::ScopeMap scopes = {{"ui", {.Mode = "enforce", .Allow = AllowList()}}};
  auto compiled = firewall::CompileScopes(scopes, {});
  const auto& a = Caller();
  if (firewall::Evaluate(compiled, "ui", a).Reason() != "on the allow list of ui") {
    state.SkipWithError("the last entry does not decide");
    return;
  }
  int64_t before = allocations.load();
  for (auto _ : state) {
    auto v = firewall::Evaluate(compiled, "ui", a);
    benchmark::DoNotOptimize(v);
  }
  evaluate_allocations = allocations.load() - before;
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(evaluate_allocations) / state.iterations());
}
BENCHMARK(BM_Evaluate);

// The reference: the same 512 prefixes in a plain vector, first match wins.
void BM_ContainsLoop(benchmark::State& state) {
  const auto prefixes = Prefixes();
  const auto& a = Caller();
  for (auto _ : state) benchmark::DoNotOptimize(FirstContaining(prefixes, a));
}
BENCHMARK(BM_ContainsLoop);

// The two in turns, 2,000 of each a round: the ratio to quote.
void BM_Pair(benchmark::State& state) {
  firewall::ScopeMap scopes = {{"ui", {.Mode = "enforce", .Allow = AllowList()}}};
  auto compiled = firewall::CompileScopes(scopes, {});
  const auto prefixes = Prefixes();
  const auto& a = Caller();
  orvanel::bench::RunPair(
      state, "evaluate/contains loop", [&] { benchmark::DoNotOptimize(firewall::Evaluate(compiled, "ui", a)); },
      [&] { benchmark::DoNotOptimize(FirstContaining(prefixes, a)); },
      2000, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Pair)->Name("BM_EvaluateThenLoop")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

void ratio(const orvanel::bench::TimesReporter& times, const char* what, const std::string& ours, const std::string& ref) {
  if (auto r = times.Over(ours, ref)) std::printf("ratio %s (%s / %s): %.2f\n", what, ours.c_str(), ref.c_str(), *r);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orvanel::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio(reporter, "evaluate", "BM_Evaluate", "BM_ContainsLoop");
  if (evaluate_allocations >= 0) {
    std::printf("allocations in the Evaluate loop: %lld (goal: 0)\n",
                static_cast<long long>(evaluate_allocations));
  }
  benchmark::Shutdown();
  return 0;
}
