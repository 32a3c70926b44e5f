/*
 * Turns a rule into ClickHouse statements and the answers back into typed values. A band build is
 * written in two steps: insertSQL fills the model table from the planned query, then entityRowsSQL
 * condenses those rows to one per entity, so it has to run second. Other modes use the values
 * table alone. The tables are partitioned by rule and build, which lets dropBuild remove one build
 * whole. Listing reads the build named in the rule's status and works out each entity's state at
 * query time, so a suppression or a reset shows without a new build.
 */
#include "internal/baseline/clickhouse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/number.h"
#include "internal/chsql/builder.h"

namespace orvanel::baseline {

using chsql::Literal;
using chsql::Quote;

namespace {

// Servers that create the table under the same path become replicas of one table. The server fills
// in {replica} from its own macros, so that text must reach it with its braces; it is joined with
// + here because fmt would take them for a placeholder.
std::string engineOf(std::string_view database, std::string_view table, bool replicated) {
  if (!replicated) return "MergeTree";
  const std::string path = fmt::format("/clickhouse/tables/1/{}/{}", database, table);
  return "ReplicatedMergeTree(" + Literal(path) + ", '{replica}')";
}

// Setting names go into the SQL unquoted, so only lower-case letters and underscores pass.
// settingsClause leaves out a setting with any other name, even one that merely holds a digit.
bool settingName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Takes an optional minus and digits only: "-5" is written bare, while "1.5", "-" and the empty
// string go out as quoted literals.
bool bareNumber(std::string_view v) {
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Allocated once and never freed, so the reference stays good even for calls made while the
// program shuts down.
const ch::Settings& noSettings() {
  static const auto* s = new ch::Settings();
  return *s;
}

base::Result<ch::Result> query(const base::Context& ctx, const ch::Client& c, std::string_view sql) {
  return c.QueryWith(ctx, sql, "", 0, noSettings());
}

// An empty list gives the constant 0, so its multiIf branch is never taken and no IN with an empty
// list is written.
std::string inSet(const std::vector<std::string>& keys) {
  if (keys.empty()) return "0";
  std::vector<std::string> lits;
  for (const auto& k : keys) lits.push_back(Literal(k));
  return fmt::format("`entity` IN ({})", fmt::join(lits, ", "));
}

std::string settingsClause(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> kept;
  for (const auto& [name, value] : settings) {  // std::map: ascending names
    if (!settingName(name)) continue;
    kept.push_back(name + " = " + (bareNumber(value) ? value : Literal(value)));
  }
  // With nothing kept the clause is left out, since SETTINGS alone is not valid SQL. For
  // max_threads "4" and join_algorithm "hash" it reads join_algorithm = 'hash', max_threads = 4.
  return kept.empty() ? "" : fmt::format("\nSETTINGS {}", fmt::join(kept, ", "));
}

// Casting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled first. The bound is 2^63, which a double holds exactly while the largest int64_t is one
// less and is not representable; hence >= and not >. Other values are cut toward zero.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// Can be run again at any time, but IF NOT EXISTS also means that a table already there keeps its
// old columns. The partition key must stay (rule, build) in this order, as part and buildBytes
// spell out partitions that way.
std::vector<std::string> tablesDDL(std::string_view database, bool replicated) {
  const std::string db = Quote(database);
  return {
      fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (`rule` LowCardinality(String), `build` UInt32, `entity` String, "
                  "`season` LowCardinality(String), `key` UInt16, `expected` Float64, `mad` Float64, `samples` "
                  "UInt32, `first_seen` DateTime64(3, 'UTC'), `last_seen` DateTime64(3, 'UTC'), `total` Float64, "
                  "`seen` UInt32) ENGINE = {} PARTITION BY (`rule`, `build`) ORDER BY (`rule`, `build`, `entity`, "
                  "`key`)",
                  db, Quote(kModelTable), engineOf(database, kModelTable, replicated)),
      fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (`rule` LowCardinality(String), `build` UInt32, `entity` String, "
                  "`value` String, `first_seen` DateTime64(3, 'UTC'), `last_seen` DateTime64(3, 'UTC'), `count` "
                  "UInt64, `seen` UInt32) ENGINE = {} PARTITION BY (`rule`, `build`) ORDER BY (`rule`, `build`, "
                  "`entity`, `value`)",
                  db, Quote(kValuesTable), engineOf(database, kValuesTable, replicated)),
      fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (`rule` LowCardinality(String), `build` UInt32, `entity` String, "
                  "`season` LowCardinality(String), `samples` UInt64, `first_seen` DateTime64(3, 'UTC'), "
                  "`last_seen` DateTime64(3, 'UTC'), `total` Float64, `keys` Array(UInt16), `expected` "
                  "Array(Float64), `mad` Array(Float64), `key_samples` Array(UInt32)) ENGINE = {} PARTITION BY "
                  "(`rule`, `build`) ORDER BY (`rule`, `build`, `entity`)",
                  db, Quote(kEntityTable), engineOf(database, kEntityTable, replicated)),
  };
}

// Every mode other than "band" keeps its rows in the values table.
std::string_view tableOf(const Rule& r) { return r.Mode == "band" ? kModelTable : kValuesTable; }

// The planned query becomes a subselect and must yield the By fields under their own names, along
// with the columns selected here. INSERT matches by position, so the column list and the SELECT
// have to change together; the planned `entities` lands in `seen`.
std::string insertSQL(std::string_view database, const Rule& r, int64_t build, std::string_view planned,
                      const std::map<std::string, std::string>& settings) {
  std::vector<std::string> keys;
  // All parts are made strings and joined with the unit separator, character 31, to form one key.
  // With By of user and host, ann on web1 is stored as "ann", the separator, "web1"; entities
  // takes it apart again with SplitKey, so the order of By matters.
  for (const auto& f : r.By) keys.push_back("toString(" + Quote(f) + ")");
  const std::string key = fmt::format("arrayStringConcat([{}], char(31))", fmt::join(keys, ", "));
  const std::string head = fmt::format("SELECT {}, {}, {}", Literal(r.ID), build, key);
  std::string sql;
  if (r.Mode == "band") {
    sql = fmt::format(
        "INSERT INTO {}.{} (`rule`, `build`, `entity`, `season`, `key`, `expected`, `mad`, `samples`, `first_seen`, "
        "`last_seen`, `total`, `seen`)\n{}, `season`, `key`, `expected`, `mad`, `samples`, `first_seen`, "
        "`last_seen`, `total`, `entities`\nFROM (\n{}\n)",
        Quote(database), Quote(kModelTable), head, planned);
  } else {
    sql = fmt::format(
        "INSERT INTO {}.{} (`rule`, `build`, `entity`, `value`, `first_seen`, `last_seen`, `count`, `seen`)\n{}, "
        "toString({}), `first_seen`, `last_seen`, `count`, `entities`\nFROM (\n{}\n)",
        Quote(database), Quote(kValuesTable), head, Quote(r.Field), planned);
  }
  // The settings come after the closing bracket, so they apply to the whole INSERT and not to the
  // subselect.
  return sql + settingsClause(settings);
}

// Reads back the model rows of one build, so these must be stored before it runs. An entity with
// 24 hourly keys becomes one row whose four arrays hold 24 places each; its samples and total are
// summed over the keys.
std::string entityRowsSQL(std::string_view database, std::string_view rule, int64_t build,
                          const std::map<std::string, std::string>& settings) {
  // The arrays are filled from the same rows in the same order, so their
  // places agree. The model is stored in entity order, so the groups are
  // read in order rather than hashed.
  std::map<std::string, std::string> with = settings;
  // emplace does not overwrite, so a value the caller set for this setting wins.
  with.emplace("optimize_aggregation_in_order", "1");
  return fmt::format(
             "INSERT INTO {0}.{1} (`rule`, `build`, `entity`, `season`, `samples`, `first_seen`, `last_seen`, "
             "`total`, `keys`, `expected`, `mad`, `key_samples`)\nSELECT `rule`, `build`, `entity`, any(`season`), "
             "sum(`samples`), min(`first_seen`), max(`last_seen`), sum(`total`), groupArray(`key`), "
             "groupArray(`expected`), groupArray(`mad`), groupArray(`samples`)\nFROM {0}.{2} WHERE `rule` = {3} AND "
             "`build` = {4} GROUP BY `rule`, `build`, `entity`",
             Quote(database), Quote(kEntityTable), Quote(kModelTable), Literal(rule), build) +
         settingsClause(with);
}

// The partition as DROP PARTITION takes it, in the order of the tables' PARTITION BY: rule first,
// then build.
std::string part(std::string_view rule, int64_t build) { return fmt::format("({}, {})", Literal(rule), build); }

// If the drop of the entity rows fails, the model rows are not touched, so builds still lists the
// build and a later call can finish the removal.
base::Status dropBuild(const base::Context& ctx, const ch::Client& c, std::string_view database,
                       std::string_view table, std::string_view rule, int64_t build) {
  auto drop = [&](std::string_view t) {
    return c.Exec(ctx, fmt::format("ALTER TABLE {}.{} DROP PARTITION {}", Quote(database), Quote(t),
                                   part(rule, build)));
  };
  // The entity rows first: a build is listed by its model rows, so none are
  // left behind unlisted.
  if (table == kModelTable) ORV_CHECK(drop(kEntityTable));
  return drop(table);
}

// Ascending, so the newest build comes last. A rule with no rows gives an empty list, not an
// error.
base::Result<std::vector<int64_t>> builds(const base::Context& ctx, const ch::Client& c,
                                          std::string_view database, std::string_view table,
                                          std::string_view rule) {
  auto res = query(ctx, c,
                   fmt::format("SELECT DISTINCT `build` FROM {}.{} WHERE `rule` = {} ORDER BY `build`",
                               Quote(database), Quote(table), Literal(rule)));
  if (!res) return std::unexpected(res.error());
  std::vector<int64_t> out;
  for (const auto& row : res->rows) {
    if (row.empty()) continue;
    out.push_back(toInt(row[0]));
  }
  return out;
}

// An aggregate without GROUP BY answers with one row even when nothing matches, so a build that is
// not there gives zero counts rather than an error.
base::Result<BuildCounts> buildCounts(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                      std::string_view table, std::string_view rule, int64_t build) {
  auto res = query(ctx, c,
                   fmt::format("SELECT count(), uniqExact(`entity`), max(`seen`) FROM {}.{} WHERE `rule` = {} AND "
                               "`build` = {}",
                               Quote(database), Quote(table), Literal(rule), build));
  if (!res) return std::unexpected(res.error());
  if (res->rows.size() != 1 || res->rows[0].size() != 3) return base::Failf("no counts for build {}", build);
  const ch::Row& row = res->rows[0];
  return BuildCounts{toInt(row[0]), toInt(row[1]), toInt(row[2])};
}

// Adds the entity rows for the model table, since dropBuild removes both together. The partition
// is compared as text, so it is quoted twice: rule r1, build 3 is first written as ('r1',3) and
// that whole string then becomes a literal. Any failure gives 0, so 0 can also mean that the size
// is not known.
int64_t buildBytes(const base::Context& ctx, const ch::Client& c, std::string_view database,
                   std::string_view table, std::string_view rule, int64_t build) {
  // ClickHouse writes a tuple partition with no space after the comma.
  const std::string partition = fmt::format("({},{})", Literal(rule), build);
  std::string tables = Literal(table);
  if (table == kModelTable) tables += ", " + Literal(kEntityTable);
  auto res = query(ctx, c,
                   fmt::format("SELECT sum(bytes_on_disk) FROM system.parts WHERE database = {} AND table IN ({}) AND "
                               "active AND partition = {}",
                               Literal(database), tables, Literal(partition)));
  if (!res || res->rows.size() != 1 || res->rows[0].size() != 1) return 0;
  return toInt(res->rows[0][0]);
}

// Never fails: null and text that is no integer give 0, so a caller cannot tell those from a real
// zero. Floats lose their fraction and are held within the int64_t range.
int64_t toInt(const ch::Value& v) {
  switch (v.kind()) {
    case ch::Value::Kind::kNull:
      return 0;
    case ch::Value::Kind::kInt:
      return v.integer();
    case ch::Value::Kind::kFloat:
      return saturate(v.number());
    case ch::Value::Kind::kText: {
      auto n = base::ParseInt(v.text());
      return n ? *n : 0;
    }
    default: {
      auto n = base::ParseInt(v.String());
      return n ? *n : 0;
    }
  }
}

double toFloat(const ch::Value& v) {
  switch (v.kind()) {
    case ch::Value::Kind::kNull:
      return 0;
    case ch::Value::Kind::kInt:
      return static_cast<double>(v.integer());
    case ch::Value::Kind::kFloat:
      return v.number();
    default: {
      auto f = base::ParseFloat(v.String());
      // Text such as "nan" or "inf" can parse as a number, but is turned to 0 here like text that
      // does not parse.
      return f && std::isfinite(*f) ? *f : 0;
    }
  }
}

// Gives kZeroTime for whatever it cannot read. Text without a zone is taken as UTC, in line with
// the tables' DateTime64 columns.
absl::Time toTime(const ch::Value& v) {
  if (v.is_time()) return v.time();
  if (!v.is_text()) return base::kZeroTime;
  // ISO with T and Z (with or without milliseconds), then with a space and no zone.
  static const auto* re = new RE2(R"((\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{3}))?Z| (\d{2}):(\d{2}):(\d{2})(?:\.(\d{3}))?))");
  std::string y, mo, d, h1, mi1, s1, ms1, h2, mi2, s2, ms2;
  if (!RE2::FullMatch(v.text(), *re, &y, &mo, &d, &h1, &mi1, &s1, &ms1, &h2, &mi2, &s2, &ms2)) return base::kZeroTime;
  // Only one side of the alternation matches and the groups of the other stay empty, so a filled
  // first hour marks the T form. "2026-11-30 07:05:00.250" fills the second set.
  const bool t_form = !h1.empty();
  // The pattern allows four digits at most, so stoi can neither throw nor overflow. Missing
  // milliseconds count as 0.
  auto num = [](const std::string& s) { return s.empty() ? 0 : std::stoi(s); };
  const int yy = num(y), mm = num(mo), dd = num(d);
  const int hh = num(t_form ? h1 : h2), mn = num(t_form ? mi1 : mi2), ss = num(t_form ? s1 : s2);
  const int ms = num(t_form ? ms1 : ms2);
  // CivilSecond normalizes its fields: 30 February 2026 becomes 2 March, and the comparison with
  // the parsed parts then catches it.
  absl::CivilSecond cs(yy, mm, dd, hh, mn, ss);
  // Out-of-range fields would roll over; they are no time.
  if (cs.year() != yy || cs.month() != mm || cs.day() != dd || cs.hour() != hh || cs.minute() != mn ||
      cs.second() != ss) {
    return base::kZeroTime;
  }
  return absl::FromCivil(cs, absl::UTCTimeZone()) + absl::Milliseconds(ms);
}

std::string str(const ch::Value& v) {
  if (v.is_null()) return "";
  if (v.is_text()) return std::string(v.text());
  return v.String();
}

// Builds one grouped statement for the page, adds the counts per state, then turns the rows into
// entities. The SELECT list depends on the mode and the table, so after the query the columns are
// found by alias rather than by fixed numbers.
base::Result<EntityPage> entities(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                  const Rule& r, absl::Time now, const EntityQuery& q) {
  EntityPage page;
  page.Build = r.Status.Build;
  // 0 means that no build has succeeded yet, so the page comes back empty without a query.
  if (r.Status.Build == 0) return page;

  const spl::BaselineThresholds th = Settings(r);
  // An entity first seen after this moment is still warming up. With a warm-up of 48 hours, one
  // first seen yesterday is and one first seen three days ago is not.
  const absl::Time cut = now - absl::FromChrono(th.Warmup);
  const std::string warm = fmt::format("fromUnixTimestamp64Milli({}, 'UTC')", absl::ToUnixMillis(cut));

  std::vector<std::string> suppressed, reset;
  // Points into r.Suppressed, which outlives the map; the entry is copied into the entity at the
  // end. If two in force name the same entity, the later one is shown.
  std::map<std::string, const Suppression*> supp_of;
  std::map<std::string, absl::Time> reset_of;
  for (const Suppression& s : r.Suppressed) {
    if (!s.InForce(now)) continue;
    suppressed.push_back(s.Entity);
    supp_of[s.Entity] = &s;
  }
  const absl::Time build_end = r.Status.BuildEnd.value_or(base::kZeroTime);
  for (const Reset& rs : r.Resets) {
    // A reset counts until a build ends at or after it: one made at 10:20 holds against a build
    // that ended at 10:00 and drops out once a build ends at 11:00.
    if (rs.At <= build_end) continue;
    reset.push_back(rs.Entity);
    reset_of[rs.Entity] = rs.At;
  }

  const std::string cond = fmt::format("`rule` = {} AND `build` = {}", Literal(r.ID), r.Status.Build);
  const bool band = r.Mode == "band";
  // A band build with its entity rows is listed from them: one row per
  // entity, so the aggregates below each see one row.
  const bool listed = band && r.Status.EntityRows;
  std::string text_filter;
  if (!q.Q.empty()) text_filter = chsql::HoldsFolded("`entity`", q.Q);
  // The text is on the grouping key, so it filters rows before they are
  // grouped.
  const std::string where = cond + (text_filter.empty() ? "" : " AND " + text_filter);
  const std::string table = Quote(database) + "." + Quote(listed ? kEntityTable : band ? kModelTable : kValuesTable);
  // One pass over the build: every aggregate, the state and the order on one
  // level, each alias apart from the column it reads (an alias named like a
  // column would be read inside the other aggregates).
  const std::string state = fmt::format(
      "multiIf({}, 'suppressed', {}, 'reset', `p_first_seen` > {}, 'warming up', 'ready') AS `p_state`",
      inSet(suppressed), inSet(reset), warm);
  // `entity` has to stay first, as the loop at the end reads the key from column 0. The others may
  // move.
  std::vector<std::string> cols = {"`entity`", "min(`first_seen`) AS `p_first_seen`",
                                   "max(`last_seen`) AS `p_last_seen`"};
  if (band) {
    const absl::CivilHour h = absl::ToCivilHour(now, absl::UTCTimeZone());
    // Counts days from Monday as 0 to Sunday as 6.
    const int weekday = (static_cast<int>(absl::GetWeekday(absl::CivilDay(h))) + 7 -
                         static_cast<int>(absl::Weekday::monday)) % 7;
    auto span = spl::BucketSpan(r.Span);
    // A span that cannot be read is treated as shorter than a day, so hourly slots are used.
    const bool daily = span && *span >= std::chrono::hours(24);
    // Wednesday 13:00 UTC is weekly slot 2 * 24 + 13 = 61 and daily slot 13. With buckets of a day
    // or more the hour drops out, leaving weekly slot 2 and daily slot 0.
    const int week_slot = daily ? weekday : weekday * 24 + h.hour();
    const int day_slot = daily ? 0 : h.hour();
    // The slot of now in the entity's own season.
    const std::string slot =
        fmt::format("multiIf(`season` = 'week', {}, `season` = 'day', {}, 0)", week_slot, day_slot);
    // any takes the season from an arbitrary row, so all rows of an entity in one build must agree
    // on it.
    cols.insert(cols.end(), {"any(`season`) AS `p_season`", "sum(`samples`) AS `p_samples`",
                             "sum(`total`) AS `p_total`"});
    if (listed) {
      // The slot's place in the key array; 0 (no such key) reads as the
      // type's zero, as anyIf over no row does.
      const std::string place = "indexOf(`keys`, " + slot + ")";
      // ClickHouse arrays count from 1. With keys [12, 13, 14] and slot 13 the place is 2, and the
      // same place is read from all three arrays, which works because entityRowsSQL fills them in
      // step.
      cols.insert(cols.end(), {fmt::format("any(`expected`[{}]) AS `p_expected`", place),
                               fmt::format("any(`mad`[{}]) AS `p_mad`", place),
                               fmt::format("any(`key_samples`[{}]) AS `p_now`", place)});
    } else {
      // The model table has a row per key, so the condition picks the row of the current slot.
      // Without one, `p_now` is 0 and the entity gets no expected value.
      const std::string is_slot = "`key` = " + slot;
      cols.insert(cols.end(), {fmt::format("anyIf(`expected`, {}) AS `p_expected`", is_slot),
                               fmt::format("anyIf(`mad`, {}) AS `p_mad`", is_slot),
                               fmt::format("anyIf(`samples`, {}) AS `p_now`", is_slot)});
    }
  } else {
    // `p_top` sorts pairs of count and value downwards and keeps the values of the first five: (9,
    // 'DE'), (4, 'FR') gives DE, FR. On equal counts the greater value comes first.
    cols.insert(cols.end(), {"sum(`count`) AS `p_samples`", "toFloat64(`p_samples`) AS `p_total`",
                             "count() AS `p_values`",
                             "arraySlice(arrayMap(x -> x.2, arrayReverseSort(groupArray((`count`, `value`)))), 1, 5) "
                             "AS `p_top`"});
  }
  // multiIf takes its first true branch, so an entity that is both suppressed and reset shows as
  // suppressed, and either of these hides that it is warming up.
  cols.push_back(state);
  // Named columns of an answer's row, by alias.
  auto at = [&](std::string_view alias) -> std::optional<size_t> {
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].ends_with("AS `" + std::string(alias) + "`")) return i;
    }
    return std::nullopt;
  };

