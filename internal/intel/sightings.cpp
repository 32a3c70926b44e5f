/*
 * Turns the result rows of a detection's firing into sightings, stores them in the sightings table
 * and reads them back as summaries. SightingsOf merges rows by key in memory, and Record inserts
 * one table row for each merged sighting. The summary reads put the caller's index condition into
 * their queries and sum the stored counts instead of counting rows. Record, MatchOverview and
 * SeenOf ensure the tables first, while FeedMatches takes an unknown table as no matches.
 */
#include "internal/intel/sightings.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_split.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/intel/manager.h"
#include "internal/intel/tables.h"

namespace orvanel::intel {

namespace {

// A result field's text: a text as it is, a number as written, nothing for
// a missing field or null.
std::string cellText(const ResultRow& row, std::string_view key) {
  auto it = row.find(std::string(key));
  if (it == row.end()) return "";
  const json::Value& v = it->second;
  switch (v.type()) {
    case json::Type::kString:
      return v.AsString();
    case json::Type::kNumber:
      // The number's own text is kept, so 85.0 stays "85.0" and leadingInt cuts it at the point.
      return v.number_text();
    case json::Type::kBool:
      return v.AsBool() ? "true" : "false";
    case json::Type::kNull:
      return "";
    default:
      return json::Encode(v);
  }
}

// The leading decimal digits of a text ("85.0" is 85); 0 without any.
int64_t leadingInt(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Capping at every digit also keeps long digit runs from overflowing: "250" goes 2, 25, 100. A
    // sign or a letter in front stops the loop at once and gives 0.
    n = std::min<int64_t>(n * 10 + (c - '0'), 100);  // a confidence, 0 to 100
  }
  return n;
}

std::string msText(base::Time t) { return base::FormatMillis(t, ' '); }

base::Time fromMillis(int64_t ms) { return ms <= 0 ? base::kZeroTime : absl::FromUnixMillis(ms); }

std::string table(std::string_view db) { return q(db) + "." + q(kSightingsTable); }

// Every read asks without a query id, byte cap or settings.
base::Result<ch::Result> query(const base::Context& ctx, const ch::Client& c, const std::string& sql) {
  return c.QueryWith(ctx, sql, "", 0, {});
}

std::vector<std::string> splitFeeds(const std::string& s) {
  // Splitting an empty text would give one empty id; the early return gives an empty list instead.
  if (s.empty()) return {};
  return absl::StrSplit(s, ',');
}

}  // namespace

// The result is joined into WHERE clauses after AND, so it must never be empty text. An absent
// list gives "0", which matches no row, and an empty condition from IndexAccess, meaning no
// restriction, becomes "1".
std::string sightingsCondition(const std::optional<std::vector<std::string>>& indexes) {
  if (!indexes) return "0";
  std::string c = chsql::IndexAccess(*indexes);
  return c.empty() ? "1" : c;
}

base::Time eventTime(const json::Value& v) {
  if (v.is_string()) {
    const std::string& s = v.AsString();
    if (auto t = base::ParseRFC3339(s)) return *t;
    absl::Time t;
    std::string err;
    // Both "2006-01-02 15:04:05.000" and any other fraction, read as UTC.
    if (absl::ParseTime("%Y-%m-%d %H:%M:%E*S", s, absl::UTCTimeZone(), &t, &err)) return t;
    return base::kZeroTime;
  }
  if (v.is_number()) {
    const std::string& text = v.number_text();
    // Integers are not taken as times: only seconds with a fraction are.
    if (text.find_first_of(".eE") == std::string::npos) return base::kZeroTime;
    auto d = v.AsDouble();
    if (!d) return base::kZeroTime;
    // Milliseconds are kept and finer digits cut: 1714557600.25 becomes 1714557600250.
    return absl::FromUnixMillis(static_cast<int64_t>(*d * 1000));
  }
  return base::kZeroTime;
}

