// The pct-th percentile of timings, by rank (the nearest sample at or above
// it); 0 for none.
#pragma once

#include <algorithm>
#include <vector>

namespace orvanel::benchfix {

inline double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

}  // namespace orvanel::benchfix
