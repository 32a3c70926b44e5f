// The one pseudo-random generator of the synthetic data: SplitMix64 with our
// own mappings to ranges, so a seed gives the same values on every platform
// and standard library (the library's distributions differ between vendors).
//
//   Rand r(42);
//   uint64_t pos = r.Below(10);  // uniform in [0, 10)
//   double u = r.Float64();      // uniform in [0, 1)
#pragma once

#include <cstdint>

namespace orvanel::devdata {

class Rand {
 public:
  explicit Rand(uint64_t seed) : state_(seed) {}

  // A raw 64-bit draw.
  uint64_t Uint64();
  // Uniform in [0, n); n must be above 0. A 128-bit multiply with rejection,
  // so no value is favoured.
  uint64_t Below(uint64_t n);
  // Uniform in [0, 1) from the top 53 bits of one draw.
  double Float64();

 private:
  uint64_t state_;
};

}  // namespace orvanel::devdata
