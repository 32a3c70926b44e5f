// Unusual activity per entity: the entity and season keys, the bucket span,
// and the live band that compares each bucket with the entity's own history
// in the same query.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "internal/chsql/baseline_internal.h"

namespace orvanel::chsql {

// Joins the parts with the unit separator. baselineBandModel splits the key on the same character
// and takes the parts by position, so the separator and the order of exprs must stay in step with
// it.
std::string BaselineEntityKey(const std::vector<std::string>& exprs) {
  std::vector<std::string> parts;
  parts.reserve(exprs.size());
  for (const auto& e : exprs) parts.push_back("toString(" + e + ")");
  return fmt::format("arrayStringConcat([{}], char(31))", fmt::join(parts, ", "));
}

// Labels and schemas hold bare names while SQL holds quoted ones, and this leads from the second
// to the first. A backslash is dropped only before a backtick or another backslash; before other
// characters it stays. A lone backtick is too short to be a quoted name and comes back as it is.
std::string unq(std::string_view s) {
  if (s.size() < 2 || s.front() != '`' || s.back() != '`') return std::string(s);
  std::string out;
  s = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '`' || s[i + 1] == '\\')) i++;
    out += s[i];
  }
  return out;
}

// Monday counts as 0, so an hourly week key runs from 0 to 167: Wednesday 13:00 gives 2 * 24 + 13
// = 61, with day key 13. Buckets shorter than an hour share the key of their hour. Day buckets
// have the weekday as week key and a constant day key. modelBuckets works out the same keys in
// C++, so the two must change together.
std::pair<std::string, std::string> seasonKeys(const std::string& t, std::string_view zone,
                                               base::Duration d) {
  const std::string z = lit(zone);
  if (d >= std::chrono::hours(24)) {
    return {"toUInt16(toDayOfWeek(" + t + ", 0, " + z + ") - 1)", "toUInt16(0)"};
  }
  return {"toUInt16((toDayOfWeek(" + t + ", 0, " + z + ") - 1) * 24 + toHour(" + t + ", " + z + "))",
          "toUInt16(toHour(" + t + ", " + z + "))"};
}

// Fifteen minutes give 15 MINUTE, two hours 2 HOUR and a day 1 DAY. Dur keeps the duration for the
// frame arithmetic, while N and Unit go into the SQL interval.
base::Result<spl::Span> baselineSpan(std::string_view text) {
  base::Duration d = ORV_TRY(spl::BucketSpan(text));
  spl::Span s;
  s.Dur = d;
  if (d >= std::chrono::hours(24)) {
    s.N = 1;
    s.Unit = "DAY";
  } else if (d < std::chrono::hours(1)) {
    s.N = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    s.Unit = "MINUTE";
  } else {
    s.N = std::chrono::duration_cast<std::chrono::hours>(d).count();
    s.Unit = "HOUR";
  }
  return s;
}

std::string interval(const spl::Span& s) { return fmt::format("INTERVAL {} {}", s.N, s.Unit); }

