#include "internal/limits/slots.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::limits {
namespace {

using namespace std::chrono_literals;

// A child process that holds slot i until killed.
pid_t holdInChild(const std::string& dir, int i) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  std::string path = dir + "/slot-" + std::to_string(i) + ".lock";
  pid_t pid = testutil::ForkRun([&] {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0660);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  });
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

TEST(FileSlots, BusyThenFreedByAKilledProcess) {
  testutil::TempDir dir{"orvanel-slots"};
  std::string slots = dir.path() + "/cli-slots";
  FileSlots s{.Dir = slots, .N = 2, .Wait = 0s, .Poll = 10ms};
  auto first = s.Acquire(base::Context::Background());  // makes the folder
  ASSERT_TRUE(first);
  (*first)();
  pid_t a = holdInChild(slots, 0), b = holdInChild(slots, 1);
  int notices = 0;
  auto busy = s.Acquire(base::Context::Background(), [&] { ++notices; });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "all 2 command-line search slots stayed busy for 0s; try again when a search ends");
  EXPECT_EQ(notices, 0) << "a zero wait makes one pass and no pause";

  s.Wait = 5s;
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    ::kill(a, SIGKILL);
  });
  auto got = s.Acquire(base::Context::Background(), [&] { ++notices; });
  killer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(notices, 1);
  (*got)();

  ::kill(b, SIGKILL);
  ::waitpid(a, nullptr, 0);
  ::waitpid(b, nullptr, 0);
}

TEST(FileSlots, CancelledWhileWaiting) {
  testutil::TempDir dir{"orvanel-slots"};
  FileSlots s{.Dir = dir.path(), .N = 1, .Wait = 10s, .Poll = 10ms};
  auto held = s.Acquire(base::Context::Background());
  ASSERT_TRUE(held);
  auto ctx = base::Context::Background().WithTimeout(50ms);
  auto r = s.Acquire(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  (*held)();
  EXPECT_TRUE(FileSlots{.N = 0}.Acquire(base::Context::Background()));
}

}  // namespace
}  // namespace orvanel::limits