  std::string state_name;
  // "warming" is accepted as a short form, and any other unknown name means no filter rather than
  // an error.
  if (q.State == "ready" || q.State == "warming up" || q.State == "suppressed" || q.State == "reset") {
    state_name = q.State;
  } else if (q.State == "warming") {
    state_name = "warming up";
  }
  // The state is computed from an aggregate, so it can only be filtered after grouping, in HAVING
  // and not in WHERE.
  const std::string having = state_name.empty() ? "" : " HAVING `p_state` = " + Literal(state_name);

  // The state counts over the rows the text filter keeps. Without a state
  // filter they ride on the page's own statement as window columns, so the
  // model is read once; an empty page (or a state filter) asks for them alone.
  static constexpr std::array<std::string_view, 4> kStates = {"suppressed", "reset", "warming up", "ready"};
  // States holds the counts of all states even under a state filter, while Total follows the
  // filter: with 40 ready and 2 reset, filtering on reset gives a Total of 2 and both counts.
  auto takeCounts = [&](const std::map<std::string, int64_t>& by) {
    page.States.clear();
    int64_t all = 0;
    for (const auto& [name, n] : by) {
      page.States[name] = n;
      all += n;
    }
    if (!state_name.empty()) {
      auto it = page.States.find(state_name);
      page.Total = it == page.States.end() ? 0 : it->second;
    } else {
      page.Total = all;
    }
  };
  auto countAlone = [&]() -> base::Status {
    // The state needs only the first sighting of each entity.
    auto counts = query(ctx, c,
                        fmt::format("SELECT `p_state`, count() FROM (SELECT min(`first_seen`) AS `p_first_seen`, {} "
                                    "FROM {} WHERE {} GROUP BY `entity`) GROUP BY `p_state`",
                                    state, table, where));
    if (!counts) return std::unexpected(counts.error());
    std::map<std::string, int64_t> by;
    for (const auto& row : counts->rows) {
      if (row.size() < 2) continue;
      by[str(row[0])] += toInt(row[1]);
    }
    takeCounts(by);
    return {};
  };
  const bool counts_beside = state_name.empty();
  // HAVING would remove the other states before window columns could count them, so a state filter
  // needs the separate statement.
  if (!counts_beside) {
    if (auto st = countAlone(); !st) return std::unexpected(st.error());
  }

