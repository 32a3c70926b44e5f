#include "internal/intel/tables.h"

#include <algorithm>
#include <charconv>

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include "internal/chsql/builder.h"
#include "internal/json/json.h"

namespace orvanel::intel {

std::string q(std::string_view name) { return chsql::Quote(name); }
std::string lit(std::string_view text) { return chsql::Literal(text); }
std::string lits(const std::vector<std::string>& texts) { return "[" + chsql::litList(texts) + "]"; }

std::vector<std::string> quoteAll(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(lit(t));
  return out;
}

std::string str(const ch::Value& v) {
  if (v.is_text()) return std::string(v.text());
  if (v.is_null()) return "";
  return v.String();
}

int64_t toInt(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) return static_cast<int64_t>(v.number());
  std::string t = str(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return n;
}

int64_t unix(base::Time t) {
  if (t == base::kZeroTime) return 0;
  return std::max<int64_t>(0, absl::ToUnixSeconds(t));
}

base::Time fromUnix(int64_t seconds) { return seconds <= 0 ? base::kZeroTime : absl::FromUnixSeconds(seconds); }

std::string engineFor(std::string_view database, std::string_view table, bool replicated) {
  if (!replicated) return "MergeTree";
  return "ReplicatedMergeTree(" + lit(fmt::format("/clickhouse/tables/1/{}/{}", database, table)) + ", '{replica}')";
}

namespace {

using Columns = std::vector<std::pair<std::string_view, std::string_view>>;

std::string Create(std::string_view database, std::string_view table, const Columns& cols, bool replicated,
                   std::string_view clauses) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (\n", q(database), q(table));
  for (size_t i = 0; i < cols.size(); ++i)
    out += fmt::format("    {} {}{}\n", q(cols[i].first), cols[i].second, i + 1 < cols.size() ? "," : "");
  out += fmt::format(") ENGINE = {} {}", engineFor(database, table, replicated), clauses);
  return out;
}

std::string Table(std::string_view database, std::string_view table) { return q(database) + "." + q(table); }

base::Result<int64_t> Count(const base::Context& ctx, const ch::Client& c, const std::string& sql) {
  auto r = ORV_TRY(c.Query(ctx, sql));
  if (r.rows.size() != 1 || r.rows[0].size() != 1) return base::Fail("no count");
  return toInt(r.rows[0][0]);
}

void AppendField(std::string* out, std::string_view key, std::string_view text) {
  out->append(",\"").append(key).append("\":");
  json::AppendQuotedString(out, text);
}

void AppendNumber(std::string* out, std::string_view key, int64_t n) {
  out->append(",\"").append(key).append("\":").append(std::to_string(n));
}

}  // namespace

std::vector<std::string> tablesDDL(std::string_view database, bool replicated) {
  const std::string_view dt = "DateTime('UTC')";
  const std::string_view lc = "LowCardinality(String)";
  const std::string_view ms = "DateTime64(3, 'UTC')";
  Columns indicators = {{"feed", "String"},      {"batch", "UInt32"},   {"type", lc},           {"value", "String"},
                        {"prefix", "String"},    {"confidence", "UInt8"}, {"threat", "String"}, {"tags", "String"},
                        {"ref", "String"},       {"first_seen", dt},    {"last_seen", dt},      {"valid_until", dt}};
  Columns active = {{"version", "UInt32"}, {"id", "UInt64"},      {"type", lc},          {"value", "String"},
                    {"prefix", "String"},  {"feeds", "String"},   {"feed_count", "UInt16"}, {"confidence", "UInt8"},
                    {"threat", "String"},  {"tags", "String"},    {"ref", "String"},     {"first_seen", dt},
                    {"last_seen", dt},     {"expires", dt}};
  Columns sightings = {{"time", ms},       {"indicator", "String"}, {"type", lc},          {"field", "String"},
                       {"entity", "String"}, {"index", lc},         {"sourcetype", lc},    {"host", "String"},
                       {"feeds", "String"}, {"confidence", "UInt8"}, {"count", "UInt32"}, {"first", ms},
                       {"last", ms},        {"item", "Int64"},       {"rule", "String"}};
  return {
      Create(database, kIndicatorsTable, indicators, replicated,
             "PARTITION BY (`feed`, `batch`) ORDER BY (`feed`, `batch`, `value`)"),
      Create(database, kActiveTable, active, replicated, "PARTITION BY `version` ORDER BY (`version`, `id`)"),
      Create(database, kSightingsTable, sightings, replicated,
             fmt::format("PARTITION BY toYYYYMM(`time`) ORDER BY (`time`, `indicator`)\nTTL toDateTime(`time`) + "
                         "INTERVAL {} DAY",
                         kSightingDays)),
  };
}

base::Status ensureTables(const base::Context& ctx, const ch::Client& c, std::string_view database, bool replicated) {
  for (const auto& sql : tablesDDL(database, replicated)) ORV_CHECK(c.Exec(ctx, sql));
  return base::kOk;
}

base::Status writeBatch(const base::Context& ctx, const ch::Client& c, std::string_view database,
                        std::string_view feed, uint32_t batch, std::span<const Indicator> indicators) {
  const std::string table = Table(database, kIndicatorsTable);
  ORV_CHECK(c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION ({}, {})", table, lit(feed), batch)));
  const ch::Settings settings = {{"insert_deduplicate", "0"}, {"async_insert", "0"}};
  std::string head = "{\"feed\":";
  json::AppendQuotedString(&head, feed);
  head += fmt::format(",\"batch\":{}", batch);
  std::vector<std::string> rows;
  for (size_t start = 0; start < indicators.size(); start += kInsertChunk) {
    size_t end = std::min(indicators.size(), start + kInsertChunk);
    rows.resize(end - start);
    for (size_t i = start; i < end; ++i) {
      const Indicator& ind = indicators[i];
      std::string& row = rows[i - start];
      row.clear();
      row += head;
      AppendField(&row, "type", ind.Type);
      AppendField(&row, "value", ind.Value);
      AppendField(&row, "prefix", TriePrefix(ind.Type, ind.Value));
      AppendNumber(&row, "confidence", ind.Confidence);
      AppendField(&row, "threat", ind.Threat);
      AppendField(&row, "tags", absl::StrJoin(ind.Tags, ","));
      AppendField(&row, "ref", ind.Ref);
      AppendNumber(&row, "first_seen", unix(ind.FirstSeen));
      AppendNumber(&row, "last_seen", unix(ind.LastSeen));
      AppendNumber(&row, "valid_until", unix(ind.ValidUntil));
      row += '}';
    }
    ORV_CHECK(c.InsertWith(ctx, table, rows, settings));
  }
  return base::kOk;
}

base::Result<std::vector<Indicator>> readBatch(const base::Context& ctx, const ch::Client& c,
                                               std::string_view database, std::string_view feed, uint32_t batch) {
  auto r = ORV_TRY(c.Query(
      ctx, fmt::format("SELECT `type`, `value`, `confidence`, `threat`, `tags`, `ref`, toUnixTimestamp(`first_seen`), "
                       "toUnixTimestamp(`last_seen`), toUnixTimestamp(`valid_until`) FROM {} WHERE `feed` = {} AND "
                       "`batch` = {}",
                       Table(database, kIndicatorsTable), lit(feed), batch)));
  std::vector<Indicator> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) {
    if (row.size() < 9) continue;
    Indicator ind;
    ind.Type = str(row[0]);
    ind.Value = str(row[1]);
    ind.Confidence = toInt(row[2]);
    ind.Threat = str(row[3]);
    if (std::string tags = str(row[4]); !tags.empty()) ind.Tags = absl::StrSplit(tags, ',');
    ind.Ref = str(row[5]);
    ind.FirstSeen = fromUnix(toInt(row[6]));
    ind.LastSeen = fromUnix(toInt(row[7]));
    ind.ValidUntil = fromUnix(toInt(row[8]));
    out.push_back(std::move(ind));
  }
  return out;
}

base::Result<int64_t> batchCount(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                 std::string_view feed, uint32_t batch) {
  return Count(ctx, c,
               fmt::format("SELECT count() FROM {} WHERE `feed` = {} AND `batch` = {}",
                           Table(database, kIndicatorsTable), lit(feed), batch));
}

base::Result<int64_t> activeCount(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                  int64_t version) {
  return Count(ctx, c,
               fmt::format("SELECT count() FROM {} WHERE `version` = {}", Table(database, kActiveTable), version));
}

std::optional<std::pair<std::string, uint32_t>> parsePartition(std::string_view text) {
  std::string quoted, digits;
  if (!RE2::FullMatch(text, tables().partitionRe, &quoted, &digits)) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n > UINT32_MAX) return std::nullopt;
  std::string feed;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    feed += quoted[i];
  }
  return std::pair{std::move(feed), static_cast<uint32_t>(n)};
}

base::Status gathered(const std::vector<std::string>& failures) {
  if (failures.empty()) return base::kOk;
  return base::Fail(absl::StrJoin(failures, "\n"));
}

base::Status dropBatches(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         std::string_view feed, const std::vector<uint32_t>& keep) {
  auto parts = ORV_TRY(c.Query(ctx, "SELECT DISTINCT partition FROM system.parts WHERE database = " + lit(database) +
                                        " AND table = " + lit(kIndicatorsTable) + " AND active"));
  std::vector<std::string> failures;
  for (const auto& row : parts.rows) {
    if (row.empty()) continue;
    auto p = parsePartition(str(row[0]));
    if (!p || p->first != feed || std::find(keep.begin(), keep.end(), p->second) != keep.end()) continue;
    if (auto st = c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION ({}, {})", Table(database, kIndicatorsTable),
                                          lit(feed), p->second));
        !st)
      failures.push_back(st.error().message());
  }
  return gathered(failures);
}

}  // namespace orvanel::intel
