#include "internal/base/memory.h"
#include "internal/testutil/deadline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace orvanel::base {
namespace {

long residentMiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

// A burst's 64 MiB freed between blocks still held, as a request's buffers
// lie between what others keep: the heap cannot shrink from its top, and
// only a trim gives those pages back.
TEST(ReturnMemory, AFreedBurstGoesBackAfterTheLastAsk) {
  std::vector<char*> burst, kept;
  for (int i = 0; i < 4096; ++i) {
    char* b = static_cast<char*>(std::malloc(16384));
    std::memset(b, 1, 16384);
    burst.push_back(b);
    kept.push_back(static_cast<char*>(std::malloc(64)));
  }
  const long held = residentMiB();
  for (char* b : burst) std::free(b);
  const int before = MemoryReturns();
  // Asks in a row make one trim, after the last: five asks 300 ms apart,
  // each well inside the second the one before set, span more than that
  // second, so a trim due from the first ask alone would come among them.
  for (int i = 0; i < 5; ++i) {
    ReturnMemorySoon(std::chrono::seconds(1));
    if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(MemoryReturns(), before) << "a trim came among the asks";
  for (testutil::Deadline d; MemoryReturns() == before && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MemoryReturns(), before + 1);
  EXPECT_LT(residentMiB(), held - 32) << "held " << held << " MiB";
  for (char* k : kept) std::free(k);
}

}  // namespace
}  // namespace orvanel::base