// Groups rows by six texts: indicator, field, entity, index, sourcetype and host. The first row of
// a key sets its type, feeds, confidence and item; later rows only raise the count and widen the
// time span.
std::vector<Sighting> SightingsOf(const std::vector<ResultRow>& rows, base::Time now, std::string_view rule,
                                  const EntityFn& entity, const std::vector<bool>& only) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
  std::vector<Sighting> out;
  // Holds positions in out, not pointers, because out may reallocate as it grows.
  std::map<Key, size_t> at;
  static const json::Value kMissing;
  for (size_t i = 0; i < rows.size(); ++i) {
    // With flags given, rows beyond the end of the flag list are left out too.
    if (!only.empty() && (i >= only.size() || !only[i])) continue;
    const ResultRow& row = rows[i];
    std::string indicator = cellText(row, "ioc_value");
    if (indicator.empty()) continue;
    // Without an entity function each row gets an empty entity and item 0, so the entity no longer
    // separates keys.
    auto [ent, item] = entity ? entity(row) : std::pair<std::string, int64_t>{};
    std::string field = cellText(row, "ioc_field"), index = cellText(row, "index"),
                sourcetype = cellText(row, "sourcetype"), host = cellText(row, "host");
    auto tv = row.find("_time");
    const base::Time t = eventTime(tv == row.end() ? kMissing : tv->second);
    // The key copies the texts, which is why they can be moved into the sighting further down.
    Key key{indicator, field, ent, index, sourcetype, host};
    // out.size() is read before the push, so it is the position the new sighting will take.
    auto [it, fresh] = at.try_emplace(key, out.size());
    if (fresh) {
      Sighting s;
      s.Time = now;
      s.Indicator = std::move(indicator);
      s.Type = cellText(row, "ioc_type");
      s.Field = std::move(field);
      s.Entity = std::move(ent);
      s.Index = std::move(index);
      s.Sourcetype = std::move(sourcetype);
      s.Host = std::move(host);
      s.Feeds = cellText(row, "ioc_feeds");
      s.Confidence = leadingInt(cellText(row, "ioc_confidence"));
      s.First = s.Last = t;
      s.Item = item;
      s.Rule = std::string(rule);
      out.push_back(std::move(s));
    }
    Sighting& s = out[it->second];
    // Runs for the key's first row as well, so Count starts at 1.
    ++s.Count;
    // A zero First means no row of the key has had a readable time yet, so the first real time
    // replaces it. Rows at 10:00:05 and then 10:00:00.250 end with First 10:00:00.250 and Last
    // 10:00:05.
    if (t != base::kZeroTime && (s.First == base::kZeroTime || s.First > t)) s.First = t;
    if (t > s.Last) s.Last = t;
  }
  // Only after all rows is it known that a key had no readable time at all; its span then becomes
  // the run's time.
  for (auto& s : out)
    if (s.First == base::kZeroTime) s.First = s.Last = now;
  return out;
}

// Inserts the sightings in one call through the node that first() gives, creating the tables
// before if needed. An empty list returns before a node is asked for, so it succeeds even where
// none is configured.
base::Status Manager::Record(const base::Context& ctx, const std::vector<Sighting>& sightings) {
  if (sightings.empty()) return base::kOk;
  Node node = ORV_TRY(first());
  bool repl = ORV_TRY(replicated(ctx, node));
  ORV_CHECK(ensureTables(ctx, *node.Client, DB, repl));
  std::vector<std::string> rows;
  rows.reserve(sightings.size());
  for (const auto& s : sightings) {
    json::Value v = json::Value::NewObject();
    v.Set("time", msText(s.Time));
    v.Set("indicator", s.Indicator);
    v.Set("type", s.Type);
    v.Set("field", s.Field);
    v.Set("entity", s.Entity);
    v.Set("index", s.Index);
    v.Set("sourcetype", s.Sourcetype);
    v.Set("host", s.Host);
    v.Set("feeds", s.Feeds);
    // Confidence is held to the range of an unsigned 8-bit number and the count below to 32 bits,
    // so an out-of-range value is stored as the nearest limit.
    v.Set("confidence", std::clamp<int64_t>(s.Confidence, 0, 255));
    v.Set("count", std::clamp<int64_t>(s.Count, 0, UINT32_MAX));
    v.Set("first", msText(s.First));
    v.Set("last", msText(s.Last));
    v.Set("item", s.Item);
    v.Set("rule", s.Rule);
    rows.push_back(json::Encode(v));
  }
  // Stored when the call returns, so the page shows the firing at once.
  return node.Client->InsertWith(ctx, table(DB), rows, {{"async_insert", "0"}});
}

