/*
 * Checks the table layer in two tiers: plain tests compare SQL text, parsed partition names and
 * insert sizes with fixed answers, and fixture tests run the same functions through a ClickHouse
 * client. Each fixture test begins with a created database and its tables, then writes batches
 * with writeBatch and looks at them along two paths. readBatch shows what a caller gets back,
 * while direct SQL shows what the columns, parts and query log hold. Row order is not part of the
 * contract, so reads are sorted or searched before comparing.
 */
#include "internal/intel/tables.h"

#include <gtest/gtest.h>

#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>
#include <fmt/format.h>

#include "internal/testutil/clickhouse.h"

namespace orvanel::intel {
namespace {

// The toInt cases cover its branches: 3.9 is a float and truncates to 3, while null becomes "" and
// fails to parse, giving 0. 18446744073709551615 is all digits but exceeds int64, so from_chars
// reports a range error and the answer is again 0.
TEST(SQLHelpers, QuotingAndCells) {
  EXPECT_EQ(q("a`b\\c"), "`a\\`b\\\\c`");
  EXPECT_EQ(lit("it's a \\ test"), "'it\\'s a \\\\ test'");
  EXPECT_EQ(lits({"a", "b'c"}), "['a', 'b\\'c']");
  EXPECT_EQ(lits({}), "[]");
  EXPECT_EQ(quoteAll({"x", "y"}), (std::vector<std::string>{"'x'", "'y'"}));
  // Cells as the client decodes them from ClickHouse's JSON answers.
  for (const auto& [cell, want] : std::vector<std::pair<ch::Value, int64_t>>{
           {ch::Value("12"), 12}, {ch::Value(3.9), 3}, {ch::Value("x"), 0},
           {ch::Value(int64_t{-4}), -4}, {ch::Value(nullptr), 0}, {ch::Value("18446744073709551615"), 0}})
    EXPECT_EQ(toInt(cell), want) << cell.String();
  EXPECT_EQ(str(ch::Value(nullptr)), "");
  EXPECT_EQ(str(ch::Value(int64_t{7})), "7");
  // Times before 1970 are clamped to 0, the same number the zero time gives, so the two cannot be
  // told apart once stored.
  EXPECT_EQ(unix(absl::FromUnixSeconds(-5)), 0);
  EXPECT_EQ(unix(base::kZeroTime), 0);
  EXPECT_EQ(unix(absl::FromUnixSeconds(1714557600)), 1714557600);
  EXPECT_EQ(fromUnix(0), base::kZeroTime);
  EXPECT_EQ(fromUnix(-1), base::kZeroTime);
  EXPECT_EQ(fromUnix(1714557600), absl::FromUnixSeconds(1714557600));
}

// dropBatches compares the parsed feed and number with its own arguments, so a partition text must
// give back the exact unescaped feed id. nullopt makes it skip that partition.
TEST(Partitions, Parse) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, uint32_t>> want;
  };
  // Both spacings after the comma are accepted. 4294967295 is the largest uint32 and passes;
  // 4294967296 still parses, since digits are read into 64 bits, and is then refused by the range
  // check instead of wrapping to batch 0.
  const std::vector<Case> cases = {
      {"('a-feed',12)", std::pair<std::string, uint32_t>{"a-feed", 12}},
      {"('a-feed', 12)", std::pair<std::string, uint32_t>{"a-feed", 12}},
      {"('o\\'neil\\\\x',4294967295)", std::pair<std::string, uint32_t>{"o'neil\\x", 4294967295u}},
      {"('a-feed',4294967296)", std::nullopt},
      {"7", std::nullopt},
      {"('a',)", std::nullopt},
      {"(a,1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePartition(c.text), c.want) << c.text;
}

// Past one round of inserts, a batch is cut into full rounds of even chunks
// of at most kInsertChunk rows.
TEST(Tables, InsertChunkRows) {
  // For 800001 rows, chunks of 100000 would number 9, one more than a round of 8. That makes 2
  // rounds, or 16 inserts, and 800001 / 16 rounded up is 50001. For 1700000 rows, 17 chunks make 3
  // rounds, 24 inserts of at most 70834. Zero rows still give a nonzero size, which writeBatch
  // divides by.
  const struct {
    size_t rows, per, chunks;
  } cases[] = {{0, 100000, 0},          {250000, 100000, 3},      {800000, 100000, 8},
               {800001, 50001, 16},     {1000000, 62500, 16},     {1700000, 70834, 24}};
  for (const auto& c : cases) {
    const size_t per = insertChunkRows(c.rows);
    EXPECT_EQ(per, c.per) << c.rows;
    EXPECT_LE(per, kInsertChunk);
    EXPECT_EQ((c.rows + per - 1) / per, c.chunks) << c.rows;
  }
}

// The statements are picked by position, so their order in tablesDDL matters here: indicators,
// active, sightings, listings.
TEST(Tables, Statements) {
  auto plain = tablesDDL("orv", false);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_TRUE(plain[0].starts_with("CREATE TABLE IF NOT EXISTS `orv`.`intel_indicators` (\n    `feed` String,\n"));
  EXPECT_TRUE(plain[0].ends_with(
      ") ENGINE = MergeTree PARTITION BY (`feed`, `batch`) ORDER BY (`feed`, `batch`, `value`) SETTINGS "
      "index_granularity = 1024"));
  EXPECT_TRUE(plain[1].ends_with(") ENGINE = MergeTree PARTITION BY `version` ORDER BY (`version`, `id`)"));
  EXPECT_TRUE(plain[2].ends_with(
      "PARTITION BY toYYYYMM(`time`) ORDER BY (`time`, `indicator`)\nTTL toDateTime(`time`) + INTERVAL 180 DAY"));
  // The path ends in the database and table, giving each table its own. {replica} must reach the
  // server with its braces, because ClickHouse substitutes that macro itself.
  EXPECT_EQ(engineFor("orv", "intel_active", true),
            "ReplicatedMergeTree('/clickhouse/tables/1/orv/intel_active', '{replica}')");
  EXPECT_NE(tablesDDL("orv", true)[2].find("ReplicatedMergeTree('/clickhouse/tables/1/orv/intel_sightings'"),
            std::string::npos);
  EXPECT_TRUE(plain[3].starts_with("CREATE TABLE IF NOT EXISTS `orv`.`intel_listings` (\n    `version` UInt32,\n"));
  EXPECT_TRUE(plain[3].ends_with(") ENGINE = MergeTree PARTITION BY `version` ORDER BY (`version`, `value`) SETTINGS "
                                 "index_granularity = 256, min_compress_block_size = 4096, max_compress_block_size = "
                                 "8192"));
  EXPECT_NE(tablesDDL("orv", true)[3].find("ReplicatedMergeTree('/clickhouse/tables/1/orv/intel_listings'"),
            std::string::npos);
}

class TablesIT : public testutil::StandInTest {
 protected:
  TablesIT() : StandInTest("intel_tables") {}
  void SetUp() override {
    StandInTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the
    // statements below would still run.
    if (IsSkipped()) return;
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    auto st = ensureTables(ctx_, *client_, db_, false);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The first cell as text, so a count compares the same whether the client decodes it as a number
  // or a string. A failed query is recorded as a test failure and gives ""; an answer without rows
  // gives "" with no failure of its own.
  std::string One(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    if (!r || r->rows.empty()) return "";
    return str(r->rows[0][0]);
  }
  // Only active parts count, since ClickHouse can list dropped ones for a while as inactive. The
  // order is that of the text: ('a-feed',2) comes before ('a-feed-2',1) because a quote sorts
  // before a hyphen.
  std::vector<std::string> Partitions() {
    auto r = client_->Query(ctx_, "SELECT DISTINCT partition FROM system.parts WHERE database = " + lit(db_) +
                                      " AND table = 'intel_indicators' AND active ORDER BY partition");
    std::vector<std::string> out;
    if (r)
      for (const auto& row : r->rows) out.push_back(str(row[0]));
    return out;
  }
  // Each value is distinct, so sorting by Value gives one definite order.
  static std::vector<Indicator> Many(size_t n) {
    std::vector<Indicator> out(n);
    for (size_t i = 0; i < n; ++i) {
      out[i].Type = "domain";
      out[i].Value = fmt::format("host-{}.example", i);
    }
    return out;
  }
};

TEST_F(TablesIT, TablesAndBatches) {
  EXPECT_EQ(One("SELECT count() FROM system.tables WHERE database = " + lit(db_) +
                " AND name IN ('intel_indicators', 'intel_active', 'intel_sightings', 'intel_listings')"),
            "4");
  // The server prints the definition in its own form: INTERVAL 180 DAY comes back as
  // toIntervalDay(180), without backticks.
  EXPECT_NE(One("SHOW CREATE TABLE " + q(db_) + ".`intel_sightings`").find("TTL toDateTime(time) + toIntervalDay(180)"),
            std::string::npos);
  ASSERT_TRUE(ensureTables(ctx_, *client_, db_, false));  // again: nothing to do

  auto big = Many(250000);
  auto st = writeBatch(ctx_, *client_, db_, "bulk", 3, big);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*batchCount(ctx_, *client_, db_, "bulk", 3), 250000);
  // Read back whole, rows cut between the answer's pieces included.
  auto back = readBatch(ctx_, *client_, db_, "bulk", 3);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 250000u);
  // The SELECT in readBatch has no ORDER BY and the chunks are inserted concurrently. The written
  // rows need sorting too, because as text host-10 precedes host-2.
  std::sort(back->begin(), back->end(), [](const Indicator& a, const Indicator& b) { return a.Value < b.Value; });
  std::sort(big.begin(), big.end(), [](const Indicator& a, const Indicator& b) { return a.Value < b.Value; });
  EXPECT_TRUE(*back == big);
  // ClickHouse buffers query_log entries, so the inserts may not be visible before this flush. The
  // log must be counted before the batch is written again below, as that adds another insert.
  ASSERT_TRUE(client_->Exec(ctx_, "SYSTEM FLUSH LOGS"));
  EXPECT_EQ(One("SELECT count() FROM system.query_log WHERE type = 'QueryFinish' AND query_kind = 'Insert' AND "
                "has(tables, " + lit(db_ + ".intel_indicators") + ")"),
            "3");
  // Sorted by size because the inserts can finish in any order; 250000 rows make two full chunks
  // and a rest of 50000.
  EXPECT_EQ(One("SELECT arrayStringConcat(groupArray(toString(written_rows)), ',') FROM (SELECT written_rows FROM system.query_log WHERE type = "
                "'QueryFinish' AND query_kind = 'Insert' AND has(tables, " + lit(db_ + ".intel_indicators") +
                ") ORDER BY written_rows DESC)"),
            "100000,100000,50000");
  // Written again, the batch is replaced, not doubled; an empty one only drops.
  ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "bulk", 3, std::span(big).first(10)));
  EXPECT_EQ(*batchCount(ctx_, *client_, db_, "bulk", 3), 10);
  // With no indicators there are no chunks, hence no workers and no insert; the DROP PARTITION
  // still runs.
  ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "bulk", 3, {}));
  EXPECT_EQ(*batchCount(ctx_, *client_, db_, "bulk", 3), 0);
}