  std::string order = "`p_total`";
  bool desc = q.Desc;
  // Only these fixed expressions reach ORDER BY; the caller's text is just a lookup key. An
  // unknown name sorts by volume, largest first, whatever Desc says.
  static const std::map<std::string, std::string, std::less<>> sorts = {
      {"volume", "`p_total`"},         {"entity", "`entity`"},     {"first_seen", "`p_first_seen`"},
      {"last_seen", "`p_last_seen`"}, {"samples", "`p_samples`"}, {"expected", "`p_expected`"},
  };
  if (auto it = sorts.find(q.Sort); it != sorts.end()) {
    order = it->second;
  } else {
    desc = true;
  }
  // A value model has no expected value: its entities all tie, in key order.
  const std::string order_by =
      !band && order == "`p_expected`" ? "`entity`" : fmt::format("{}{}, `entity`", order, desc ? " DESC" : " ASC");
  // A limit out of range falls back to 50 and not to the nearest bound: 0 and 501 both give 50,
  // while 500 stays.
  const int64_t limit = q.Limit < 1 || q.Limit > 500 ? 50 : q.Limit;
  const int64_t offset = std::max<int64_t>(q.Offset, 0);
  // Taken before the count columns are added, so these sit at width and the three places after it,
  // in the order of kStates.
  const size_t width = cols.size();
  std::string rows_sql = fmt::format("SELECT {}", fmt::join(cols, ", "));
  if (counts_beside) {
    // Window functions run after grouping but before LIMIT, so each row of the page carries the
    // counts over all groups, not over the page alone.
    for (std::string_view st : kStates) rows_sql += fmt::format(", countIf(`p_state` = {}) OVER ()", Literal(st));
  }
  rows_sql += fmt::format(" FROM {} WHERE {} GROUP BY `entity`{}", table, where, having);
  // The order ends with the entity, which is unique after grouping, so ties cannot change places
  // between two pages of the same build.
  rows_sql += fmt::format(" ORDER BY {} LIMIT {} OFFSET {}", order_by, limit, offset);
  auto rows = query(ctx, c, rows_sql);
  if (!rows) return std::unexpected(rows.error());
  if (counts_beside) {
    // An offset past the last entity gives no row to carry the counts, although there may be
    // entities to count.
    if (rows->rows.empty() || rows->rows.front().size() < width + kStates.size()) {
      if (auto st = countAlone(); !st) return std::unexpected(st.error());
    } else {
      std::map<std::string, int64_t> by;
      const auto& first = rows->rows.front();
      for (size_t i = 0; i < kStates.size(); ++i) {
        // Zero counts are left out, which matches countAlone, where GROUP BY yields no row for a
        // state without entities.
        if (int64_t n = toInt(first[width + i]); n > 0) by[std::string(kStates[i])] = n;
      }
      takeCounts(by);
    }
  }