// Runs six queries over the same table and index condition, and any failing one fails the whole
// overview. The series query comes first because its sum, Matches, decides whether LastMatch is
// set.
base::Result<intel::Overview> Manager::MatchOverview(const base::Context& ctx, int64_t hours,
                                                     const std::optional<std::vector<std::string>>& indexes) {
  if (hours <= 0) hours = 24;
  hours = std::min(hours, kMaxHours);
  intel::Overview o;
  o.Hours = hours;
  // 72 hours still gives hourly buckets, at most 73 of them; from 73 hours on the buckets are
  // days.
  o.Step = hours <= 72 ? 3600 : 86400;
  Node node = ORV_TRY(first());
  bool repl = ORV_TRY(replicated(ctx, node));
  ORV_CHECK(ensureTables(ctx, *node.Client, DB, repl));
  const ch::Client& c = *node.Client;
  const std::string t = table(DB), cond = sightingsCondition(indexes);
  // Shared by the queries for the current period. The previous period has its own time bounds and
  // takes only cond.
  const std::string w = fmt::format("`time` > now() - INTERVAL {} HOUR AND {}", hours, cond);

  auto series = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT toUnixTimestamp(toStartOfInterval(`time`, INTERVAL {} SECOND)) AS b, `type`, "
                  "sum(`count`) FROM {} WHERE {} GROUP BY b, `type` ORDER BY b",
                  o.Step, t, w)));
  int64_t last_bucket = -1;
  for (const auto& row : series.rows) {
    if (row.size() < 3) continue;
    const int64_t b = toInt(row[0]), n = toInt(row[2]);
    const std::string type = str(row[1]);
    // There is one row per bucket and type, and ORDER BY b keeps the rows of a bucket together, so
    // comparing with the last bucket is enough to merge them. Buckets without matches do not
    // appear in the series.
    if (o.Series.empty() || b != last_bucket) {
      o.Series.push_back(Point{.Time = fromUnix(b)});
      last_bucket = b;
    }
    Point& p = o.Series.back();
    p.Count += n;
    p.ByType[type] += n;
    o.ByType[type] += n;
    o.Matches += n;
  }

  auto totals = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT uniqExact(`indicator`), uniqExactIf(`entity`, `entity` != ''), "
                  "toUnixTimestamp(max(`last`)) FROM {} WHERE {}",
                  t, w)));
  if (totals.rows.size() == 1 && totals.rows[0].size() >= 3) {
    o.Indicators = toInt(totals.rows[0][0]);
    o.Entities = toInt(totals.rows[0][1]);
    // An aggregate without GROUP BY returns a row even when nothing matched, so LastMatch is left
    // unset unless the series counted something.
    if (o.Matches > 0)
      if (int64_t at = toInt(totals.rows[0][2]); at > 0) o.LastMatch = fromUnix(at);
  }

  // The equally long window just before the current one: for 24 hours, from 48 to 24 hours ago.
  // The upper bound is inclusive because the current window's lower bound is exclusive.
  auto prev = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT sum(`count`) FROM {} WHERE `time` > now() - INTERVAL {} HOUR AND `time` <= now() - "
                  "INTERVAL {} HOUR AND {}",
                  t, 2 * hours, hours, cond)));
  if (prev.rows.size() == 1 && !prev.rows[0].empty()) o.Previous = toInt(prev.rows[0][0]);

  // The feeds are those of the latest sighting, while the confidence is the highest in the window.
  // Ordering by indicator after the count keeps ties in a fixed order.
  auto top = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT `indicator`, any(`type`), argMax(`feeds`, `last`), max(`confidence`), sum(`count`) AS c, "
                  "uniqExactIf(`entity`, `entity` != ''), toUnixTimestamp(max(`last`)) FROM {} WHERE {} GROUP BY "
                  "`indicator` ORDER BY c DESC, `indicator` LIMIT {}",
                  t, w, kTopN)));
  for (const auto& row : top.rows) {
    if (row.size() < 7) continue;
    o.Top.push_back(TopIndicator{.Indicator = str(row[0]),
                                 .Type = str(row[1]),
                                 .Feeds = splitFeeds(str(row[2])),
                                 .Confidence = toInt(row[3]),
                                 .Matches = toInt(row[4]),
                                 .Entities = toInt(row[5]),
                                 .Last = fromUnix(toInt(row[6]))});
  }

  // Sightings without an entity are left out here, though they still count in Matches.
  auto ents = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT `entity`, sum(`count`) AS c, uniqExact(`indicator`), toUnixTimestamp(max(`last`)), "
                  "argMax(`item`, `last`) FROM {} WHERE {} AND `entity` != '' GROUP BY `entity` ORDER BY c DESC, "
                  "`entity` LIMIT {}",
                  t, w, kTopN)));
  for (const auto& row : ents.rows) {
    if (row.size() < 5) continue;
    o.TopEntity.push_back(intel::TopEntity{.Entity = str(row[0]),
                                           .Matches = toInt(row[1]),
                                           .Indicators = toInt(row[2]),
                                           .Last = fromUnix(toInt(row[3])),
                                           .Item = toInt(row[4])});
  }

  // A sighting with feeds "a,b" and count 3 adds 3 to both a and b, so the feed counts may add up
  // to more than Matches. Sightings without a feed add to none.
  auto feeds = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT f, sum(`count`) FROM {} ARRAY JOIN splitByChar(',', `feeds`) AS f WHERE {} AND f != '' "
                  "GROUP BY f",
                  t, w)));
  for (const auto& row : feeds.rows)
    if (row.size() >= 2) o.ByFeed[str(row[0])] = toInt(row[1]);
  return o;
}

