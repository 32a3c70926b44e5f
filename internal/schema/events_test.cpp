/*
 * Pins the exact text of the statements built for a single server, for a cluster and for the
 * Distributed tables, and the insert settings. One full CREATE statement serves as the reference,
 * and the replicated, renamed and ON CLUSTER forms are derived from it by string replacement.
 * Everything is compared as text, so no server is needed.
 */
#include "internal/schema/events.h"

#include <gtest/gtest.h>

namespace orvanel::schema {
namespace {

constexpr std::string_view kEventsOrvanel =
    "CREATE TABLE IF NOT EXISTS `orvanel`.`events` (\n"
    "    `_time` DateTime64(3, 'UTC') CODEC(Delta(8), ZSTD(1)),\n"
    "    `_indextime` DateTime64(3, 'UTC') DEFAULT now64(3) CODEC(Delta(8), ZSTD(1)),\n"
    "    `index` LowCardinality(String),\n"
    "    `host` LowCardinality(String),\n"
    "    `source` String,\n"
    "    `sourcetype` LowCardinality(String),\n"
    "    `_raw` String CODEC(ZSTD(3)),\n"
    "    `fields` JSON,\n"
    "    INDEX raw_tokens lower(_raw) TYPE tokenbf_v1(32768, 3, 0) GRANULARITY 4,\n"
    "    INDEX raw_ngrams lower(_raw) TYPE ngrambf_v1(4, 65536, 3, 0) GRANULARITY 4\n"
    ") ENGINE = MergeTree\n"
    "PARTITION BY toDate(`_time`)\n"
    "ORDER BY (`index`, `sourcetype`, `_time`)";

// The Distributed tables carry the columns without codecs and skip indexes, so a column added to
// the design has to be added to both constants.
constexpr std::string_view kPlainColumns =
    "    `_time` DateTime64(3, 'UTC'),\n"
    "    `_indextime` DateTime64(3, 'UTC') DEFAULT now64(3),\n"
    "    `index` LowCardinality(String),\n"
    "    `host` LowCardinality(String),\n"
    "    `source` String,\n"
    "    `sourcetype` LowCardinality(String),\n"
    "    `_raw` String,\n"
    "    `fields` JSON\n";

TEST(Events, SingleServerStatements) {
  auto s = Statements("orvanel");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "CREATE DATABASE IF NOT EXISTS `orvanel`");
  EXPECT_EQ(s[1], kEventsOrvanel);
  auto r = StatementsOn("orvanel", true);
  std::string want(kEventsOrvanel);
  want.replace(want.find("MergeTree"), 9, "ReplicatedMergeTree");
  EXPECT_EQ(r[1], want);
  // The text before the name, up to and including the space after EXISTS, is 27 characters long
  // and the quoted `orvanel`.`events` is 18, so just the name is swapped.
  EXPECT_EQ(TableStatement("db", "events_restore", false),
            std::string(kEventsOrvanel).replace(27, 18, "`db`.`events_restore`"));
}

TEST(Events, ClusterStatements) {
  auto s = ClusterStatements("orvanel", "c1");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "CREATE DATABASE IF NOT EXISTS `orvanel` ON CLUSTER `c1`");
  std::string table(kEventsOrvanel);
  // Replacing zero characters inserts: the first " (" stands right after the table name.
  table.replace(table.find(" ("), 0, " ON CLUSTER `c1`");
  table.replace(table.find("MergeTree"), 9, "ReplicatedMergeTree");
  EXPECT_EQ(s[1], table);
  EXPECT_EQ(s[2], "CREATE TABLE IF NOT EXISTS `orvanel`.`events_all` ON CLUSTER `c1` (\n" +
                      std::string(kPlainColumns) +
                      ") ENGINE = Distributed(`c1`, `orvanel`, `events`, cityHash64(`host`))");
}

TEST(Events, DistributedStatements) {
  // Here `orvanel` is the cluster and `db` the database.
  std::string tail = " (\n" + std::string(kPlainColumns) +
                     ") ENGINE = Distributed(`orvanel`, `db`, `events`, cityHash64(`host`))";
  EXPECT_EQ(DistributedStatement("db"), "CREATE TABLE IF NOT EXISTS `db`.`events_all`" + tail);
  EXPECT_EQ(IngestEventsStatement("db"), "CREATE TABLE IF NOT EXISTS `db`.`events`" + tail);
}

TEST(Events, InsertSettings) {
  EXPECT_EQ(InsertSettings("events_all"), (ch::Settings{{"async_insert", "0"}}));
  EXPECT_TRUE(InsertSettings("events").empty());
  // The bare name is what counts; a quoted and qualified spelling gets no settings.
  EXPECT_TRUE(InsertSettings("`orvanel`.`events_all`").empty());
}

}  // namespace
}  // namespace orvanel::schema
