// The detection store against real parts: two engines on one ClickHouse
// state store (the stand-in), racing an enable against a replacement.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "internal/detections/store.h"
#include "internal/state/clickhouse.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::detections {
namespace {

std::string raceRule(int n, std::string_view product) {
  return fmt::format(R"(title: Race {0}
id: 00000000-0000-4000-8000-{0:012d}
logsource: {{product: {1}, category: process_creation}}
detection:
  selection:
    Image|endswith: '\race{0}.exe'
  condition: selection
)",
                     n, product);
}

struct engine {
  std::unique_ptr<state::ClickHouse> st;
  std::unique_ptr<saved::Store> saved;
  std::unique_ptr<Store> store;
};

class DetectionStoreIT : public testutil::StandInTest {
 protected:
  DetectionStoreIT() : StandInTest("detect") {}

  engine open() {
    engine e;
    auto st = state::OpenClickHouse(ctx_, *client_, db_, std::chrono::milliseconds(100));
    EXPECT_TRUE(st) << st.error().message();
    e.st = std::move(*st);
    auto s = saved::OpenStore(e.st.get(), secrets::Generate());
    EXPECT_TRUE(s) << s.error().message();
    e.saved = std::move(*s);
    e.store = std::make_unique<Store>(e.st.get(), e.saved.get(), nullptr);
    return e;
  }
};

// A turns a detection on while B replaces its text with one that does not
// convert, having read it while it was still off. Whatever lands first, no
// detection is left off with a scheduled search, and B's text is never lost.
TEST_F(DetectionStoreIT, EnableRacingAReplacementNeverLeavesAScheduledSearchOff) {
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS `" + db_ + "`"));
  engine a = open();
  engine b = open();
  ASSERT_TRUE(a.store && b.store);
  int refused = 0, enabled_first = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ImportResult made = a.store->Import({{.YAML = raceRule(round, "windows")}}, "ann", "");
    ASSERT_TRUE(made.Err) << made.Err.error().message();
    ASSERT_EQ(made.Outcomes.size(), 1u);
    std::string id = made.Outcomes[0].ID;
    auto loaded = a.store->Get(id);
    ASSERT_TRUE(loaded);
    // B has seen the detection off before the race starts.
    auto seen = b.store->Get(id);
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_FALSE(seen->Enabled);

    std::barrier start(2);
    UpdateResult on;
    ImportResult replaced;
    std::jthread ta([&] {
      start.arrive_and_wait();
      on = a.store->Update(id, "ann", {.Enabled = true, .UpdatedAt = loaded->UpdatedAt});
    });
    std::jthread tb([&] {
      start.arrive_and_wait();
      replaced = b.store->Import({{.YAML = raceRule(round, "macos")}}, "bob", "");
    });
    ta.join();
    tb.join();

    ASSERT_TRUE(replaced.Err) << replaced.Err.error().message();
    ASSERT_EQ(replaced.Outcomes.size(), 1u);
    EXPECT_EQ(replaced.Outcomes[0].Action, "replaced");
    if (!on.Err) {
      ASSERT_TRUE(Is(on.Err.error(), ErrDetectionChanged)) << on.Err.error().message();
      ++refused;
    } else {
      ++enabled_first;
    }

    ASSERT_TRUE(a.st->Refresh(ctx_));
    auto final = a.store->Get(id);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->YAML, raceRule(round, "macos")) << "B's text was lost";
    EXPECT_FALSE(final->Enabled);
    auto searches = saved::ReadSearches(*a.st);
    ASSERT_TRUE(searches);
    for (const saved::Search& s : *searches) {
      if (s.Detection != id) continue;
      EXPECT_FALSE(s.Schedule && s.Schedule->Enabled) << "the detection is off but its search is scheduled";
    }
  }
  // Both orders were seen at least once in most runs; neither is required.
  std::cout << "enable landed first " << enabled_first << " times, refused " << refused << " times\n";
  (void)a.st->Close();
  (void)b.st->Close();
}

}  // namespace
}  // namespace orvanel::detections
