#include "internal/server/listener.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/deadline.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadResponse;
using testing::SendAll;
using testing::Running;
using testing::Threads;

// Handlers waiting inside LongWait leave the pool's workers to others, and
// the extra threads leave again once the waits end.
TEST(Listener, LongWaitsLeaveTheWorkersFree) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  HTTPServerOptions o;
  o.workers = 4;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      LongWait([&] {
        ++waiting;
        std::unique_lock lock(mu);
        cv.wait_for(lock, testutil::kWait, [&] { return release; });
      });
    }
    (void)w.Write("done " + r.path);
  };
  Running s(o);
  EXPECT_EQ(Get(s.addr, "/first").body, "done /first");  // serving, every thread started
  int before = Threads();
  constexpr int kWaits = 12;
  std::vector<int> fds;
  for (int i = 0; i < kWaits; ++i) {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  }
  for (testutil::Deadline d; waiting < kWaits && d.Before();) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), kWaits);
  // Answered while all twelve still wait: they end only when released
  // below, or after 30 s, past the ten seconds Get waits for its answer.
  EXPECT_EQ(Get(s.addr, "/fast").body, "done /fast");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : fds) {
    EXPECT_EQ(ReadResponse(fd).body, "done /wait");
    ::close(fd);
  }
  // The surplus threads leave once idle.
  int after = Threads();
  for (testutil::Deadline d; after > before && d.Before();) {
    std::this_thread::sleep_for(10ms);
    after = Threads();
  }
  EXPECT_LE(after, before);
  // Off a worker the wait simply runs.
  bool ran = false;
  LongWait([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvanel::server
