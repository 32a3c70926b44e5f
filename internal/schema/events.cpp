/*
 * Builds the ClickHouse statements that create the events database and its tables, and the
 * settings for inserting into them. The public functions choose names, cluster clause and engine,
 * and two helpers write the SQL: one for the MergeTree table that stores rows, one for the
 * Distributed table that routes them to shards. Both take their columns from Columns(), so the two
 * tables can't drift apart. Nothing is executed here; callers must run the returned lists in
 * order.
 */
#include "internal/schema/events.h"

#include <fmt/format.h>

namespace orvanel::schema {

namespace {

// The list is a function static, so the span that SkipIndexes() returns stays valid. Both indexes
// are on lower(_raw), and ClickHouse can use them only for conditions on that same expression.
const std::vector<Index>& IndexList() {
  static const std::vector<Index> list = {
      {"raw_tokens", "lower(_raw)", "tokenbf_v1(32768, 3, 0)", 4},
      {"raw_ngrams", "lower(_raw)", "ngrambf_v1(4, 65536, 3, 0)", 4},
  };
  return list;
}

// Names must match those Columns() passes to CodecClause(), or the codec is silently left out.
// Delta(8) fits the 8-byte DateTime64 values.
constexpr ColumnCodec kCodecs[] = {
    {"_time", "Delta(8), ZSTD(1)"},
    {"_indextime", "Delta(8), ZSTD(1)"},
    {"_raw", "ZSTD(3)"},
};

// The result starts with a space so that it can follow the column type directly; an unlisted
// column gets an empty string.
std::string CodecClause(std::string_view column) {
  for (const auto& c : kCodecs) {
    if (c.column == column) return fmt::format(" CODEC({})", c.codec);
  }
  return "";
}

std::string Columns(bool with_codecs) {
  auto codec = [&](std::string_view col) { return with_codecs ? CodecClause(col) : ""; };
  return fmt::format(
      "    `_time` DateTime64(3, 'UTC'){},\n"
      // The time the row reached ClickHouse: set here, not by the sender,
      // so an event held in Vector's buffer still counts as late.
      "    `_indextime` DateTime64(3, 'UTC') DEFAULT now64(3){},\n"
      "    `index` LowCardinality(String),\n"
      "    `host` LowCardinality(String),\n"
      "    `source` String,\n"
      "    `sourcetype` LowCardinality(String),\n"
      "    `_raw` String{},\n"
      "    `fields` JSON",
      codec("_time"), codec("_indextime"), codec("_raw"));
}

// clause is empty or begins with its own space, as it is joined straight to the table name.
std::string TableStatementOn(std::string_view database, std::string_view table,
                             std::string_view clause, bool replicated) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS `{}`.`{}`{} (\n", database, table, clause);
  out += Columns(true);
  out += ",\n";
  const auto& list = IndexList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",\n";
    out += fmt::format("    INDEX {} {} TYPE {} GRANULARITY {}", list[i].name, list[i].expr,
                       list[i].type, list[i].granularity);
  }
  out += "\n) ENGINE = ";
  out += replicated ? "ReplicatedMergeTree" : "MergeTree";
  out += "\nPARTITION BY toDate(`_time`)\nORDER BY (`index`, `sourcetype`, `_time`)";
  return out;
}

// Leaves out codecs, since this table stores no rows itself. Hashing host sends all rows of one
// host to the same shard.
std::string DistributedStatementOn(std::string_view database, std::string_view table,
                                   std::string_view cluster, std::string_view clause) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS `{}`.`{}`{} (\n{}\n) ENGINE = Distributed(`{}`, `{}`, `events`, "
      "cityHash64(`host`))",
      database, table, clause, Columns(false), cluster, database);
}

}  // namespace

std::span<const Index> SkipIndexes() { return IndexList(); }
std::span<const ColumnCodec> Codecs() { return kCodecs; }

std::vector<std::string> StatementsOn(std::string_view database, bool replicated) {
  return {fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", database),
          TableStatementOn(database, kEventsTable, "", replicated)};
}

std::vector<std::string> Statements(std::string_view database) {
  return StatementsOn(database, false);
}

// The Distributed table comes last, after the database and the replicated table it reads from.
std::vector<std::string> ClusterStatements(std::string_view database, std::string_view cluster) {
  std::string clause = fmt::format(" ON CLUSTER `{}`", cluster);
  return {fmt::format("CREATE DATABASE IF NOT EXISTS `{}`{}", database, clause),
          TableStatementOn(database, kEventsTable, clause, true),
          DistributedStatementOn(database, kDistributedTable, cluster, clause)};
}

std::string TableStatement(std::string_view database, std::string_view table, bool replicated) {
  return TableStatementOn(database, table, "", replicated);
}

std::string DistributedStatement(std::string_view database) {
  return DistributedStatementOn(database, kDistributedTable, kClusterName, "");
}

// Puts the Distributed engine under kEventsTable. Because of IF NOT EXISTS, a table already there
// under that name is left as it is.
std::string IngestEventsStatement(std::string_view database) {
  return DistributedStatementOn(database, kEventsTable, kClusterName, "");
}

// Asynchronous inserts are switched off only for the Distributed table; for other names the empty
// settings leave the server's defaults in force.
ch::Settings InsertSettings(std::string_view table) {
  if (table == kDistributedTable) return {{"async_insert", "0"}};
  return {};
}

}  // namespace orvanel::schema
