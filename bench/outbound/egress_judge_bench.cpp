// The address policy's judgement of one address, against the plainest work
// that could stand in for it: judgeAddr over 1,000,000 mixed addresses (public,
// private, loopback, metadata, IPv4-mapped, IPv6) with an allow-list of 512
// entries and 256 internal services compiled, against a loop of std::set
// lookups over the same addresses. Goal: at most 3x the loop. BM_JudgeThenSet
// runs the two in turns and prints the ratio to quote.
// Also a storm: 100,000 refusals of 10,000 hosts within one minute, and the
// log lines it writes (goal: at most 101 lines).
//
//   build/bench/egress_judge_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "bench/interleave.h"
#include "internal/egress/egress.h"
#include "internal/logx/logx.h"

namespace {

using namespace orvanel;
constexpr int kAddrs = 1000000;

std::vector<egress::IP> MixedAddrs() {
  std::mt19937 rng(7);
  std::vector<egress::IP> out;
  out.reserve(kAddrs);
  for (int i = 0; i < kAddrs; ++i) {
    std::string text;
    switch (rng() % 8) {
      case 0: text = fmt::format("10.{}.{}.{}", rng() % 256, rng() % 256, rng() % 256); break;
      case 1: text = fmt::format("127.0.0.{}", rng() % 256); break;
      case 2: text = "169.254.169.254"; break;
      case 3: text = fmt::format("::ffff:192.168.{}.{}", rng() % 256, rng() % 256); break;
      case 4: text = fmt::format("2001:db8::{:x}", rng() % 65536); break;
      case 5: text = fmt::format("172.16.0.{}", rng() % 256); break;
      default: text = fmt::format("{}.{}.{}.{}", 1 + rng() % 200, rng() % 256, rng() % 256, rng() % 256); break;
    }
    out.push_back(*egress::ParseIP(text));
  }
  return out;
}

const std::vector<egress::IP>& Addrs() {
  static const auto a = MixedAddrs();
  return a;
}

egress::Settings BigSettings() {
  egress::Settings s = egress::DefaultSettings();
  s.Allow.Mode = "monitor";
  for (int i = 0; i < 512; ++i) {
    switch (i % 4) {
      case 0: s.Allow.Hosts.push_back({fmt::format("host{}.example.com", i), ""}); break;
      case 1: s.Allow.Hosts.push_back({fmt::format("*.zone{}.example", i), ""}); break;
      case 2: s.Allow.Hosts.push_back({fmt::format("198.51.{}.{}", i / 256, i % 256), ""}); break;
      default: s.Allow.Hosts.push_back({fmt::format("100.{}.0.0/16", i % 256), ""}); break;
    }
  }
  for (int i = 0; i < 256; ++i) {
    if (i % 2) s.Policy.Internal.push_back({fmt::format("10.1.{}.0/24", i), ""});
    else s.Policy.Internal.push_back({fmt::format("svc{}.internal:8080", i), ""});
  }
  s.Policy.Private = "enforce";
  return s;
}

// The big settings compiled by m, or null with the error set on state.
auto Compiled(benchmark::State& state, egress::Manager& m) -> decltype(m.compile(BigSettings())) {
  egress::Settings s = BigSettings();
  if (auto st = s.Validate(absl::Now()); !st) {
    state.SkipWithError(st.error().message().c_str());
    return nullptr;
  }
  return m.compile(s);
}

// The reference's set: the first 768 distinct addresses.
std::set<egress::IP, egress::IPLess> ReferenceSet() {
  std::set<egress::IP, egress::IPLess> set;
  for (const auto& a : Addrs()) {
    if (set.size() < 768) set.insert(a);
  }
  return set;
}

void BM_JudgeAddr(benchmark::State& state) {
  egress::Manager m;
  auto cfg = Compiled(state, m);
  if (!cfg) return;
  const auto& addrs = Addrs();
  int64_t refused = 0;
  for (auto _ : state) {
    for (const auto& a : addrs) {
      auto j = egress::judgeAddr(*cfg, "webhook", "hook.example", a, 443, false);
      refused += j.refuse;
    }
  }
  benchmark::DoNotOptimize(refused);
  state.SetItemsProcessed(state.iterations() * kAddrs);
}
BENCHMARK(BM_JudgeAddr)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: one ordered-set lookup per address.
void BM_SetLookups(benchmark::State& state) {
  const auto set = ReferenceSet();
  const auto& addrs = Addrs();
  int64_t hits = 0;
  for (auto _ : state) {
    for (const auto& a : addrs) hits += set.contains(a);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * kAddrs);
}
BENCHMARK(BM_SetLookups)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two in turns, a pass over every address each a round: the ratio to quote.
void BM_Pair(benchmark::State& state) {
  egress::Manager m;
  auto cfg = Compiled(state, m);
  if (!cfg) return;
  const auto set = ReferenceSet();
  const auto& addrs = Addrs();
  int64_t n = 0;
  orvanel::bench::RunPair(
      state, "judgeAddr/set lookups",
      [&] {
        for (const auto& a : addrs) n += egress::judgeAddr(*cfg, "webhook", "hook.example", a, 443, false).refuse;
      },
      [&] {
        for (const auto& a : addrs) n += set.contains(a);
      },
      1, orvanel::bench::PairClock::kThreadCPU);
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Pair)->Name("BM_JudgeThenSet")->Unit(benchmark::kMillisecond)->Iterations(orvanel::bench::PairRounds(9));

void BM_RefusalStorm(benchmark::State& state) {
  int64_t lines = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<logx::MemorySink>();
    egress::blockLog log(true);
    log.setLogger(logx::New(sink, "text"));
    absl::Time t0 = absl::FromUnixSeconds(1800000000);
    for (int i = 0; i < 100000; ++i) {
      absl::Time t = t0 + absl::Milliseconds(i / 2);  // 50 s in all
      log.noteRule("webhook", fmt::format("10.0.{}.{}", (i % 10000) / 256, (i % 10000) % 256), "private", false, t);
    }
    // The minute ends with one more refusal, which writes the roll-up.
    log.noteRule("webhook", "10.0.0.1", "private", false, t0 + absl::Seconds(61));
    lines = static_cast<int64_t>(sink->Lines().size()) - 1;  // the line of the next minute
  }
  state.counters["log_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_RefusalStorm)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