  // These five are selected in every mode, so they are dereferenced without a check. The ones
  // below depend on the mode and stay optional.
  const size_t i_state = *at("p_state"), i_samples = *at("p_samples"), i_first = *at("p_first_seen"),
               i_last = *at("p_last_seen"), i_total = *at("p_total");
  const auto i_season = at("p_season"), i_expected = at("p_expected"), i_mad = at("p_mad"), i_now = at("p_now"),
             i_values = at("p_values"), i_top = at("p_top");
  for (const auto& row : rows->rows) {
    if (row.size() < width) continue;
    Entity e;
    e.Key = str(row[0]);
    e.Label = Label(r.By, e.Key);
    std::vector<std::string> vals = SplitKey(e.Key);
    // The shorter of the two lengths ends the loop, so a key with fewer parts than By leaves the
    // remaining fields unset.
    for (size_t i = 0; i < r.By.size() && i < vals.size(); ++i) e.Fields[r.By[i]] = vals[i];
    e.State = str(row[i_state]);
    if (i_season) e.Season = str(row[*i_season]);
    e.Samples = toInt(row[i_samples]);
    e.FirstSeen = toTime(row[i_first]);
    e.LastSeen = toTime(row[i_last]);
    e.Total = toFloat(row[i_total]);
    if (i_values) e.Values = toInt(row[*i_values]);
    // Without samples in the current slot the expected value would only be the type's zero, so
    // Expected and Spread stay unset. The three columns are always selected together, so a filled
    // i_now vouches for the other two.
    if (i_now && toInt(row[*i_now]) > 0) {
      const double expected = toFloat(row[*i_expected]);
      const double mad = toFloat(row[*i_mad]);
      // Keeps the spread from shrinking to nothing when the history hardly varies: a tenth of the
      // expected value for averages, otherwise its square root, and at least 1.
      const double floor = r.Metric == "avg" ? std::abs(expected) / 10 : std::sqrt(std::max(expected, 1.0));
      e.Expected = expected;
      // 1.4826 scales a median absolute deviation to a standard deviation for normal data. For a
      // metric other than avg with 100 expected, a mad of 4 gives 5.93 and the floor of 10 wins; a
      // mad of 10 gives 14.83.
      e.Spread = std::max(1.4826 * mad, floor);
    }
    if (i_top && row[*i_top].is_list()) {
      for (const auto& t : row[*i_top].list()) e.Top.push_back(str(t));
    }
    if (auto it = supp_of.find(e.Key); it != supp_of.end()) e.Suppressed = *it->second;
    if (auto it = reset_of.find(e.Key); it != reset_of.end()) e.ResetAt = it->second;
    page.Entities.push_back(std::move(e));
  }
  return page;
}

}  // namespace orvanel::baseline
