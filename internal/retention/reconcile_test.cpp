/*
 * Checks the parts of the reconciler that need no server: taking the TTL and the whole-parts
 * setting out of an engine_full text, wording a target for messages, and the JSON form of the
 * apply record. Only the record test touches the disk, to read from a state directory that holds
 * no document yet.
 */
#include "internal/retention/reconcile.h"

#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::retention {
namespace {

// Ends in a space, so each case can append its TTL or SETTINGS clause directly.
constexpr std::string_view kEngine =
    "ReplicatedMergeTree PARTITION BY toDate(_time) ORDER BY (index, sourcetype, _time) ";

TEST(TableTTLTest, TTLAndWholePartsOfEngineFull) {
  struct Case {
    std::string engine;
    std::string ttl;
    bool drops;
  };
  std::string e(kEngine);
  std::vector<Case> cases = {
      {e + "SETTINGS index_granularity = 8192", "", false},
      {e + "TTL toDateTime(_time) + toIntervalDay(30) SETTINGS index_granularity = 8192", "toDateTime(_time) + toIntervalDay(30)",
       false},
      {e + "TTL toDateTime(_time) + toIntervalDay(30) SETTINGS index_granularity = 8192, ttl_only_drop_parts = 1",
       "toDateTime(_time) + toIntervalDay(30)", true},
      {e + "TTL x SETTINGS ttl_only_drop_parts = 0, index_granularity = 8192", "x", false},
      {e + "TTL x SETTINGS ttl_only_drop_parts=1", "x", true},
      {e + "TTL x", "x", false},
      // A rule's host holding the word: the table's own SETTINGS is the last.
      {e + "TTL toDateTime(_time) + toIntervalDay(7) WHERE host = 'a SETTINGS b', toDateTime(_time) + "
               "toIntervalDay(30) SETTINGS index_granularity = 8192, ttl_only_drop_parts = 1",
       "toDateTime(_time) + toIntervalDay(7) WHERE host = 'a SETTINGS b', toDateTime(_time) + toIntervalDay(30)",
       true},
      {e + "TTL x WHERE host = 'a SETTINGS ttl_only_drop_parts = 1' SETTINGS index_granularity = 8192",
       "x WHERE host = 'a SETTINGS ttl_only_drop_parts = 1'", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ttlOf(c.engine), c.ttl) << c.engine;
    // Both functions have to look behind the same, last SETTINGS. In the final case a search of
    // the whole text would find ttl_only_drop_parts = 1 inside the host literal and wrongly answer
    // true.
    EXPECT_EQ(dropsParts(c.engine), c.drops) << c.engine;
  }
}

TEST(TargetTest, MessageTexts) {
  // Shard 0 gives empty texts, so messages on a single node do not mention shards.
  Target local{.Shard = 0};
  EXPECT_EQ(local.where(), "this node");
  EXPECT_EQ(local.on(), "");
  EXPECT_EQ(local.prefix(), "");
  Target two{.Shard = 2};
  EXPECT_EQ(two.where(), "shard 2");
  EXPECT_EQ(two.on(), " on shard 2");
  EXPECT_EQ(two.prefix(), "shard 2: ");
  Target named{.Shard = 3, .Node = "n1"};
  EXPECT_EQ(named.on(), " on shard 3 (node n1)");
  EXPECT_EQ(named.prefix(), "shard 3 (node n1): ");
}

TEST(StateTest, KeyOrderAndZeroTimes) {
  testutil::TempDir dir("retention");
  auto files = state::OpenFiles(dir.path());
  ASSERT_TRUE(files);
  auto empty = ReadState(**files);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, State{});
  auto text = state::Marshal(State{.Hash = "h", .TTL = "t"});
  ASSERT_TRUE(text);
  // Keys follow the ORV_JSON list. drop_parts, applying and error are left out when empty; the
  // three times are not, so an unset one appears as year 1.
  EXPECT_EQ(*text,
            "{\n  \"hash\": \"h\",\n  \"ttl\": \"t\",\n  \"applied_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n  \"error_at\": \"0001-01-01T00:00:00Z\"\n}\n");
}

}  // namespace
}  // namespace orvanel::retention
