/*
 * Runs a server on loopback and connects three times in turn, so the hook's counter alone picks
 * each outcome: 0 is refused, 1 is free, 2 is busy.
 */
#include "internal/server/listener.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/deadline.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadUntilClose;
using testing::SendAll;
using testing::Running;

// The accept hook: a refused connection is closed before any byte, a busy
// one is served with its requests marked, and each release runs once.
TEST(Listener, TheAcceptHookRefusesMarksAndReleases) {
  // Atomic because the hook and the releases run on the server's threads, and declared before the
  // server because they are captured by reference.
  std::atomic<int> decided{0}, released{0};
  HTTPServerOptions opts;
  opts.accept = [&](std::string_view peer) {
    EXPECT_EQ(peer, "127.0.0.1");
    int n = decided++;
    Accepted a{.refuse = n == 0, .busy = n == 2};
    // Only the two admitted connections carry a release, hence the 2 expected at the end.
    if (!a.refuse) a.release = [&] { ++released; };
    return a;
  };
  opts.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(r.busy ? "busy" : "free"); };
  Running s(std::move(opts));
  {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(ReadUntilClose(fd, testutil::kWait, &closed), "");
    EXPECT_TRUE(closed) << "a refused connection is closed";
    ::close(fd);
  }
  EXPECT_EQ(Get(s.addr, "/").body, "free");
  EXPECT_EQ(Get(s.addr, "/").body, "busy");
  // A release may run after Get has its answer, so the count is polled up to a deadline.
  for (testutil::Deadline d; released.load() < 2 && d.Before();) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
}  // namespace orvanel::server