// Gives each feed a list of days numbers, oldest first and today last. Feeds without a match in
// the window have no entry, and days of 0 or less gives an empty map.
base::Result<std::map<std::string, std::vector<int64_t>>> Manager::FeedMatches(
    const base::Context& ctx, int64_t days, const std::optional<std::vector<std::string>>& indexes) {
  std::map<std::string, std::vector<int64_t>> out;
  Node node = ORV_TRY(first());
  if (days <= 0) return out;
  days = std::min(days, kMaxDays);
  // The result is kept whole rather than unwrapped by ORV_TRY, as the kind of error decides the
  // answer below.
  auto r = query(
      ctx, *node.Client,
      fmt::format("SELECT f, dateDiff('day', toDate(`time`), today()) AS d, sum(`count`) FROM {} ARRAY JOIN "
                  "splitByChar(',', `feeds`) AS f WHERE `time` > now() - INTERVAL {} DAY AND {} AND f != '' "
                  "GROUP BY f, d",
                  table(DB), days, sightingsCondition(indexes)));
  // The feeds list reads no table into being: before the first build or
  // match there is none, which is no sightings (UNKNOWN_TABLE).
  if (!r) {
    if (ch::IsUnknownTable(r.error())) return out;
    return std::unexpected(std::move(r).error());
  }
  for (const auto& row : r->rows) {
    if (row.size() < 3) continue;
    const int64_t d = toInt(row[1]);
    // The window reaches back whole 24-hour spans, but d counts calendar days. At noon, 14 days
    // back lands in the middle of the day with d = 14, which has no slot in the list.
    if (d < 0 || d >= days) continue;
    auto& list = out[str(row[0])];
    // Filled with zeros at the feed's first row, so days without matches read as 0.
    if (list.empty()) list.assign(static_cast<size_t>(days), 0);
    // With 14 days, today (d = 0) is slot 13 and three days ago is slot 10.
    list[static_cast<size_t>(days - 1 - d)] += toInt(row[2]);
  }
  return out;
}

