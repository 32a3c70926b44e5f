// Summary indexes: a build emits the partial states of its stats or
// timechart per span bucket; a read merges the stored states of the covered
// ranges with states computed from the events of the others.
#include <algorithm>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

// Strips one enclosing pair of backticks: `host` in backticks gives host, and anything else comes
// back as it was. The size check keeps a lone backtick from counting as both ends.
std::string Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// No keys give empty text, since a bare GROUP BY would not parse.
std::string GroupBy(const std::vector<std::string>& group) {
  return group.empty() ? "" : fmt::format("GROUP BY {}", fmt::join(group, ", "));
}

// The order is a rule: UNION ALL matches columns by position, so each branch must list its keys
// first and its states after them.
std::string Joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return fmt::format("{}", fmt::join(all, ", "));
}

// A UTC day as the day states key it: Date32 is exact over DateTime64's
// whole range, where toStartOfDay's DateTime wraps outside 1970-2106.
std::string DayOf(std::string_view time) { return fmt::format("toDate32({}, 'UTC')", time); }

// A state column merged into one state of its own type.
std::string MergeState(std::string_view state, std::string_view column) {
  // sumState(x) over the column `s` becomes sumMergeState(`s`). The arguments are dropped because
  // the column already holds their state; the parameters stay, being part of the state's type.
  auto [name, params, args] = splitCall(state);
  if (name.ends_with("State")) name.resize(name.size() - 5);
  return name + "MergeState" + params + "(" + std::string(column) + ")";
}

absl::Time DayFloor(absl::Time t) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  return absl::FromCivil(absl::ToCivilDay(t, utc), utc);
}

// Whole days go to the day states, the rest to the buckets. Day keys are
// exact only inside Date32's range, whose first and last days clamp what
// lies beyond: those stay with the buckets.
struct DaySplit {
  // Each range in days has an end, which DaysCond dereferences; buckets may hold open ones.
  std::vector<TimeRange> buckets, days;
};
// From 1 January 06:00 to 4 January 12:00, the days are 2 and 3 January, and the buckets get the
// 18 hours before and the 12 hours after.
DaySplit SplitDays(const std::vector<TimeRange>& covered) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  static const absl::Time first = absl::FromCivil(absl::CivilDay(1900, 1, 2), utc);
  static const absl::Time last = absl::FromCivil(absl::CivilDay(2299, 12, 31), utc);
  DaySplit out;
  for (const TimeRange& r : covered) {
    // An open range has no end to floor, so it stays with the buckets whole.
    if (r.Open()) {
      out.buckets.push_back(r);
      continue;
    }
    absl::Time from = DayFloor(r.From);
    // Rounds up to the next midnight unless the range starts on one. UTC has no clock changes, so
    // 24 hours is exactly a day.
    if (from < r.From) from += absl::Hours(24);
    from = std::max(from, first);
    const absl::Time to = std::min(DayFloor(*r.To), last);
    // No whole day fits: 06:00 to 20:00 of one day gives a start after its end. The range then
    // stays in one piece.
    if (!(to > from)) {
      out.buckets.push_back(r);
      continue;
    }
    // The pieces are half-open and meet without overlap, so no bucket is merged twice. The
    // comparisons leave out empty edges.
    if (r.From < from) out.buckets.push_back({r.From, from});
    out.days.push_back({from, to});
    if (to < *r.To) out.buckets.push_back({to, *r.To});
  }
  return out;
}

// Needs at least one range, each with an end, as the caller ensures by testing split.days first.
std::string DaysCond(std::string_view time, const std::vector<TimeRange>& days) {
  const std::string day = DayOf(time);
  auto date = [](absl::Time t) {
    return "toDate32(" + lit(absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone())) + ")";
  };
  std::vector<std::string> conds;
  for (const auto& d : days) conds.push_back(day + " >= " + date(d.From) + " AND " + day + " < " + date(*d.To));
  if (conds.size() == 1) return conds[0];
  return fmt::format("(({}))", fmt::join(conds, ") OR ("));
}

}  // namespace

// The text of a projection that rolls the buckets up by UTC day. ClickHouse uses a projection only
// where the query's expressions match it, so the day branch of summaryAggregate must build its
// days and states with the same helpers.
std::string SummaryDays(const std::vector<std::string>& keys, const std::vector<SummaryState>& states) {
  std::vector<std::string> group{DayOf(q("_time"))};
  for (const auto& k : keys) {
    // The day stands in for `_time`; keeping both would leave a row per bucket and save nothing.
    if (k != "_time") group.push_back(q(k));
  }
  std::vector<std::string> items = group;
  for (const auto& st : states) items.push_back(MergeState(st.Expr, q(st.Column)));
  return fmt::format("`__days` (SELECT {} GROUP BY {})", fmt::join(items, ", "), fmt::join(group, ", "));
}

std::pair<std::string, std::string> splitAlias(std::string_view item) {
  // The last " AS " is the alias's, as an expression can hold its own: CAST(x AS Int64) AS `n`
  // splits before `n`.
  const size_t at = item.rfind(" AS ");
  if (at == std::string_view::npos) return {std::string(item), ""};
  return {std::string(item.substr(0, at)), std::string(item.substr(at + 4))};
}

std::string SummaryOrderBy(const std::vector<std::string>& keys) {
  std::vector<std::string> quoted;
  for (const auto& k : keys) quoted.push_back(q(k));
  return fmt::format("({})", fmt::join(quoted, ", "));
}

