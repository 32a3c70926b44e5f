#include "internal/hostmem/hostmem.h"

#include <gtest/gtest.h>

namespace orvanel::hostmem {
namespace {

TEST(HostMem, MemTotalLine) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"MemTotal:       16303412 kB\nMemFree: 1 kB\n", int64_t{16303412} * 1024},
      {"MemFree: 1 kB\nMemTotal: 2 kB", 2048},
      {"MemFree: 1 kB\n", 0},
      {"MemTotal: x kB\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemTotal(c.text), c.want) << c.text;
}

TEST(HostMem, TotalReadsThisHost) { EXPECT_GT(Total(), 0); }

}  // namespace
}  // namespace orvanel::hostmem
