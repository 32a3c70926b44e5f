// Against the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/schema/events.h"
#include "internal/schema/reconcile.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::schema {
namespace {

class ReconcileIT : public testutil::StandInTest {
 protected:
  ReconcileIT() : StandInTest("it_schema") {}
  // ASSERT_TRUE returns from Run alone, so after a failed statement the calling test goes on,
  // already marked as failed.
  void Run(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // A failed Plan gives an empty list, but the EXPECT has then failed the test, so it cannot pass
  // for a table that needs nothing.
  std::vector<std::string> MustPlan() {
    auto p = Plan(ctx_, *client_, db_);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : std::vector<std::string>{};
  }

};

TEST_F(ReconcileIT, CurrentDesignNeedsNothing) {
  for (const auto& sql : Statements(db_)) Run(sql);
  for (const auto& sql : Statements(db_)) Run(sql);  // IF NOT EXISTS: runs again
  // The design, once created and read back from the system tables, must compare equal to the lists
  // it was built from.
  EXPECT_TRUE(MustPlan().empty());
  auto pending = Pending(ctx_, *client_, db_);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->commands.empty());
  EXPECT_EQ(pending->fail_reason, "");
}

// The table differs in four ways: raw_tokens has granularity 1 instead of 4, raw_ngrams is
// missing, `_indextime` has no default and `_raw` uses LZ4. The backticks in lower(`_raw`) are no
// difference, and extra_idx is not part of the design.
TEST_F(ReconcileIT, OlderTableIsBroughtToTheDesign) {
  Run("CREATE DATABASE `" + db_ + "`");
  Run("CREATE TABLE `" + db_ + "`.`events` (`_time` DateTime64(3, 'UTC') CODEC(Delta(8), ZSTD(1)), "
      "`_indextime` DateTime64(3, 'UTC') CODEC(Delta(8), ZSTD(1)), `index` LowCardinality(String), "
      "`host` LowCardinality(String), `source` String, `sourcetype` LowCardinality(String), "
      "`_raw` String CODEC(LZ4), `fields` JSON, "
      "INDEX raw_tokens lower(`_raw`) TYPE tokenbf_v1(32768, 3, 0) GRANULARITY 1, "
      "INDEX extra_idx host TYPE set(100) GRANULARITY 1) "
      "ENGINE = MergeTree PARTITION BY toDate(`_time`) ORDER BY (`index`, `sourcetype`, `_time`)");
  std::string t = "`" + db_ + "`.`events`";
  // raw_ngrams has no DROP because the table has no index of that name.
  std::vector<std::string> want = {
      "ALTER TABLE " + t + " DROP INDEX IF EXISTS raw_tokens",
      "ALTER TABLE " + t + " ADD INDEX IF NOT EXISTS raw_tokens lower(_raw) TYPE tokenbf_v1(32768, 3, 0) GRANULARITY 4",
      "ALTER TABLE " + t + " MATERIALIZE INDEX raw_tokens",
      "ALTER TABLE " + t + " ADD INDEX IF NOT EXISTS raw_ngrams lower(_raw) TYPE ngrambf_v1(4, 65536, 3, 0) GRANULARITY 4",
      "ALTER TABLE " + t + " MATERIALIZE INDEX raw_ngrams",
      "ALTER TABLE " + t + " MODIFY COLUMN `_indextime` DEFAULT now64(3)",
      "ALTER TABLE " + t + " MODIFY COLUMN `_raw` CODEC(ZSTD(3))",
  };
  EXPECT_EQ(MustPlan(), want);
  auto ran = Reconcile(ctx_, *client_, db_);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, want);
  // What ClickHouse reports after the ALTERs must match the design, or each run would plan the
  // same statements again.
  EXPECT_TRUE(MustPlan().empty());
  // The extra index stays.
  auto idx = client_->Query(ctx_, "SELECT name FROM system.data_skipping_indices WHERE database = '" +
                                      db_ + "' AND table = 'events' ORDER BY name");
  ASSERT_TRUE(idx) << idx.error().message();
  ASSERT_EQ(idx->rows.size(), 3u);
  // The names are sorted, so extra_idx comes before the two raw_ indexes.
  EXPECT_EQ(idx->rows[0][0], ch::Value("extra_idx"));
  auto pending = Pending(ctx_, *client_, db_);
  ASSERT_TRUE(pending) << pending.error().message();
  // Whether a mutation is still unfinished here depends on timing, so the list may be empty.
  for (const auto& c : pending->commands) EXPECT_FALSE(Describe({c}).empty());
}

TEST_F(ReconcileIT, MissingTableFailsAtTheFirstAlter) {
  Run("CREATE DATABASE `" + db_ + "`");
  auto plan = MustPlan();
  // An ADD and a MATERIALIZE for each of the two indexes; with no columns read, no MODIFY COLUMN
  // is planned.
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_NE(plan[0].find("ADD INDEX IF NOT EXISTS raw_tokens"), std::string::npos);
  auto ran = Reconcile(ctx_, *client_, db_);
  ASSERT_FALSE(ran);
  // The error starts with the statement that failed, which shows that the run stopped at the
  // first.
  EXPECT_TRUE(ran.error().message().starts_with(plan[0] + ": ClickHouse returned HTTP "))
      << ran.error().message();
  // The ClickHouse error must stay reachable beneath the added text.
  EXPECT_NE(base::As<ch::Error>(ran.error()), nullptr);
}

}  // namespace
}  // namespace orvanel::schema
