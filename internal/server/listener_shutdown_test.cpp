#include "internal/server/listener.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
using testing::Engine;

// A shutdown starts once the slow handler runs: a pause could end before a
// loaded machine has read the request, and a shutdown with nothing under
// way tests nothing.
bool WaitSlowStarted(const Engine& e) {
  for (testutil::Deadline d; e.slow_started->load() == 0 && d.Before();) std::this_thread::sleep_for(5ms);
  return e.slow_started->load() > 0;
}

// Serve ends once the request has: a shutdown that sat out its budget (twice
// the tests' wait here) would not end within the wait for it.
TEST(Engine, ShutdownLetsRequestsFinish) {
  Engine e({}, 2 * testutil::kWait);
  e.Start();
  auto pending = std::async(std::launch::async, [&] { return Get(e.addr, "/slow/600"); });
  ASSERT_TRUE(WaitSlowStarted(e));
  e.cancel();
  auto r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  ASSERT_EQ(e.served.wait_for(testutil::kWait), std::future_status::ready) << "the shutdown waited out its budget";
  auto st = e.served.get();
  EXPECT_TRUE(st) << st.error().message();
  // Nothing listens any more.
  EXPECT_LT(Dial(e.addr), 0);
}

// The stop hooks run before the wait, and requests inside a LongWait have
// their context cancelled then, so work they end (a search waiting on
// ClickHouse, a wait for a job) answers and the shutdown ends inside its
// budget. The budget outlasts the handlers' 30 s sleeps, so hooks or
// cancels that came only after the wait show as "slept".
TEST(Engine, StopHooksAndLongWaitsEndBeforeTheWait) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto [work, end_work] = base::Context::Background().WithCancel();
  Engine e({}, 60s);
  e.srv->OnStop(end_work);
  EXPECT_FALSE(e.srv->stopping().Done());
  EXPECT_TRUE(e.srv->Public("GET /held", "test", [started, work](ResponseWriter& w, Request&) {
    ++*started;
    (void)w.Write(work.SleepFor(30s) ? "slept" : "ended");
  }));
  EXPECT_TRUE(e.srv->Public("GET /long", "test", [started](ResponseWriter& w, Request& r) {
    bool slept = true;
    LongWait([&] {
      ++*started;
      slept = r.ctx.SleepFor(30s);
    });
    (void)w.Write(slept ? "slept" : "ended: " + r.ctx.Cause().message());
  }));
  e.Start();
  auto held = std::async(std::launch::async, [&] { return Get(e.addr, "/held"); });
  auto waiting = std::async(std::launch::async, [&] { return Get(e.addr, "/long"); });
  for (testutil::Deadline d; started->load() < 2 && d.Before();) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started->load(), 2);
  e.cancel();
  auto st = e.served.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(e.srv->stopping().Done());
  EXPECT_EQ(held.get().body, "ended");
  EXPECT_EQ(waiting.get().body, "ended: the engine is stopping");
}

TEST(Engine, ShutdownOverrunIsAnError) {
  Engine e({}, 300ms);
  e.Start();
  auto pending = std::async(std::launch::async, [&] { return Get(e.addr, "/slow/3000"); });
  ASSERT_TRUE(WaitSlowStarted(e));
  e.cancel();
  auto st = e.served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutdown: context deadline exceeded");
  pending.wait();
}

// A request past the budget is cancelled, and Serve returns only once it has
// left: what the handler uses is freed right after.
TEST(Engine, ShutdownOverrunWaitsForCancelledRequests) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  Engine e({}, 300ms);
  EXPECT_TRUE(e.srv->Public("GET /until-cancelled", "test", [started, left](ResponseWriter& w, Request& r) {
    started->store(true);
    r.ctx.SleepFor(30s);
    std::this_thread::sleep_for(50ms);
    left->store(true);
    (void)w.Write("late");
  }));
  e.Start();
  auto pending = std::async(std::launch::async, [&] { return Get(e.addr, "/until-cancelled"); });
  for (testutil::Deadline d; !started->load() && d.Before();) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started->load());
  e.cancel();
  auto st = e.served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutdown: context deadline exceeded");
  EXPECT_TRUE(left->load()) << "Serve returned while a handler still ran";
  pending.wait();
}

}  // namespace
}  // namespace orvanel::server