TEST_F(TablesIT, ReadBack) {
  Indicator full;
  full.Type = "ip", full.Value = "192.0.2.7", full.Confidence = 80, full.Threat = "c2", full.Tags = {"a", "b"};
  full.Ref = "https://ref.example/1", full.FirstSeen = absl::FromUnixSeconds(1714557600);
  full.LastSeen = absl::FromUnixSeconds(1714644000), full.ValidUntil = absl::FromUnixSeconds(1717236000);
  Indicator bare;
  bare.Type = "domain", bare.Value = "bare.example";
  bare.FirstSeen = absl::FromUnixSeconds(-100);  // before 1970: stored as 1970, read as not given
  ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "f", 1, std::vector<Indicator>{full, bare}));
  // readBatch does not select prefix, so it is checked by SQL. An IPv4 address is held in
  // IPv6-mapped form, where its 32 bits follow 96 fixed ones, giving /128.
  EXPECT_EQ(One("SELECT `prefix` FROM " + q(db_) + ".`intel_indicators` WHERE `value` = '192.0.2.7'"),
            "::ffff:192.0.2.7/128");
  auto got = readBatch(ctx_, *client_, db_, "f", 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  std::sort(got->begin(), got->end(), [](const Indicator& a, const Indicator& b) { return a.Value < b.Value; });
  EXPECT_EQ(json::Encode(ToJSON((*got)[0])), json::Encode(ToJSON(full)));
  bare.FirstSeen = base::kZeroTime;
  EXPECT_EQ(json::Encode(ToJSON((*got)[1])), json::Encode(ToJSON(bare)));
  // No tags are stored as an empty string. The reader skips the split for it, as splitting ""
  // would give one empty tag.
  EXPECT_TRUE((*got)[1].Tags.empty());
  // A batch that was not written reads as an empty list, not as an error.
  EXPECT_TRUE(readBatch(ctx_, *client_, db_, "f", 2)->empty());
}

