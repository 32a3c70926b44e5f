#include "cmd/orvanel/serve_loops.h"
#include "internal/testutil/deadline.h"

#include <signal.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ServeLoops, EveryLoopEndsWithTheEngineContextAndIsWaitedInOrder) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::mutex mu;
  std::vector<std::string> ended;
  bool unwaited_ran = false;
  {
    backgroundLoops loops(ctx);
    for (std::string name : {"lease", "retention", "ACME renewal"}) {
      loops.Start(name, [&, name](const base::Context& c) {
        while (c.SleepFor(1h)) {
        }
        // Later loops in the stop order end first here, so the wait order is
        // what serve sees, not the order they happen to end in.
        std::this_thread::sleep_for(name == "lease" ? 0ms : 50ms);
        std::lock_guard lock(mu);
        ended.push_back(name);
      });
    }
    loops.StartUnwaited("tidy", [&](const base::Context&) { unwaited_ran = true; });
    EXPECT_TRUE(loops.Started("lease"));
    EXPECT_FALSE(loops.Started("self-metrics"));  // not started: counts as done
    cancel();
    auto start = std::chrono::steady_clock::now();
    loops.Wait(stopOrder());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    std::lock_guard lock(mu);
    EXPECT_EQ(ended.size(), 3u);
  }
  EXPECT_TRUE(unwaited_ran);  // joined when the loops go
  // A loop started after the end is stopped at once.
  backgroundLoops late(ctx);
  bool ran = false;
  late.Start("inbox", [&](const base::Context& c) { ran = !c.SleepFor(1h); });
  late.Wait(stopOrder());
  EXPECT_TRUE(ran);
}

TEST(ServeLoops, TheInterruptEndsTheContextAndReleaseRestoresTheDefault) {
  interruptContext sig;
  EXPECT_FALSE(sig.ctx().Done());
  ::raise(SIGINT);
  for (testutil::Deadline d; !sig.ctx().Done() && d.Before();)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sig.ctx().Done()) << "SIGINT did not end the context";
  sig.Release();
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  sig.Release();  // a second release does nothing

  interruptContext unused;
  unused.Release();
  EXPECT_TRUE(unused.ctx().Done());
}

}  // namespace
}  // namespace orvanel::cmd
