// A pair's ratio and its spread over rounds run in turns, and the line that
// states them (bench/smoke looks for it):
//
//   ratio decode/simdjson events 100000: 1.02x (p25-p75 0.97-1.08, 15 rounds)
//
// bench/interleave.h runs Google Benchmark rows in turns with these; a
// program of its own that runs its pair in rounds of its own includes this
// alone, which leaves the benchmark library out of it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/percentile.h"

namespace orvanel::bench {

struct PairSpread {
  double ours_ms = 0, ref_ms = 0;  // each side's median
  double ratio = 0;                // ours_ms / ref_ms
  double p25 = 0, p75 = 0;         // of the rounds' ratios
  size_t rounds = 0;
  bool cpu = false;  // timed by the thread's CPU clock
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
  std::snprintf(buf, sizeof buf, ": %.2fx (p25-p75 %.2f-%.2f, %zu rounds%s)", s.ratio, s.p25, s.p75, s.rounds,
                s.cpu ? ", CPU time" : "");
  return "ratio " + what + buf;
}

inline int PairRounds(int fallback = 15) {
  const char* e = std::getenv("ORVANEL_BENCH_ROUNDS");
  int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace orvanel::bench
