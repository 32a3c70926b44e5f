#include "internal/devdata/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace orvanel::devdata {
namespace {

// The published SplitMix64 sequence for seed 0: the algorithm, not only its
// shape, is what keeps the synthetic data the same everywhere.
TEST(Rand, SplitMix64Sequence) {
  Rand r(0);
  EXPECT_EQ(r.Uint64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(r.Uint64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(r.Uint64(), 0x06c45d188009454fULL);
}

TEST(Rand, BelowStaysInRangeAndReachesEveryValue) {
  Rand r(1);
  std::array<int, 7> seen{};
  for (int i = 0; i < 7000; ++i) {
    uint64_t v = r.Below(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  for (int n : seen) EXPECT_GT(n, 800);
  EXPECT_EQ(r.Below(1), 0u);
  // Near the top of the range the rejection keeps values below n.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  for (int i = 0; i < 1000; ++i) ASSERT_LT(r.Below(big), big);
}

TEST(Rand, Float64IsInTheHalfOpenUnitRange) {
  Rand r(2);
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    double u = r.Float64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace orvanel::devdata