bool SpanZoned(std::string_view span) {
  auto s = spl::ParseSpan(span);
  return s && s->Zoned();
}

std::string AutoSpan(absl::Duration d) {
  return spl::BinsSpan(absl::ToChronoNanoseconds(d), 100).Text();
}

// Dereferences opts_.Summary, so a summary must be set. Calendar spans are refused because their
// buckets vary in length.
base::Result<spl::Span> Builder::summarySpan() const {
  auto s = spl::ParseSpan(opts_.Summary->Span);
  if (!s) return base::Wrap(s.error(), "the summary's span");
  if (s->Calendar()) return base::Failf("the summary's span must be fixed, not {}", opts_.Summary->Span);
  return *s;
}

base::Status Builder::SummaryErr() const {
  if (!opts_.Summary) return base::kOk;
  // A recorded failure comes before sumDone_, which summaryAggregate sets even when a state has no
  // column.
  if (sumErr_) return base::Fail(*sumErr_);
  if (sumDone_) return base::kOk;
  return base::Fail(base::Error(ErrSummaryUnused,
                                fmt::format("{}: no stats or timechart reads it", ErrSummaryUnused.message)));
}

std::string Builder::summaryAggregate(const std::vector<std::string>& keys,
                                      const std::vector<std::string>& group,
                                      std::string_view where,
                                      const std::vector<std::string>& stored,
                                      const std::vector<std::string>& aggs,
                                      const std::vector<std::string>& further) {
  const std::string group_by = GroupBy(group);
  // Takes the states over and clears the member, so that a later aggregation does not see them
  // again.
  std::vector<std::string> states = std::move(states_);
  states_.clear();
  sumDone_ = true;
  const Summary& sum = *opts_.Summary;
  if (sum.Build) {
    for (size_t i = 0; i < states.size(); i++) {
      auto [expr, alias] = splitAlias(states[i]);
      if (alias.empty()) {
        summaryFail(fmt::format("state {} has no column", i + 1));
        continue;
      }
      sumStates_.push_back({Unquoted(alias), expr});
    }
    for (const auto& g : group) sumKeyNames_.push_back(Unquoted(g));
    shards_ = false;
    inProcess_ = "the summary's states";
    return wrap(Joined(keys, states), {std::string(where), group_by});
  }
  std::string raw;
  if (!sum.Ranges.empty()) {
    raw = wrap(Joined(keys, states), {std::string(where), group_by});
    if (!opts_.Cluster.empty()) {
      // Each shard computes its own partial states; the level above merges them with the stored
      // ones.
      raw = "SELECT *\nFROM cluster(" + lit(opts_.Cluster) + ", view(\n" + indent(raw) + "\n))";
    }
  }
  std::vector<std::string> items, merged;
  for (size_t j = 0; j < states.size(); j++) {
    auto [expr, alias] = splitAlias(states[j]);
    std::string column;
    // Columns, if given, pairs with the states by position and States is not consulted; otherwise
    // the state's expression is the key.
    if (!sum.Columns.empty()) {
      if (j < sum.Columns.size()) column = sum.Columns[j];
    } else if (auto it = sum.States.find(expr); it != sum.States.end()) {
      column = it->second;
    }
    if (column.empty()) {
      summaryFail(fmt::format("the summary keeps no {}", expr));
      // The NULL holds the state's place, so the branches of the union still line up.
      items.push_back("NULL AS " + alias);
      merged.push_back("NULL AS " + alias);
    } else {
      items.push_back("`sm`." + q(column) + " AS " + alias);
      merged.push_back(MergeState(expr, "`sm`." + q(column)) + " AS " + alias);
    }
  }
  // Keys by bucket (a timechart's) gain nothing from the day states.
  bool by_day = sum.Days;
  for (const auto& s : stored) by_day = by_day && s.find("`_time`") == std::string::npos;
  DaySplit split = by_day ? SplitDays(sum.Covered) : DaySplit{sum.Covered, {}};
  std::string source;
  // With nothing covered at all this branch is still written, so source is never empty when raw is
  // appended.
  if (!split.buckets.empty() || split.days.empty()) {
    source = "SELECT " + Joined(stored, items) + "\nFROM " + sum.Table + " AS `sm`\nWHERE " +
             rangesCond("`sm`.`_time`", split.buckets);
  }
  if (!split.days.empty()) {
    std::vector<std::string> keyed;
    for (const auto& s : stored) keyed.push_back(splitAlias(s).first);
    // Without keys the group is the day itself, one row for each, and the outer level merges
    // those.
    if (keyed.empty()) keyed.push_back(DayOf("`sm`.`_time`"));
    if (!source.empty()) source += "\nUNION ALL\n";
    source += "SELECT " + Joined(stored, merged) + "\nFROM " + sum.Table + " AS `sm`\nWHERE " +
              DaysCond("`sm`.`_time`", split.days) + "\n" + GroupBy(keyed);
  }
  if (!raw.empty()) source += "\nUNION ALL\n" + raw;
  n_++;
  begin();
  splice_ = std::move(source);
  gather_ = true;
  // The further clauses, such as top's ORDER BY and LIMIT, must follow the GROUP BY.
  std::vector<std::string> clauses{group_by};
  clauses.insert(clauses.end(), further.begin(), further.end());
  return wrap(Joined(group, aggs), clauses);
}

}  // namespace orvanel::chsql
