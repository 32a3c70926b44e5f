#include "internal/fsutil/diskuse.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::fsutil {
namespace {

TEST(DiskUse, UsedOverUsedAndAvailable) {
  struct Case {
    int64_t used, avail;
    double want;
  } cases[] = {
      {65, 25, 72.22222222222223},  // a reserve of 10 of 100 counts as neither
      {0, 100, 0},
      {100, 0, 100},
      {0, 0, 0},
      {-5, 0, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(DiskUse::UsedPct(c.used, c.avail), c.want) << c.used << " " << c.avail;
  // Figures from another reporter: all that is not free is used.
  DiskUse d = DiskUseOf(100, 25);
  EXPECT_EQ(d.Used, 75);
  EXPECT_DOUBLE_EQ(d.Pct(), 75);
  EXPECT_EQ(DiskUseOf(10, 20).Used, 0);
}

// df is the reference: its used and available columns, its Use% rounded up.
TEST(DiskUse, MeasuresAsDfDoes) {
  testutil::TempDir dir("diskuse");
  auto d = MeasureDisk(dir.path());
  ASSERT_TRUE(d) << d.error().message();
  FILE* p = ::popen(("df -B1 --output=used,avail,size,pcent " + dir.path() + " | tail -1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::istringstream in(std::string(buf, n));
  int64_t used = 0, avail = 0, size = 0;
  std::string pcent;
  in >> used >> avail >> size >> pcent;
  ASSERT_GT(size, 0) << buf;
  EXPECT_EQ(d->Total, size);
  // The disk is shared with whatever else runs: its figures move a little between the two reads.
  EXPECT_NEAR(static_cast<double>(d->Used), static_cast<double>(used), 64.0 * (1 << 20));
  EXPECT_NEAR(static_cast<double>(d->Avail), static_cast<double>(avail), 64.0 * (1 << 20));
  EXPECT_NEAR(d->Pct(), std::stod(pcent), 1.0) << pcent;
  EXPECT_FALSE(MeasureDisk(dir.path() + "/missing"));
}

}  // namespace
}  // namespace orvanel::fsutil
