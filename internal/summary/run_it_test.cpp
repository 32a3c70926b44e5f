// The fill loop on the ClickHouse stand-in: two fillers over one store and a
// record write that fails after its insert count every event once.
#include <atomic>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"
#include "internal/summary/testing_test.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/deadline.h"

namespace orvanel::summary {
namespace {

class FillIT : public testutil::StandInTest {
 protected:
  FillIT() : StandInTest("summary_fill_it") {}
  void SetUp() override {
    StandInTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + chsql::Quote(db_)));
    for (const auto& st : schema::Statements(db_)) {
      if (st.find("CREATE DATABASE") != std::string::npos) continue;
      ASSERT_TRUE(client_->Exec(ctx_, st)) << st;
    }
  }
  // n web events spread over the hours before now, without an index time:
  // ClickHouse gives them theirs.
  void Events(int n, absl::Time from, absl::Duration spread) {
    auto st = client_->Exec(
        ctx_, fmt::format("INSERT INTO {}.`events` (`_time`, `index`, `host`, `source`, `sourcetype`, `_raw`, "
                          "`fields`) SELECT fromUnixTimestamp64Milli(toInt64({} + number * {}), 'UTC'), 'web', 'h', "
                          "'s', 'st', 'x', CAST(concat('{{\"status\":\"', toString(200 + number % 4), '\"}}'), "
                          "'JSON') FROM numbers({})",
                          chsql::Quote(db_), absl::ToUnixMillis(from), absl::ToInt64Milliseconds(spread) / n, n));
    ASSERT_TRUE(st) << st.error().message();
  }
  int64_t Count(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    if (!r || r->rows.empty()) return -1;
    return r->rows[0][0].is_int() ? r->rows[0][0].integer() : std::stoll(r->rows[0][0].String());
  }
  int64_t Summed(const Summary& s) {
    return Count(fmt::format("SELECT countMerge({}) FROM {}.{}", chsql::Quote(s.States.at(0).Column),
                             chsql::Quote(db_), chsql::Quote("summary_" + s.ID)));
  }
  int64_t Events() {
    return Count(fmt::format("SELECT count() FROM {}.`events` WHERE `index` = 'web'", chsql::Quote(db_)));
  }
};

TEST_F(FillIT, TwoFillersAndAFailedWriteCountEachEventOnce) {
  testing::Fixture f;
  // Ahead of ClickHouse's clock, so that the events just inserted are
  // settled for the loop.
  std::atomic<int64_t> ahead{absl::ToInt64Milliseconds(absl::Minutes(10))};
  auto clock = [&] { return absl::Now() + absl::Milliseconds(ahead.load()); };
  f.m.Now = clock;
  f.m.Client = client_;
  f.m.Database = db_;
  f.m.Holder = "engine";
  auto other = state::OpenFiles(f.dir.path());
  ASSERT_TRUE(other);
  auto second_store = std::make_shared<testing::Refusing>(std::move(*other));
  Manager cli;
  cli.State = second_store;
  cli.Client = client_;
  cli.Database = db_;
  cli.Now = clock;
  cli.Holder = "cli";

  const absl::Time now = absl::Now();
  Events(400, now - absl::Hours(40), absl::Hours(39));
  auto s = f.m.Create(ctx_, "alice", "alice",
                      {.Name = "web_status",
                       .Query = "index=web | stats count by status",
                       .Span = "5m",
                       .BackfillDays = 2,
                       .Mode = "rollup"});
  ASSERT_TRUE(s) << s.error().message();

  // The first record write after an insert fails, whichever filler makes
  // it (either may win every step): the plan stays pending with its rows in
  // the table.
  std::atomic<bool> pending_seen{false}, failed_once{false};
  auto refuse = [&](std::string_view doc) {
    if (doc.find("\"pending\":") != std::string_view::npos) {
      pending_seen = true;
      return false;
    }
    if (pending_seen && !failed_once.exchange(true)) return true;
    return false;
  };
  f.store->refuse = refuse;
  second_store->refuse = refuse;
  // Both fill side by side, the way `summaries fill` runs beside the loop.
  std::atomic<bool> stop{false};
  std::thread a([&] {
    while (!stop) f.m.Tick(ctx_);
  });
  std::thread b([&] {
    while (!stop) cli.Tick(ctx_);
  });
  for (testutil::Deadline d; d.Before();) {
    auto r = f.m.Get(s->ID);
    if (r && r->Backfill && r->Backfill->State == "done" && !r->Pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // New events after the boundary, rolled up once the clock passes them.
  Events(100, s->Boundary, absl::Minutes(20));
  ahead = absl::ToInt64Milliseconds(absl::Minutes(40));
  for (testutil::Deadline deadline; deadline.Before();) {
    auto r = f.m.Get(s->ID);
    if (r && r->Boundary >= s->Boundary + absl::Minutes(20) && !r->Pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_TRUE(failed_once);
  auto r = f.m.Get(s->ID);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Backfill);
  EXPECT_EQ(r->Backfill->State, "done");
  EXPECT_FALSE(r->Pending);
  EXPECT_GE(r->Boundary, s->Boundary + absl::Minutes(20));
  EXPECT_EQ(Events(), 500);
  EXPECT_EQ(Summed(*r), 500);
}

// The index time is ClickHouse's arrival time when the sender leaves it out.
TEST_F(FillIT, IndexTimeIsSetOnArrival) {
  Events(10, absl::Now() - absl::Hours(5), absl::Hours(1));
  EXPECT_EQ(Count(fmt::format("SELECT count() FROM {}.`events` WHERE abs(dateDiff('second', `_indextime`, now64(3))) "
                              "< 60",
                              chsql::Quote(db_))),
            10);
}

}  // namespace
}  // namespace orvanel::summary
