/*
 * Runs the backup-node choice and the per-shard backup records against a file store opened in a
 * temporary directory. The fixture owns the directory and the store, and its helper plants a
 * choice record with a chosen leader, term and time. Every call that needs the time gets a fixed
 * instant or an offset from it, so the 5 and 15 minute limits are met without waiting.
 */
#include "internal/cluster/backup_nodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/text.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster {
namespace {

base::Time nightAt(std::string_view s) { return *base::ParseRFC3339(s); }
const base::Time kNight = nightAt("2026-03-01T03:00:00Z");

class BackupNodesTest : public ::testing::Test {
 protected:
  // Declared before the store, which opens on its path: members are built in this order and
  // destroyed in reverse, so the store goes first.
  testutil::TempDir dir_{"backup-nodes"};
  std::unique_ptr<state::Files> store_ = std::move(*state::OpenFiles(dir_.path()));

  // Writes the document by hand, past the term and freshness checks of WriteBackupNodes. shards is
  // pasted in as a raw JSON object, and the doubled braces are fmt's escapes for single ones.
  void record(std::string_view leader, int64_t term, std::string_view shards, base::Time updated) {
    std::string doc = fmt::format(R"({{"leader":"{}","term":{},"updated":"{}","shards":{}}})", leader, term,
                                  base::FormatRFC3339(updated), shards);
    ASSERT_TRUE(store_->Write(kBackupNodesDoc, doc, "*"));
  }
};

Membership twoShards() {
  Membership m;
  auto data = [](std::string name, int64_t shard) { return Node{.Name = name, .Roles = {"data"}, .Shard = shard}; };
  // Shard 2 is listed as b, a, c so that the first by name, a, differs from the first in the list.
  m.Nodes = {data("l", 1), data("x", 1), data("b", 2), data("a", 2), data("c", 2),
             Node{.Name = "w", .Roles = {"witness"}}};
  return m;
}

TEST_F(BackupNodesTest, WhoBacksUpAShard) {
  struct Case {
    std::string name;
    std::string shards;  // the record's; empty: no record
    // How old the record is at kNight; 10 and 16 minutes fall on either side of the 15 minute
    // limit.
    absl::Duration age;
    int64_t shard;
    std::string want;
  } cases[] = {
      {"the leader's own shard whatever the record says", R"({"1":"x"})", absl::Minutes(1), 1, "l"},
      {"no record: the first by name", "", {}, 2, "a"},
      {"a record 10 minutes old", R"({"2":"c"})", absl::Minutes(10), 2, "c"},
      {"the same record 16 minutes old", R"({"2":"c"})", absl::Minutes(16), 2, "a"},
      {"a node no longer in the shard", R"({"2":"gone"})", absl::Minutes(1), 2, "a"},
      {"a node of another shard", R"({"2":"x"})", absl::Minutes(1), 2, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps one case's record out of the next. On the first pass nothing is stored yet, and the
    // removal must still succeed.
    ASSERT_TRUE(store_->Remove(kBackupNodesDoc));
    if (!c.shards.empty()) record("l", 3, c.shards, kNight - c.age);
    auto got = BackupNode(*store_, "l", c.shard, kNight, twoShards());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->err) << got->err.error().message();
    EXPECT_EQ(got->node, c.want);
  }
  // No node has shard 3, so this is an error and not an answer with a fallback name.
  auto none = BackupNode(*store_, "l", 3, kNight, twoShards());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the cluster has no shard 3");

  // Text that does not parse still yields the first name, with the error beside it in err.
  ASSERT_TRUE(store_->Write(kBackupNodesDoc, "{oops", "*"));
  auto damaged = BackupNode(*store_, "l", 2, kNight, twoShards());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->node, "a");
  ASSERT_FALSE(damaged->err);
  EXPECT_TRUE(damaged->err.error().message().starts_with("cluster/backup-nodes.json: "));
}

TEST_F(BackupNodesTest, TheLeaderRewritesOnlyWhatChangedOrAged) {
  std::map<int64_t, std::string> choice = {{1, "l"}, {2, "c"}};
  ASSERT_TRUE(WriteBackupNodes(*store_, "l", 4, choice, kNight));
  auto first = store_->Read(kBackupNodesDoc);
  EXPECT_EQ(first->data, R"({"leader":"l","term":4,"updated":"2026-03-01T03:00:00Z","shards":{"1":"l","2":"c"}})");
  ASSERT_TRUE(WriteBackupNodes(*store_, "l", 4, choice, kNight + absl::Minutes(2)));
  EXPECT_EQ(store_->Read(kBackupNodesDoc)->version, first->version);
  // Exactly 5 minutes is already too old, since the age must be under the limit to skip the write.
  ASSERT_TRUE(WriteBackupNodes(*store_, "l", 4, choice, kNight + absl::Minutes(5)));
  EXPECT_NE(store_->Read(kBackupNodesDoc)->data, first->data);
  // The stored record is only 1 minute old here, so it is the changed node for shard 2 that forces
  // the write.
  ASSERT_TRUE(WriteBackupNodes(*store_, "l", 4, {{1, "l"}, {2, "a"}}, kNight + absl::Minutes(6)));
  EXPECT_TRUE(store_->Read(kBackupNodesDoc)->data.find(R"("2":"a")") != std::string::npos);
}

TEST_F(BackupNodesTest, ALeaderOfAnEarlierTermNeverReplacesItsSuccessor) {
  ASSERT_TRUE(WriteBackupNodes(*store_, "new", 7, {{2, "a"}}, kNight));
  auto st = WriteBackupNodes(*store_, "old", 6, {{2, "c"}}, kNight + absl::Minutes(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrLaterTerm));
  EXPECT_TRUE(store_->Read(kBackupNodesDoc)->data.find(R"("leader":"new")") != std::string::npos);
  ASSERT_TRUE(WriteBackupNodes(*store_, "newer", 8, {{2, "b"}}, kNight + absl::Minutes(1)));
  // The leader is not a node of shard 2, and the fallback would be a, so b can only come from the
  // record.
  EXPECT_EQ(BackupNode(*store_, "newer", 2, kNight + absl::Minutes(2), twoShards())->node, "b");
}

TEST_F(BackupNodesTest, ShardRecords) {
  ShardBackup one{.Shard = 1, .Node = "l", .Name = "orvanel-1", .Time = kNight, .OK = true, .ClickHouse = true,
                  .Size = 462};
  ShardBackup three{.Shard = 3, .Node = "c", .Time = kNight, .Error = "disk full"};
  ASSERT_TRUE(WriteShardBackup(*store_, one));
  ASSERT_TRUE(WriteShardBackup(*store_, three));
  // Empty name, size and copy fields are left out, while ok and clickhouse are written even when
  // false.
  EXPECT_EQ(store_->Read("cluster/backups/shard-3.json")->data,
            R"({"shard":3,"node":"c","time":"2026-03-01T03:00:00Z","ok":false,"clickhouse":false,"error":"disk full"})");
  // Shard 2 has no document yet and is skipped without an error, which leaves two entries.
  auto got = ReadShardBackups(*store_, {1, 2, 3});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(1).Size, 462);
  EXPECT_EQ(got->at(3).Error, "disk full");
  // Unlike a missing document, a damaged one fails the whole read, and the error names it.
  ASSERT_TRUE(store_->Write("cluster/backups/shard-2.json", "[", "*"));
  auto bad = ReadShardBackups(*store_, {1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cluster/backups/shard-2.json: "));
}

}  // namespace
}  // namespace orvanel::cluster