TEST_F(TablesIT, StoredAsGiven) {
  // What ClickHouse holds for texts and times at the edges of their columns.
  struct Case {
    std::string value, threat;
    base::Time until;
    std::string stored_threat;
    int64_t stored_until;
  };
  const std::string long_value = "https://long.example/" + std::string(20000, 'a');  // a length of three bytes
  // The lengths cross the LEB128 steps: 300 needs two bytes, and the long value's 20021 is past
  // 16383 and needs three. 4294967295 is the last second that fits; 253402300799 less 58 times
  // 4294967296 leaves 4294197631.
  const std::vector<Case> cases = {
      {"plain.example", "botnet", base::kZeroTime, "botnet", 0},
      {long_value, std::string(300, 'x'), absl::FromUnixSeconds(4294967295), std::string(300, 'x'), 4294967295},
      // Valid UTF-8 stays; a byte that starts no character is stored as U+FFFD.
      {"utf8.example", "caf\xC3\xA9 \xFF\x01", base::kZeroTime, "caf\xC3\xA9 \xEF\xBF\xBD\x01", 0},
      // Past 2106 the 32-bit DateTime wraps, as it does for a number read from text.
      {"far.example", "", absl::FromUnixSeconds(253402300799), "", 4294197631},
  };
  std::vector<Indicator> inds;
  for (const auto& c : cases) {
    Indicator i;
    i.Type = c.value == long_value ? "url" : "domain";
    i.Value = c.value, i.Threat = c.threat, i.ValidUntil = c.until, i.Confidence = 100;
    inds.push_back(i);
  }
  ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "edge", 1, inds));
  auto got = readBatch(ctx_, *client_, db_, "edge", 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), cases.size());
  for (const auto& c : cases) {
    const std::string where = " FROM " + q(db_) + ".`intel_indicators` WHERE `value` = " + lit(c.value);
    const std::string name = c.value.substr(0, 30);
    // Hex compares the stored bytes themselves, apart from how the client decodes text. ClickHouse
    // writes it in upper case, absl in lower.
    EXPECT_EQ(One("SELECT hex(`threat`)" + where), absl::AsciiStrToUpper(absl::BytesToHexString(c.stored_threat)))
        << name;
    EXPECT_EQ(One("SELECT toUnixTimestamp(`valid_until`)" + where), std::to_string(c.stored_until)) << name;
    EXPECT_EQ(One("SELECT `confidence`" + where), "100") << name;
    auto it = std::find_if(got->begin(), got->end(), [&](const Indicator& i) { return i.Value == c.value; });
    ASSERT_NE(it, got->end()) << name;
    EXPECT_EQ(it->Threat, c.stored_threat) << name;
    EXPECT_EQ(it->ValidUntil, fromUnix(c.stored_until)) << name;
  }
}

