/*
 * Runs the scheduler twice against a local webhook recorder and checks that the held-back sends
 * end up as one inbox item. The adapter class forwards limit notices to the function under test
 * and ignores ordinary firings, so whatever the inbox holds came from the limits.
 */
#include "internal/inbox/sink/limits.h"

#include <gtest/gtest.h>

#include "internal/inbox/store.h"
#include "internal/notify/recorder_testing.h"
#include "internal/saved/scheduler_testing.h"

namespace orvanel::inbox::sink {
namespace {

using namespace saved::testing;

// The sink as the engine's scheduler sees it: firings left to the inbox's
// own sink, limit notices through ActionLimit.
class noticeSink : public saved::Sink, public saved::LimitSink {
 public:
  noticeSink(inbox::Store& st, const logx::Logger& log) : st_(st), log_(log) {}
  std::vector<saved::ItemRef> Firing(const base::Context&, const saved::Search&, const saved::Run&,
                                     const saved::Result&) override {
    // Files nothing, which is what lets the test expect exactly one item.
    return {};
  }
  void ActionLimit(const base::Context& ctx, const saved::Search& s, const saved::Run& run,
                   const std::vector<saved::LimitHit>& hits) override {
    // The empty page keeps a link out of the message, and the ceiling stays at its default of 0.
    sink::ActionLimit(st_, log_, "", ctx, s, run, hits);
  }

 private:
  inbox::Store& st_;
  const logx::Logger& log_;
};

TEST(ActionLimit, OneMediumNoticePerRunOnOneOpenItem) {
  notify::testing::Recorder hooks;
  if (!hooks.ok()) GTEST_SKIP() << hooks.why();
  Bench b(UTC(2026, 5, 1, 10, 0));
  b.dropBuiltins();
  // Five rows per run with one send per row and a maximum of 2 per run means 2 sent and 3 held
  // back.
  b.runner->answer = [](const base::Context&, const saved::Search&) { return base::Result<saved::Result>(Rows(5)); };
  auto inbox = inbox::Store::Open(*b.st);
  // The inbox shares the bench's clock, so its stamps follow the scheduler's ticks.
  inbox->Now = [&b] { return b.clock.Now(); };
  saved::Search s = Every("per host");
  s.Alert = saved::Alert{.Condition = "results", .Severity = "low",
                         .Actions = {saved::Action{.Type = "webhook", .URL = hooks.URL("/ok/x"), .Mode = "each_row",
                                                   .Limit = saved::Limits{.MaxPerRun = 2}}}};
  s = b.add(s);
  saved::Options o = b.options();
  o.Sink = std::make_shared<noticeSink>(*inbox, *b.log);
  auto sched = saved::New(o);
  for (int m = 0; m < 2; ++m) {
    b.clock.Set(UTC(2026, 5, 1, 10, m));
    sched->Tick(base::Context::Background().WithInternal(), b.clock.Now());
  }
  auto runs = sched->States()[s.ID].Runs;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Limited, 3);
  // Two runs of 2 sends each.
  EXPECT_EQ(hooks.Records().size(), 4u);
  auto items = inbox->Items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto& it = (*items)[0];
  // Raised from the alert's "low".
  EXPECT_EQ(it.Severity, "medium");
  EXPECT_EQ(it.Rule, s.ID);
  std::string want = "Action limits held back 3 sends: action 1 (webhook) sent 2 and held back 3 at 2 per run. "
                     "Check the search's rows before raising a limit.";
  EXPECT_EQ(it.Message, want);
  EXPECT_EQ(it.Count, 2) << "the second run recurs on the open item";
}

}  // namespace
}  // namespace orvanel::inbox::sink