// Answers for one exact indicator text, with each part of the result from its own query under the
// same condition. An indicator never matched gives zeros and empty lists, not an error.
base::Result<intel::Seen> Manager::SeenOf(const base::Context& ctx, std::string_view value,
                                          const std::optional<std::vector<std::string>>& indexes) {
  intel::Seen s;
  Node node = ORV_TRY(first());
  bool repl = ORV_TRY(replicated(ctx, node));
  ORV_CHECK(ensureTables(ctx, *node.Client, DB, repl));
  const ch::Client& c = *node.Client;
  const std::string t = table(DB);
  // lit turns the value into an SQL literal, so quotes and backslashes in an indicator stay part
  // of the text compared.
  const std::string cond = fmt::format("`indicator` = {} AND `time` > now() - INTERVAL {} DAY AND {}", lit(value),
                                       kSeenDays, sightingsCondition(indexes));

  // No filter on the entity here, unlike in MatchOverview: sightings without one form a group with
  // an empty name. Indicators stays 0 in these entries, as only one indicator is read.
  auto ents = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT `entity`, sum(`count`) AS c, toUnixTimestamp(max(`last`)), argMax(`item`, `last`) FROM {} "
                  "WHERE {} GROUP BY `entity` ORDER BY c DESC LIMIT {}",
                  t, cond, kSeenTop)));
  for (const auto& row : ents.rows) {
    if (row.size() < 4) continue;
    s.Entities.push_back(TopEntity{
        .Entity = str(row[0]), .Matches = toInt(row[1]), .Last = fromUnix(toInt(row[2])), .Item = toInt(row[3])});
  }
  // Every match of the indicator, not only those of the entities listed.
  auto total = ORV_TRY(query(ctx, c, fmt::format("SELECT sum(`count`) FROM {} WHERE {}", t, cond)));
  if (total.rows.size() == 1 && !total.rows[0].empty()) s.Total = toInt(total.rows[0][0]);

  // The same query runs for two columns, each filling the map its pointer names. The column names
  // are fixed here and never come from the caller.
  for (auto [col, into] : {std::pair{"index", &s.ByIndex}, std::pair{"field", &s.ByField}}) {
    auto r = ORV_TRY(query(
        ctx, c, fmt::format("SELECT {0}, sum(`count`) FROM {1} WHERE {2} GROUP BY {0}", q(col), t, cond)));
    for (const auto& row : r.rows)
      if (row.size() >= 2) (*into)[str(row[0])] = toInt(row[1]);
  }

  // Days without a match are absent, not zero.
  auto days = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT toUnixTimestamp(toStartOfDay(`time`)) AS d, sum(`count`) FROM {} WHERE {} GROUP BY d "
                  "ORDER BY d",
                  t, cond)));
  for (const auto& row : days.rows)
    if (row.size() >= 2) s.Days.push_back(Point{.Time = fromUnix(toInt(row[0])), .Count = toInt(row[1])});

  // Columns are read by position below, so the order here and the row indexes must change
  // together. Type, feeds and confidence are not selected and keep their defaults in Latest.
  auto latest = ORV_TRY(query(
      ctx, c,
      fmt::format("SELECT toUnixTimestamp64Milli(`time`), `field`, `entity`, `index`, `sourcetype`, `host`, `count`, "
                  "toUnixTimestamp64Milli(`first`), toUnixTimestamp64Milli(`last`), `item`, `rule` FROM {} WHERE {} "
                  "ORDER BY `time` DESC LIMIT {}",
                  t, cond, kSeenTop)));
  for (const auto& row : latest.rows) {
    if (row.size() < 11) continue;
    Sighting x;
    x.Time = fromMillis(toInt(row[0]));
    x.Indicator = std::string(value);
    x.Field = str(row[1]);
    x.Entity = str(row[2]);
    x.Index = str(row[3]);
    x.Sourcetype = str(row[4]);
    x.Host = str(row[5]);
    x.Count = toInt(row[6]);
    x.First = fromMillis(toInt(row[7]));
    x.Last = fromMillis(toInt(row[8]));
    x.Item = toInt(row[9]);
    x.Rule = str(row[10]);
    s.Latest.push_back(std::move(x));
  }
  return s;
}

}  // namespace orvanel::intel