// a-feed-2 begins with the name of a-feed, and b has a batch 2 as well, so the drop must match the
// whole feed id and look at keep only for that feed.
TEST_F(TablesIT, DropBatchesKeepsOthers) {
  auto one = Many(1);
  for (auto [feed, batch] : std::vector<std::pair<std::string, uint32_t>>{
           {"a-feed", 1}, {"a-feed", 2}, {"a-feed", 3}, {"a-feed-2", 1}, {"b", 2}, {"o'neil", 1}})
    ASSERT_TRUE(writeBatch(ctx_, *client_, db_, feed, batch, one)) << feed;
  ASSERT_TRUE(dropBatches(ctx_, *client_, db_, "a-feed", {2}));
  EXPECT_EQ(Partitions(), (std::vector<std::string>{"('a-feed',2)", "('a-feed-2',1)", "('b',2)", "('o\\'neil',1)"}));
  // A feed id the partition text escapes reads back as itself.
  ASSERT_TRUE(dropBatches(ctx_, *client_, db_, "o'neil", {}));
  EXPECT_EQ(Partitions(), (std::vector<std::string>{"('a-feed',2)", "('a-feed-2',1)", "('b',2)"}));
  // An empty keep list drops all the batches the feed still has, here the batch 2 kept before.
  ASSERT_TRUE(dropBatches(ctx_, *client_, db_, "a-feed", {}));
  EXPECT_EQ(Partitions(), (std::vector<std::string>{"('a-feed-2',1)", "('b',2)"}));
}

}  // namespace
}  // namespace orvanel::intel
