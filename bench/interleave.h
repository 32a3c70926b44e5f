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
// sets 3) as its iterations, whatever --benchmark_min_time says. A pair done
// on the calling thread alone is timed by its CPU clock (PairClock), and its
// line says so: "(p25-p75 0.97-1.08, 15 rounds, CPU time)".
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
  bool cpu = false;  // timed by the thread's CPU clock
};

// What a side's time is. The wall clock for work that waits on another
// process (a query to ClickHouse); the calling thread's CPU time for work
// done on it alone, which a busy machine leaves nearly as it is where it
// stretches the wall time of whichever side it preempts.
enum class PairClock { kWall, kThreadCPU };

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
  std::snprintf(buf, sizeof buf, ": %.2fx (p25-p75 %.2f-%.2f, %zu rounds%s)", s.ratio, s.p25, s.p75, s.rounds,
                s.cpu ? ", CPU time" : "");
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
// A side of microseconds runs reps times a round, its time the mean of those,
// so that a round is long enough for the clock and short enough for the load
// to stay the same across it.
template <class Ours, class Ref>
PairSpread RunPair(benchmark::State& state, const std::string& what, Ours&& ours, Ref&& ref, int reps = 1,
                   PairClock clock = PairClock::kWall) {
  auto now = [clock] {
    if (clock == PairClock::kWall) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  auto ms = [reps, &now](auto& fn) {
    const double t0 = now();
    for (int i = 0; i < reps; ++i) fn();
    return (now() - t0) / reps;
  };
  std::vector<double> a, b;
  for (auto _ : state) {
    a.push_back(ms(ours));
    if (state.error_occurred()) return {};
    b.push_back(ms(ref));
    if (state.error_occurred()) return {};
  }
  PairSpread s = Spread(a, b);
  s.cpu = clock == PairClock::kThreadCPU;
  state.counters["ours_ms"] = s.ours_ms;
  state.counters["ref_ms"] = s.ref_ms;
  state.counters["ratio"] = s.ratio;
  // Above the row, which the console prints when the run ends.
  std::printf("%s\n", RatioLine(what, s).c_str());
  std::fflush(stdout);
  return s;
}

}  // namespace orvanel::bench
