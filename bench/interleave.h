// A pair measured in turns: ours, then the reference, round after round in
// one benchmark row, each side timed alone on the steady clock. On a shared
// machine the load moves between rows run one after the other, and with them
// a ratio of two rows; in turns, both sides meet the same load. Each round's
// ratio is kept, and the row ends with one line, the figure to quote:
//
//   ratio decode/simdjson events 100000: 1.02x (p25-p75 0.97-1.08, 15 rounds)
//
// the ratio of the two sides' medians and the 25th-75th percentiles of the
// rounds' own ratios (bench/smoke looks for it in every benchmark that
// includes this header). A pair is a row of its own, beside the rows of each
// side:
//
//   void BM_Pair(benchmark::State& state) {
//     orvanel::bench::RunPair(state, "decode/simdjson", [&] { ours(); }, [&] { ref(); });
//   }
//   BENCHMARK(BM_Pair)->Apply(orvanel::bench::PairRows);
//
// PairRows gives it ORVANEL_BENCH_ROUNDS rounds (15 unless set; bench/smoke
// sets 3) as its iterations, whatever --benchmark_min_time says.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/percentile.h"

namespace orvanel::bench {

struct PairSpread {
  double ours_ms = 0, ref_ms = 0;  // each side's median
  double ratio = 0;                // ours_ms / ref_ms
  double p25 = 0, p75 = 0;         // of the rounds' ratios
  size_t rounds = 0;
};

inline PairSpread Spread(const std::vector<double>& ours, const std::vector<double>& ref) {
  PairSpread s;
  s.rounds = std::min(ours.size(), ref.size());
  if (s.rounds == 0) return s;
  std::vector<double> each;
  for (size_t i = 0; i < s.rounds; ++i) each.push_back(ref[i] > 0 ? ours[i] / ref[i] : 0);
  s.ours_ms = benchfix::Percentile(ours, 50);
  s.ref_ms = benchfix::Percentile(ref, 50);
  s.ratio = s.ref_ms > 0 ? s.ours_ms / s.ref_ms : 0;
  s.p25 = benchfix::Percentile(each, 25);
  s.p75 = benchfix::Percentile(each, 75);
  return s;
}

inline std::string RatioLine(const std::string& what, const PairSpread& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, ": %.2fx (p25-p75 %.2f-%.2f, %zu rounds)", s.ratio, s.p25, s.p75, s.rounds);
  return "ratio " + what + buf;
}

inline int PairRounds(int fallback = 15) {
  const char* e = std::getenv("ORVANEL_BENCH_ROUNDS");
  int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : fallback;
}

inline void PairRows(benchmark::internal::Benchmark* b) {
  b->Iterations(PairRounds())->UseRealTime();
}

// One round per iteration of state. The row's time is a round's; its
// counters each side's median milliseconds and the ratio of the medians.
// `what` names the pair in the line, ours first ("decode/simdjson events").
// A side that fails calls state.SkipWithError; the row then ends, with no line.
template <class Ours, class Ref>
PairSpread RunPair(benchmark::State& state, const std::string& what, Ours&& ours, Ref&& ref) {
  auto ms = [](auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> a, b;
  for (auto _ : state) {
    a.push_back(ms(ours));
    if (state.error_occurred()) return {};
    b.push_back(ms(ref));
    if (state.error_occurred()) return {};
  }
  const PairSpread s = Spread(a, b);
  state.counters["ours_ms"] = s.ours_ms;
  state.counters["ref_ms"] = s.ref_ms;
  state.counters["ratio"] = s.ratio;
  // Above the row, which the console prints when the run ends.
  std::printf("%s\n", RatioLine(what, s).c_str());
  std::fflush(stdout);
  return s;
}

}  // namespace orvanel::bench
