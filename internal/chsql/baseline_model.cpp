// Stored baseline models: the current data of a search against the band or
// the values an Unusual activity alert's build stored.
#include <fmt/format.h>

#include "internal/chsql/baseline_internal.h"

namespace orvanel::chsql {

namespace {

// The buckets are written into the query as an array literal and multiplied by the stored
// entities, so this bounds both the text and the rows.
constexpr int64_t kMaxModelBuckets = 1000;

// An empty IN list is not valid SQL, so no keys gives the constant 0, which reads as false.
std::string InOrZero(const std::string& x, const std::vector<std::string>& keys) {
  if (keys.empty()) return "0";
  return x + " IN (" + litList(keys) + ")";
}

}  // namespace

// Each tuple holds the bucket's start in milliseconds, its week key, its day key and its partial
// flag; baselineBandModel reads them by position. An hourly bucket on Wednesday at 13:00 gets the
// keys 61 and 13, as seasonKeys would give.
base::Result<std::vector<std::string>> modelBuckets(absl::Time earliest, absl::Time latest,
                                                    base::Duration d, absl::TimeZone z) {
  const bool days = d >= std::chrono::hours(24);
  const absl::Duration step = absl::FromChrono(d);
  absl::Time start;
  if (days) {
    const absl::CivilDay day = absl::ToCivilDay(earliest, z);
    start = absl::FromCivil(day, z);
  } else {
    // Floor rounds towards the past also before 1970, where plain truncation would choose a later
    // bucket.
    start = absl::UnixEpoch() + absl::Floor(earliest - absl::UnixEpoch(), step);
  }
  std::vector<std::string> out;
  while (start < latest) {
    // The test runs before a bucket is added, so exactly 1,000 pass and the next one fails.
    if (static_cast<int64_t>(out.size()) == kMaxModelBuckets) {
      return base::Fail("baseline model= compares at most 1,000 buckets; narrow the time range");
    }
    // Days advance on the calendar, not by 24 hours, so they keep starting at midnight in a zone
    // where a clock change makes a day 23 or 25 hours long.
    const absl::Time next =
        days ? absl::FromCivil(absl::ToCivilDay(start, z) + 1, z) : start + step;
    const absl::CivilSecond c = absl::ToCivilSecond(start, z);
    const int weekday = static_cast<int>(absl::GetWeekday(c));  // Monday is 0
    const int64_t week_key = days ? weekday : 24 * weekday + c.hour();
    const int64_t day_key = days ? 0 : c.hour();
    const int partial = start < earliest || next > latest ? 1 : 0;
    out.push_back(fmt::format("({}, toUInt16({}), toUInt16({}), {})", absl::ToUnixMillis(start), week_key,
                              day_key, partial));
    start = next;
  }
  return out;
}

// Starts from the stored thresholds and lays the search's own options over them. An empty string
// or a zero means the search did not set the option, so a stored threshold of 3 stays unless the
// search gives, say, 5. Settings() runs after the overlay so that it sees the final values.
base::Status Builder::baselineModel(const spl::BaselineCmd& c) {
  if (!opts_.Baselines) {
    return base::Fail(
        "baseline model= reads an Unusual activity alert's baseline, which this engine does not keep");
  }
  BaselineDef m = ORV_TRY(opts_.Baselines(c.Model));
  // The model fixes everything but the thresholds, recent and only; its
  // entity cap stays.
  spl::BaselineCmd t = m.Thresholds;
  if (!c.Sensitivity.empty()) t.Sensitivity = c.Sensitivity;
  if (c.Threshold > 0) t.Threshold = c.Threshold;
  if (c.Factor > 0) t.Factor = c.Factor;
  if (!c.Direction.empty()) t.Direction = c.Direction;
  // Zero is a meaningful minimum volume, so a flag tells whether it was given; a search can thus
  // switch off a stored minimum.
  if (c.HasVolume) {
    t.MinVolume = c.MinVolume;
    t.HasVolume = true;
  }
  if (!c.Warmup.empty()) t.Warmup = c.Warmup;
  if (c.Entities > 0) t.Entities = c.Entities;
  if (!c.Recent.empty()) t.Recent = c.Recent;
  t.Only = c.Only;
  const spl::BaselineThresholds th = t.Settings();
  if (m.Mode.empty() || m.Mode == "band") return baselineBandModel(m, th);
  // With a gap between the build and the range, values that first appeared in the gap would be in
  // neither and could be reported as new. The band path returns before this test.
  if (m.BuildEnd < earliest_) {
    return base::Failf(
        "baseline model={}: its baseline was built up to {}, before this search's range starts; it is "
        "built again on its schedule, or with Build now on the Unusual activity page",
        c.Model, absl::FormatTime("%Y-%m-%d%ET%H:%M:%SZ", m.BuildEnd, absl::UTCTimeZone()));
  }
  // Mode, field and keys come from the stored definition, not from the search, because the stored
  // values fit only those.
  spl::BaselineCmd p;
  p.Mode = m.Mode;
  p.Field = m.Field;
  p.By = m.By;
  p.Only = c.Only;
  return baselinePairs(p, th, &m);
}

// Crosses the stored entities with the range's buckets and joins the current values to that grid.
// An entity that has gone silent therefore still has rows and can show a drop, while an entity the
// model does not hold gets no row.
base::Status Builder::baselineBandModel(const BaselineDef& m, const spl::BaselineThresholds& th) {
  const std::string canon(spl::BaselineMetric(m.Agg.Func));
  const std::string name = m.Agg.DefaultName();
  spl::Span span = ORV_TRY(baselineSpan(m.Span));
  std::vector<std::string> buckets =
      ORV_TRY(modelBuckets(earliest_, latest_, span.Dur, absl::UTCTimeZone()));
  if (buckets.empty()) return base::Fail("baseline model=: the time range holds no bucket");
  ORV_CHECK(checkThresholds(th));
  const Ref t = ref("_time");
  dropHidden();
  BaselineKeys k = baselineKeys(m.By);
  const std::string metric = ORV_TRY(baselineMetric(m.Agg, canon));

  // Layer 1: the current buckets, cut in UTC as the build cut them.
  std::vector<std::string> keys = k.items;
  keys.push_back("toDateTime64(toStartOfInterval(" + t.sql + ", " + interval(span) +
                 ", 'UTC'), 3, 'UTC') AS `_time`");
  std::vector<std::string> group = k.names;
  group.emplace_back("`_time`");
  std::string sql = aggregate(keys, group, fmt::format("WHERE {}", fmt::join(k.conds, " AND ")),
                              {metric + " AS `__v`"}, {});
  chsql::Schema s;
  for (const auto& n : m.By) s.set(n, Kind::kString);
  s.set("_time", Kind::kTime);
  commit(std::move(sql), s);
  begin();

  // The stored entities times the range's buckets, joined to the current
  // values.
  const std::string TBL = q(opts_.Database) + "." + q(m.Model);
  // A grid row without current data counts as 0 for a counting metric but stays NULL for avg,
  // where it then gets no score.
  const std::string VX = canon == "avg" ? "toFloat64(c.`__v`)" : "toFloat64(coalesce(c.`__v`, 0))";
  // The key is compared as text with the stored `entity`, so the fields must come in the order the
  // model lists them.
  const std::string EK = BaselineEntityKey(baselineCols(k.names));
  // Both sides of the join carry the bucket as integer milliseconds, so equality does not depend
  // on the type or zone of a time column.
  const std::string CUR = "SELECT " + EK + " AS `__ek`, toUnixTimestamp64Milli(" + column("_time") +
                          ") AS `__tm`, " + column("__v") + " AS `__v`\nFROM (\n" + indent(sql_) + "\n) AS " + in_;
  const std::string SUPP = InOrZero("m.`entity`", m.Suppressed);
  const std::string RESET = InOrZero("m.`entity`", m.Reset);
  // b.1 to b.4 follow the tuple order of modelBuckets. The WHERE picks the stored row by the
  // entity's season: for Wednesday 13:00 a week entity reads key 61, a day entity key 13 and any
  // other key 0.
  const std::string GRID =
      "SELECT m.`entity` AS `__ek`, toInt64(b.1) AS `__tm`, toBool(b.4) AS `__partial`, m.`expected` AS "
      "`__med`, m.`mad` AS `__mad`, m.`samples` AS `__n`, m.`first_seen` AS `__first`,\n    " +
      SUPP + " AS `__supp`, " + RESET + " AS `__reset`\nFROM " + TBL + " AS m\nARRAY JOIN [" +
      fmt::format("{}", fmt::join(buckets, ", ")) + "] AS b\n" +
      fmt::format("WHERE m.`rule` = {} AND m.`build` = {} AND m.`key` = multiIf(m.`season` = 'week', b.2, "
                  "m.`season` = 'day', b.3, toUInt16(0))",
                  lit(m.Rule), m.Build);
  std::vector<std::string> split;
  for (size_t j = 0; j < k.names.size(); j++) {
    // ClickHouse arrays count from 1, hence j + 1.
    split.push_back(fmt::format("splitByChar(char(31), g.`__ek`)[{}] AS {}", j + 1, k.names[j]));
  }
  sql = "SELECT " + fmt::format("{}", fmt::join(split, ", ")) +
        ", fromUnixTimestamp64Milli(g.`__tm`, 'UTC') AS `_time`, " + VX +
        " AS `__v`, g.`__partial` AS `__partial`, g.`__med` AS `__med`, g.`__mad` AS `__mad`, g.`__n` AS "
        "`__n`, g.`__first` AS `__first`, g.`__supp` AS `__supp`, g.`__reset` AS `__reset`\nFROM (\n" +
        indent(GRID) + "\n) AS g\nLEFT JOIN (\n" + indent(CUR) +
        "\n) AS c ON g.`__ek` = c.`__ek` AND g.`__tm` = c.`__tm`";
  commit(std::move(sql), s);
  begin();
  return baselineScore(k.names, name, canon, true, th);
}

// Expects one row per entity and value from the current layer and joins what the build stored:
// whether the pair is known, when the entity was first seen and, for rare, how many entities had
// the value.
base::Status Builder::baselinePairsModel(const std::vector<std::string>& names, const std::string& qfield,
                                         const std::string& field, const BaselineDef& m,
                                         const std::string& mode, const spl::BaselineThresholds& th,
                                         absl::Time start) {
  const std::string VT = q(opts_.Database) + "." + q(m.Values);
  // Each stored subquery carries this condition, so rows of other rules or builds do not mix in.
  const std::string RB = fmt::format("`rule` = {} AND `build` = {}", lit(m.Rule), m.Build);
  const std::string EK = BaselineEntityKey(baselineCols(names));
  const std::string KEYED = "SELECT *, " + EK + " AS `__ek`\nFROM (\n" + indent(sql_) + "\n) AS " + in_;
  const std::string SUPP = InOrZero("c.`__ek`", m.Suppressed);
  const std::string RESET = InOrZero("c.`__ek`", m.Reset);
  std::string SEL = "c.*, s.`__known` AS `__known`, e.`__efirst` AS `__efirst`, " + SUPP + " AS `__supp`, " +
                    RESET + " AS `__reset`";
  // An unmatched row gets the column type's default, not NULL: `__known` becomes 0 and `__efirst`
  // the epoch. The tests for both further down rely on this.
  std::string JOINS = "LEFT JOIN (\n    SELECT `entity` AS `__ek`, `value` AS `__val`, toUInt8(1) AS `__known` FROM " +
                      VT + " WHERE " + RB + "\n) AS s ON c.`__ek` = s.`__ek` AND c." + qfield +
                      " = s.`__val`\nLEFT JOIN (\n    SELECT `entity` AS `__ek`, min(`first_seen`) AS `__efirst` FROM " +
                      VT + " WHERE " + RB + " GROUP BY `entity`\n) AS e ON c.`__ek` = e.`__ek`";
  if (mode == "rare") {
    SEL += ", v.`__stored` AS `__stored`";
    JOINS += "\nLEFT JOIN (\n    SELECT `value` AS `__val`, uniqExact(`entity`) AS `__stored` FROM " + VT +
             " WHERE " + RB + " GROUP BY `value`\n) AS v ON c." + qfield + " = v.`__val`";
  }
  const chsql::Schema s = *schema_;
  commit("SELECT " + SEL + "\nFROM (\n" + indent(KEYED) + "\n) AS c\n" + JOINS, s);
  begin();

  const std::string WS = std::to_string(secs(th.Warmup));
  PairsMode pm;
  std::string state;
  if (mode == "new") {
    const std::string LABEL = entityLabel(names);
    const std::string VAL = column(field);
    const std::string NOEF = column("__efirst") + " = toDateTime64(0, 3, 'UTC')";
    // An entity with no stored rows, or a value that appeared within the warm-up after the entity
    // itself, counts as warming up. Otherwise each first value of a new entity would be reported.
    state = "multiIf(" + column("__supp") + ", 'suppressed', " + column("__reset") + " OR " + NOEF + " OR " +
            column("__first") + " < " + column("__efirst") + " + toIntervalSecond(" + WS +
            "), 'warming up', 'ready')";
    pm.unusual = "toUInt8(" + state + " = 'ready' AND " + column("__known") + " = 0 AND " + column("__first") +
                 " >= " + ts(start) + ")";
    const std::string since = lit(sinceText(m.HistoryStart));
    pm.reason = "if(" + pm.unusual + ", format('first {} {} for {} since {}', " + lit(field) + ", toString(" +
                VAL + "), " + LABEL + ", " + since + "), '')";
    pm.extra = column("__efirst") + " AS `entity_first_seen`";
    pm.extraName = "entity_first_seen";
    pm.extraKind = Kind::kTime;
  } else {
    // Adds the current entities the build did not know to the stored count. With 2 stored, one
    // known and one unknown row for a value give 2 + 1 = 3. A repeated row for the same entity and
    // value would be counted twice.
    std::string sql = wrap("*, " + column("__stored") + " + countIf(" + column("__known") +
                               " = 0) OVER (PARTITION BY " + column(field) + ") AS `__vents`",
                           {});
    commit(std::move(sql), s);
    begin();
    const std::string LABEL = entityLabel(names);
    const std::string VAL = column(field);
    // Here the warm-up depends on how much history the model covers, not on the entity, so it is
    // settled once for the whole result: 5 days of history under a 7-day warm-up leaves no row
    // ready.
    const bool warm = m.BuildEnd - m.HistoryStart < absl::FromChrono(th.Warmup);
    state = "multiIf(" + column("__supp") + ", 'suppressed', " + (warm ? "1" : "0") +
            ", 'warming up', 'ready')";
    // The limit is exclusive: with 3, a value seen by 2 entities is rare and one seen by 3 is not.
    // The value must also have been seen at or after start.
    pm.unusual = fmt::format("toUInt8({} = 'ready' AND {} < {} AND {} >= {})", state, column("__vents"),
                             th.Entities, column("__last"), ts(start));
    pm.reason = "if(" + pm.unusual + ", format('{} {} seen by {} entities, {} among them', " + lit(field) +
                ", toString(" + VAL + "), toString(" + column("__vents") + "), " + LABEL + "), '')";
    pm.extra = column("__vents") + " AS `entities`";
    pm.extraName = "entities";
    pm.extraKind = Kind::kNumber;
  }
  pairsOutput(names, field, th.Only, state, pm);
  return base::kOk;
}

}  // namespace orvanel::chsql