int64_t secs(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The second item refers to the `__med` alias of the first, so both must stand in the same SELECT.
// For [2, 4, 9] the median is 4, the deviations are 2, 0 and 5, and their median is 2. An empty
// array has no median, which is why baselineScore tests `__n` before it uses either.
std::string medMAD(const std::string& x) {
  return "arrayReduce('quantileExactInclusive(0.5)', " + x + ") AS `__med`, " +
         "arrayReduce('quantileExactInclusive(0.5)', arrayMap(x -> abs(x - `__med`), " + x +
         ")) AS `__mad`";
}

// Min volume and factor are checked only where baselineScore would use them. NaN compares false
// with everything, so without the isfinite tests a NaN would pass as a setting that is switched
// off.
base::Status checkThresholds(const spl::BaselineThresholds& t) {
  if (auto k = num(t.Threshold); !k) return base::Wrap(k.error(), "baseline threshold");
  if (t.MinVolume > 0 || !std::isfinite(t.MinVolume)) {
    if (auto v = num(t.MinVolume); !v) return base::Wrap(v.error(), "baseline min_volume");
  }
  if (t.Factor > 1 || !std::isfinite(t.Factor)) {
    if (auto f = num(t.Factor); !f) return base::Wrap(f.error(), "baseline factor");
  }
  return base::kOk;
}

// The names must already be quoted. The result is tied to the alias in in_, so baselineBand builds
// it again after begin() instead of carrying it from layer to layer.
std::vector<std::string> Builder::baselineCols(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(in_ + "." + n);
  return out;
}

std::vector<std::string> Builder::baselineColsAs(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(in_ + "." + n + " AS " + n);
  return out;
}

// The _time test comes first because the stored and the live paths both need buckets. A model
// takes precedence over the mode written in the search, since its stored definition brings its
// own. An empty mode means band, and the null pointer tells baselinePairs that there is no stored
// model.
base::Status Builder::baseline(const spl::BaselineCmd& c) {
  Ref t = ref("_time");
  if (!t.present || t.kind != Kind::kTime) {
    return base::Fail("baseline needs the _time field: put it before stats, table and the like");
  }
  if (!c.Model.empty()) return baselineModel(c);
  spl::BaselineThresholds th = c.Settings();
  if (c.Mode.empty() || c.Mode == "band") return baselineBand(c, th, location().name());
  return baselinePairs(c, th, nullptr);
}

// Names, conditions and items stay parallel to by. Rows without a value for a key are dropped. A
// field that is absent gets the condition 0, which drops all rows, but still a typed NULL item, so
// the query keeps the column that later layers name.
Builder::BaselineKeys Builder::baselineKeys(const std::vector<std::string>& by) const {
  BaselineKeys k;
  for (const auto& name : by) {
    Ref r = ref(name);
    const std::string n = q(name);
    k.names.push_back(n);
    if (r.present) {
      k.conds.push_back(r.sql + " IS NOT NULL");
      k.items.push_back(strOf(r.sql, r.kind) + " AS " + n);
    } else {
      k.conds.emplace_back("0");
      k.items.push_back(std::string(kTextNull) + " AS " + n);
    }
  }
  return k;
}

// One key prints as its bare value, such as web1; several print as pairs, such as host=web1
// app=api.
std::string Builder::entityLabel(const std::vector<std::string>& names) const {
  if (names.size() == 1) return "toString(" + in_ + "." + names[0] + ")";
  std::vector<std::string> parts;
  for (const auto& n : names) {
    parts.push_back("concat(" + lit(unq(n) + "=") + ", toString(" + in_ + "." + n + "))");
  }
  return fmt::format("arrayStringConcat([{}], ' ')", fmt::join(parts, ", "));
}

// The other metrics pass through uncast because layer 2 turns their NULLs into 0: no events is a
// real count of zero, while no average is missing data.
base::Result<std::string> Builder::baselineMetric(const spl::Agg& a, std::string_view canon) {
  auto m = aggOver(canon, a.Field, a.Expr, "", "");
  if (!m) return base::Wrap(m.error(), "baseline");
  // An avg over a value that is never NULL is a plain Float64, and the fill
  // would write 0 into every empty bucket: keep empty buckets empty. Over a
  // field that is not there it has no type at all, and the history arrays of
  // that type are refused: name the type.
  if (canon == "avg") return "CAST(" + m->sql + " AS Nullable(Float64))";
  return m->sql;
}

// Stacks one subquery per layer: wrap() builds it, commit() stores it and begin() opens the next.
// Text made with column() belongs to the layer it was made in, so it has to be made anew after
// begin(). Helper columns start with two underscores and are left out of the schema s.
base::Status Builder::baselineBand(const spl::BaselineCmd& c, const spl::BaselineThresholds& th,
                                   const std::string& zone) {
  const std::string canon(spl::BaselineMetric(c.Agg.Func));
  const bool counting = canon != "avg";
  const int64_t weeks = c.Weeks > 0 ? c.Weeks : 4;
  const std::string season = c.Season.empty() ? "auto" : c.Season;
  // Its buckets are filled and stepped as timechart's are.
  if (!calendarHolds(earliest_) || !calendarHolds(latest_ - absl::Milliseconds(1))) {
    return base::Fail(base::Error(ErrNotPushable, "a baseline's range past 1900 to 2299 runs in the engine"));
  }
  const std::string L = ts(latest_), F = ts(earliest_);
  spl::Span span = ORV_TRY(baselineSpan(c.Span));
  const std::string I = interval(span);
  // A bad number fails here, before any layer has been committed.
  ORV_CHECK(checkThresholds(th));
  dropHidden();
  const std::string metric = ORV_TRY(baselineMetric(c.Agg, canon));

  // Layer 1: the metric per entity and bucket, empty buckets filled.
  const Ref t = ref("_time");
  BaselineKeys k = baselineKeys(c.By);
  std::vector<std::string> keys = k.items;
  keys.push_back(bucket(t.sql, span) + " AS `_time`");
  std::vector<std::string> group = k.names;
  group.emplace_back("`_time`");
  const std::string g = fmt::format("{}", fmt::join(group, ", "));
  // Only `_time`, the last sort key, is filled, so the entity keys must come before it. There is
  // no FROM: filling starts at an entity's first bucket, and the time before it was first seen
  // does not count as zeros. The TO bound is exclusive, so no bucket starts at the end of the
  // range.
  std::string sql = aggregate(keys, group, fmt::format("WHERE {}", fmt::join(k.conds, " AND ")),
                              {metric + " AS `__v`"},
                              {"ORDER BY " + g + " WITH FILL TO " + L + " STEP " + I});
  chsql::Schema s;
  for (const auto& n : c.By) s.set(n, Kind::kString);
  s.set("_time", Kind::kTime);
  commit(std::move(sql), s);
  begin();

  // Layer 2: bucket attributes and the entity's totals.
  const std::string E = fmt::format("{}", fmt::join(baselineCols(k.names), ", "));
  const std::string A_v = column("__v"), A_t = column("_time");
  const std::string V = counting ? "toFloat64(coalesce(" + A_v + ", 0))" : "toFloat64(" + A_v + ")";
  // Entities are ranked by this total. Summing averages would rank by level instead of activity,
  // so avg counts the buckets that hold a value.
  const std::string TOT = counting ? "sum(" + V + ")" : "count(" + A_v + ")";
  auto [kw, kd] = seasonKeys(A_t, zone, span.Dur);
  std::vector<std::string> items = baselineColsAs(k.names);
  items.push_back(A_t + " AS `_time`");
  items.push_back(V + " AS `__v`");
  items.push_back(kw + " AS `__kw`");
  items.push_back(kd + " AS `__kd`");
  // A bucket cut off by either end of the range is partial. For hourly buckets over 10:07 to
  // 12:00, the 10:00 bucket starts too early and is partial; the 11:00 bucket ends exactly at
  // 12:00 and is whole.
  items.push_back("(" + A_t + " < " + F + " OR " + A_t + " + " + I + " > " + L + ") AS `__partial`");
  items.push_back("min(" + A_t + ") OVER (PARTITION BY " + E + ") AS `__first`");
  items.push_back(TOT + " OVER (PARTITION BY " + E + ") AS `__tot`");
  sql = wrap(fmt::format("{}", fmt::join(items, ", ")), {});
  commit(std::move(sql), s);
  begin();

  // Layer 3: rank by volume and the history each entity is compared with.
  std::string E3 = fmt::format("{}", fmt::join(baselineCols(k.names), ", "));
  std::string SEASON = lit(season);
  // 1814400 seconds are 21 days. The choice is made per entity: one seen for at least three weeks
  // is compared by hour of the week, a younger one by hour of the day.
  if (season == "auto") {
    SEASON = "if(dateDiff('second', " + column("__first") + ", " + L +
             ") >= 1814400, 'week', 'day')";
  }
  // All rows of an entity share its total and keys, so they share a rank, and the keys in the
  // ordering give entities with equal totals different ranks. A dense rank therefore counts
  // entities, not rows, and the cut in layer 4 keeps or drops an entity as a whole.
  sql = wrap("*, dense_rank() OVER (ORDER BY " + column("__tot") + " DESC, " + E3 + ") AS `__rank`, " +
                 SEASON + " AS `__season`",
             {});
  commit(std::move(sql), s);
  begin();
  // The summary branches off before the entity cut, so it starts from the rows of all entities.
  if (c.Summary) {
    baselineSummary(k.names, th);
    return base::kOk;
  }

  // Layer 4: the history arrays, for the largest entities only.
  const base::Duration D = span.Dur;
  // The frames below count rows, which works because layer 1 filled the gaps. Fifteen-minute
  // buckets give 4 rows an hour, so over 4 weeks the week key matches 16 rows and the day key 7 *
  // 4 * 4 = 112.
  const int64_t per_hour = D >= std::chrono::hours(1) ? 1 : std::chrono::hours(1) / D;
  int64_t week_frame, day_frame;
  if (D < std::chrono::hours(24)) {
    week_frame = per_hour * weeks;
    day_frame = 7 * per_hour * weeks;
  } else {
    week_frame = weeks;
    day_frame = 7 * weeks;
  }
  int64_t none_frame = base::Duration(std::chrono::hours(24 * 7 * weeks)) / D;
  // The caps bound the array each row carries: without a season, 4 weeks of fifteen-minute buckets
  // would be 2,688 rows and are cut to 2,000.
  week_frame = std::min<int64_t>(week_frame, 2000);
  day_frame = std::min<int64_t>(day_frame, 2000);
  none_frame = std::min<int64_t>(none_frame, 2000);
  const std::string E4 = fmt::format("{}", fmt::join(baselineCols(k.names), ", "));
  // groupArray skips NULL, so partial buckets and empty averages stay out of the history and do
  // not drag the median down.
  const std::string H = "if(" + column("__partial") + ", NULL, " + column("__v") + ")";
  auto hist = [&](std::string_view key, int64_t n) {
    std::string part = E4;
    if (!key.empty()) part += ", " + column(key);
    // The frame ends one row before the current one; otherwise a spike would raise its own
    // expected value.
    return fmt::format("groupArray({}) OVER (PARTITION BY {} ORDER BY {} ROWS BETWEEN {} PRECEDING AND 1 PRECEDING)",
                       H, part, column("_time"), n);
  };
  std::vector<std::string> arrays;
  std::string arr_except;
  if (season == "day") {
    arrays.push_back(hist("__kd", day_frame) + " AS `__hd`");
    arr_except = "`__hd`";
  } else if (season == "week") {
    arrays.push_back(hist("__kw", week_frame) + " AS `__hw`");
    arr_except = "`__hw`";
  } else if (season == "none") {
    arrays.push_back(hist("", none_frame) + " AS `__hn`");
    arr_except = "`__hn`";
  } else {
    arrays.push_back(hist("__kw", week_frame) + " AS `__hw`");
    arrays.push_back(hist("__kd", day_frame) + " AS `__hd`");
    arr_except = "`__hw`, `__hd`";
  }
  // WHERE runs before window functions, so the arrays are built just for the entities that pass
  // the cut. For auto both arrays are needed, as the season differs between entities.
  sql = wrap(fmt::format("*, {}", fmt::join(arrays, ", ")),
             {fmt::format("WHERE {} <= {}", column("__rank"), th.MaxEntities)});
  commit(std::move(sql), s);
  begin();

  // Layer 5: median and median absolute deviation of the history.
  std::string HS;
  if (season == "day") {
    HS = column("__hd");
  } else if (season == "week") {
    HS = column("__hw");
  } else if (season == "none") {
    HS = column("__hn");
  } else {
    // The week history is used once it holds three weeks of samples: with fifteen-minute buckets
    // 16 / 4 = 4 a week, so 12. Below that the fuller day history stands in. The max keeps the
    // minimum at 3 when the frame cap makes the division give 0.
    HS = fmt::format("if({} = 'week' AND length({}) >= {}, {}, {})", column("__season"),
                     column("__hw"), 3 * std::max<int64_t>(1, week_frame / weeks), column("__hw"),
                     column("__hd"));
  }
  sql = wrap("* EXCEPT (" + arr_except + "), " + HS + " AS `__h`, length(`__h`) AS `__n`, " +
                 medMAD("`__h`"),
             {});
  commit(std::move(sql), s);
  begin();
  return baselineScore(k.names, c.Agg.DefaultName(), canon, false, th);
}

// The live and the stored band both end here. The current layer must supply `_time`, `__v`,
// `__med`, `__mad`, `__n`, `__first` and `__partial`, and with suppression also `__supp` and
// `__reset`.
base::Status Builder::baselineScore(const std::vector<std::string>& names, const std::string& metric,
                                    const std::string& canon, bool suppression,
                                    const spl::BaselineThresholds& th) {
  const bool counting = canon != "avg";
  auto k = num(th.Threshold);
  if (!k) return base::Wrap(k.error(), "baseline threshold");
  const std::string K = *k;
  chsql::Schema s = *schema_;

  // Layer 6: spread, score and state.
  {
    auto a = [&](std::string_view x) { return column(x); };
    // A flat history has a deviation of 0, which would divide by zero or make tiny changes look
    // huge, so the spread gets a floor. A count with median 100 gets at least 10, and an average
    // of 50 at least 5.
    const std::string FLOOR = counting ? "sqrt(greatest(" + a("__med") + ", 1))"
                                       : "greatest(0.1 * abs(" + a("__med") + "), 0.000001)";
    // 1.4826 scales a median absolute deviation to a standard deviation for normal data. With
    // median 100 and deviation 4, 5.93 loses to the floor of 10, so a count of 150 scores 5.
    const std::string SIG = "greatest(1.4826 * " + a("__mad") + ", " + FLOOR + ")";
    const std::string SCORE = "if(" + a("__n") + " = 0 OR " + a("__v") + " IS NULL, NULL, (" + a("__v") +
                              " - " + a("__med") + ") / " + SIG + ")";
    std::string WARM = a("__n") + " < 3 OR " + a("_time") + " < " + a("__first") + " + toIntervalSecond(" +
                       std::to_string(secs(th.Warmup)) + ")";
    if (suppression) WARM = a("__reset") + " OR " + WARM;
    // multiIf takes the first condition that holds, so this order is the precedence: partial, then
    // suppressed, then warming up. The list is condition and result pairs followed by one default.
    std::vector<std::string> st{a("__partial"), "'partial'"};
    if (suppression) {
      st.push_back(a("__supp"));
      st.emplace_back("'suppressed'");
    }
    st.push_back(WARM);
    st.emplace_back("'warming up'");
    st.emplace_back("'ready'");
    const std::string STATE = fmt::format("multiIf({})", fmt::join(st, ", "));
    std::string sql = wrap("*, " + SIG + " AS `__sig`, " + SCORE + " AS `__score`, " + STATE + " AS `__state`", {});
    commit(std::move(sql), s);
    begin();
  }

  // Layer 7: the output.
  auto a = [&](std::string_view x) { return column(x); };
  std::vector<std::string> conds{a("__state") + " = 'ready'", a("__score") + " IS NOT NULL",
                                 "abs(" + a("__score") + ") >= " + K};
  if (th.Direction == "up") conds.push_back(a("__score") + " > 0");
  if (th.Direction == "down") conds.push_back(a("__score") + " < 0");
  if (th.MinVolume > 0) {
    auto mv = num(th.MinVolume);
    if (!mv) return base::Wrap(mv.error(), "baseline min_volume");
    const std::string MV = *mv;
    // A spike is measured by its value, a drop by what was expected. With a minimum of 20, a fall
    // from 100 to 2 still counts, while a rise from 1 to 15 does not.
    conds.push_back("if(" + a("__score") + " > 0, " + a("__v") + " >= " + MV + ", " + a("__med") +
                    " >= " + MV + ")");
  }
  if (th.Factor > 1) {
    auto fa = num(th.Factor);
    if (!fa) return base::Wrap(fa.error(), "baseline factor");
    const std::string FA = *fa;
    // With factor 2 and median 100, a spike needs at least 200 and a drop at most 50. Multiplying
    // on both sides avoids dividing by a value of 0.
    conds.push_back("if(" + a("__score") + " > 0, " + a("__v") + " >= " + FA + " * " + a("__med") + ", " +
                    a("__v") + " * " + FA + " <= " + a("__med") + ")");
  }
  if (th.Recent > base::Duration(0)) {
    conds.push_back(a("_time") + " >= " + ts(latest_ - absl::FromChrono(th.Recent)));
  }
  // A missing score makes the conditions NULL or false; coalesce turns that into a plain 0.
  const std::string UNUSUAL = fmt::format("toUInt8(coalesce({}, 0))", fmt::join(conds, " AND "));
  std::string LOW = a("__med") + " - " + K + " * " + a("__sig");
  // A count cannot be negative: median 4, threshold 3 and spread 2 would give -2, shown as 0.
  if (counting) LOW = "greatest(" + LOW + ", 0)";
  const std::string HIGH = a("__med") + " + " + K + " * " + a("__sig");
  auto R = [&](const std::string& x) { return "if(" + a("__n") + " > 0, round(" + x + ", 4), NULL)"; };
  const std::string REASON =
      "if(" + UNUSUAL + ", format('{} {} {} against an expected {} (usual {} to {})', " + entityLabel(names) +
      ", " + lit(metric) + ", toString(round(" + a("__v") + ", 2)), toString(round(" + a("__med") +
      ", 2)), toString(round(" + LOW + ", 2)), toString(round(" + a("__med") + " + " + K + " * " + a("__sig") +
      ", 2))), '')";
  std::vector<std::string> items = baselineColsAs(names);
  items.push_back(a("_time") + " AS `_time`");
  items.push_back(a("__v") + " AS " + q(metric));
  items.push_back(R(a("__med")) + " AS `expected`");
  items.push_back(R(a("__sig")) + " AS `spread`");
  items.push_back(R(LOW) + " AS `lower`");
  items.push_back(R(HIGH) + " AS `upper`");
  items.push_back("round(" + a("__score") + ", 3) AS `score`");
  items.push_back("multiIf(" + a("__score") + " > 0, 'spike', " + a("__score") + " < 0, 'drop', '') AS `direction`");
  items.push_back(UNUSUAL + " AS `unusual`");
  items.push_back(a("__state") + " AS `state`");
  items.push_back(a("__n") + " AS `samples`");
  items.push_back(a("__first") + " AS `first_seen`");
  items.push_back(REASON + " AS `reason`");
  std::vector<std::string> clauses;
  // The filter comes last, after history and scores are computed, so it hides rows without
  // changing the band.
  if (th.Only) clauses.push_back("WHERE " + UNUSUAL);
  clauses.push_back(fmt::format("ORDER BY {}, {}", fmt::join(baselineCols(names), ", "), a("_time")));
  std::string sql = wrap(fmt::format("{}", fmt::join(items, ", ")), clauses);

  chsql::Schema out;
  std::vector<OrderKey> order;
  for (const auto& n : names) {
    out.set(unq(n), Kind::kString);
    order.push_back({unq(n), false, false, true});
  }
  out.set("_time", Kind::kTime);
  out.set(metric, Kind::kNumber);
  for (std::string_view f : {"expected", "spread", "lower", "upper", "score"}) out.set(f, Kind::kNumber);
  out.set("direction", Kind::kString);
  out.set("unusual", Kind::kBool);
  out.set("state", Kind::kString);
  out.set("samples", Kind::kNumber);
  out.set("first_seen", Kind::kTime);
  out.set("reason", Kind::kString);
  // The recorded order repeats the ORDER BY above, entity keys first and then time, so the two
  // have to change together.
  order.push_back({"_time", false, false, true});
  commit(std::move(sql), std::move(out));
  events_ = false;
  order_ = std::move(order);
  return base::kOk;
}

}  // namespace orvanel::chsql
