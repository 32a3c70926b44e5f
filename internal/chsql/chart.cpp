// Time buckets: bin, timechart (filled in SQL, or pivoted by the engine with
// a split field) and the bins of chart.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/chsql/internal_builder.h"
#include "internal/spl/buckets.h"

namespace orvanel::chsql {

namespace {

// The number and unit go in unquoted, so N of 5 and a Unit of minute give INTERVAL 5 minute,
// usable both as a bucket width and as a fill step.
std::string Interval(const spl::Span& s) { return fmt::format("INTERVAL {} {}", s.N, s.Unit); }

// The length test comes first because the loop reads four bytes unchecked. Setting bit 0x20 lowers
// an ASCII capital, so AUTO and Auto both match.
bool EqualFoldAuto(std::string_view s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; i++) {
    if ((s[i] | 0x20) != "auto"[i]) return false;
  }
  return true;
}

}  // namespace

// The zone is named twice: the inner one decides where a bucket starts, the outer one how the
// start is read back. ClickHouse returns a Date for week and month intervals, so without the outer
// zone midnight would be taken in another one. The cast also gives every span the same type,
// DateTime64(3).
std::string Builder::bucket(const std::string& t, const spl::Span& span) const {
  const std::string z = lit(span.Zoned() ? location().name() : "UTC");
  return "toDateTime64(toStartOfInterval(" + t + ", " + Interval(span) + ", " + z + "), 3, " + z + ")";
}

// Writes one computed column over the current layer and keeps the schema in step. The SQL is
// wrapped before commit replaces the current state, and the pinned order columns, selected in the
// same list, are taken over only after it.
void Builder::setColumn(std::string_view name, const std::string& value, Kind kind,
                        const std::vector<std::string>& clauses, Pinned pinned) {
  const std::string item = value + " AS " + q(name);
  // REPLACE keeps a column in its place but ClickHouse refuses it for a name the layer lacks, so a
  // new name is appended instead.
  std::string list = schema_->Lookup(name) ? "* REPLACE (" + item + ")" : "*, " + item;
  if (!pinned.items.empty()) list += fmt::format(", {}", fmt::join(pinned.items, ", "));
  std::string sql = wrap(list, clauses);
  chsql::Schema s = schema_->clone();
  s.set(name, kind);
  commit(std::move(sql), std::move(s));
  takePinned(std::move(pinned));
}

// The span's text and the field's kind together choose the branch. A time field always takes a
// time span, even if the text parses as a number; another field takes a plain number, and a span
// such as 5m on it is an error.
base::Status Builder::bin(const spl::BinCmd& b, bool keep_order) {
  Ref f = ref(b.Field);
  if (noSuchField(f)) return base::Failf("bin: field {} does not exist", b.Field);
  std::string v;
  Kind kind;
  auto number = base::ParseFloat(b.Span);
  if (!number || f.kind == Kind::kTime) {
    auto span = spl::ParseSpan(b.Span);
    if (!span) return base::Wrap(span.error(), "bin");
    if (f.kind != Kind::kTime) {
      return base::Failf("bin: a time span needs a time field, and {} is {}", b.Field,
                         String(f.kind));
    }
    v = bucket(f.sql, *span);
    kind = Kind::kTime;
    // The flag is set by the output name: binning _time under an alias leaves the fine _time in
    // place, while binning another time field as _time does not.
    if ((b.As.empty() ? b.Field : b.As) == "_time") coarseTime_ = true;
  } else {
    // A float parser may accept inf or nan, and the floor below would then give no usable bins.
    if (!std::isfinite(*number)) return base::Failf("bin: span {} is not a finite number", Q(b.Span));
    const std::string n = numOf(f.sql, f.kind), s = numberSQL(b.Span);
    // A value goes to the lower edge of its bin: with a span of 10, 27 becomes 20 and -3 becomes
    // -10, since floor rounds down and not toward zero.
    v = "floor(" + n + " / " + s + ") * " + s;
    kind = Kind::kNumber;
  }
  const std::string out = b.As.empty() ? b.Field : b.As;
  // The old column is excluded and the new one added last, so a rebinned field moves to the end of
  // the row, unlike with setColumn.
  std::string list =
      (schema_->Lookup(out) ? "* EXCEPT (" + q(out) + "), " : std::string("*, ")) + v + " AS " + q(out);
  // Rows in one bin keep the order they had, the events' newest first too.
  Pinned pinned =
      pinOrder("bin", [&](const OrderKey& k) { return keep_order && PathOverlaps(k.Name, out); });
  if (!pinned.items.empty()) list += fmt::format(", {}", fmt::join(pinned.items, ", "));
  chsql::Schema s = schema_->clone();
  s.set(out, kind);
  std::string sql = wrap(list, {});
  commit(std::move(sql), std::move(s));
  takePinned(std::move(pinned));
  return base::kOk;
}

base::Status Builder::timechart(const spl::TimechartCmd& t) {
  ORV_CHECK(orderedByKind("timechart", {t.By}));
  Ref tm = ref("_time");
  if (!tm.present) return base::Fail("timechart needs the _time field");
  // A _time made something else holds no time: the engine drops every row
  // of it, which no bucket of SQL can do over a value of another kind.
  if (tm.kind != Kind::kTime) {
    return base::Fail(stayInProcess(t, "timechart", "_time is no longer a time"));
  }
  // A series named _time would be a second column of the buckets' name.
  if (t.By == "_time") {
    return base::Fail(stayInProcess(t, "timechart", "its series is _time, the buckets' own name"));
  }
  // The rows' position is a level of its own: _time is read past it.
  if (keepRowOrder("timechart", t.Aggs)) tm = ref("_time");
  spl::Span span;
  // Without a span the searched range picks one, aiming at 100 bins.
  if (t.Span.empty() || EqualFoldAuto(t.Span)) {
    span = spl::BinsSpan(absl::ToChronoNanoseconds(latest_ - earliest_), 100);
  } else {
    auto s = spl::ParseSpan(t.Span);
    if (!s) return base::Wrap(s.error(), "timechart");
    span = *s;
  }
  const bool building = summaryOpen() && opts_.Summary->Build;
  const bool reading = summaryOpen() && !opts_.Summary->Build;
  // A summary being built is bucketed by its own span, whatever the command asked for.
  if (building) span = ORV_TRY(summarySpan());
  dropHidden();
  chsql::Schema next;
  next.set("_time", Kind::kTime);
  std::vector<std::string> keys{bucket(tm.sql, span) + " AS `_time`"}, group{"`_time`"}, conds;
  // The same columns as keys, but read from the summary's stored rows. Their _time is bucketed
  // again, because stored buckets may be finer than this span.
  std::vector<std::string> stored{bucket("`sm`.`_time`", span) + " AS `_time`"};
  if (!t.By.empty()) {
    Ref x = ref(t.By);
    std::string series;
    Kind kind = Kind::kString;
    // With usenull a missing field puts every row in the one null series. Without it the command
    // fails if the field is known not to exist, and otherwise the condition 0 lets no row through.
    if (!x.present) {
      if (!t.UseNull && noSuchField(x)) return base::Failf("timechart: field {} does not exist", t.By);
      // On events a name taken away is one no row holds.
      if (!t.UseNull) conds.push_back("0");
      series = lit(t.NullStr);
    } else if (t.UseNull) {
      // Both branches of the if must share a type, so the value is turned to text to match the
      // null label.
      series = "if(" + lacks(x, t.By) + ", " + lit(t.NullStr) + ", " + strOf(x.sql, x.kind) + ")";
    } else {
      conds.push_back(holds(x, t.By));
      // A multivalue names its series by its text, as with usenull.
      const bool text = x.kind == Kind::kDynamic || x.kind == Kind::kArray;
      series = text ? strOf(x.sql, x.kind) : x.sql;
      kind = text ? Kind::kString : x.kind;
    }
    keys.push_back(series + " AS " + q(t.By));
    stored.push_back("`sm`." + q(t.By) + " AS " + q(t.By));
    group.push_back(q(t.By));
    next.set(t.By, kind);
  }
  std::vector<std::string> aggs, values;
  for (const auto& a : t.Aggs) {
    auto x = agg(a);
    if (!x) return base::Wrap(x.error(), "timechart");
    // An empty bucket's filled row holds no value but a count, as the
    // engine's: a column that is no Nullable would fill its zero (a
    // Dynamic fills its NULL).
    if (t.Cont && t.By.empty() && !building && !a.Counting() && x->kind != Kind::kArray &&
        x->kind != Kind::kDynamic) {
      // Arrays are left out above because ClickHouse has no Nullable of an Array. With a split
      // field nothing is filled in SQL, so the wrapping is not needed there.
      x->sql = "toNullable(" + x->sql + ")";
    }
    aggs.push_back(x->sql + " AS " + q(x->name));
    next.set(x->name, x->kind);
    values.push_back(x->name);
  }
  aggPos_.clear();
  const std::string where = conds.empty() ? "" : fmt::format("WHERE {}", fmt::join(conds, " AND "));
  // A summary build ends here: its rows need no filling, sorting or pivot, and order_ is set to an
  // empty list instead of being left with the events' keys.
  if (building) {
    std::string sql = summaryAggregate(keys, group, where, {}, aggs, {});
    commit(std::move(sql), std::move(next));
    events_ = false;
    order_ = std::vector<OrderKey>{};
    return base::kOk;
  }
  if (t.Cont) {
    // The count is checked before any SQL is made, since filling creates a row per bucket however
    // few events there are.
    const int64_t buckets = spl::TimechartBuckets(earliest_, latest_, span.N, span.Unit, span.Dur);
    ORV_CHECK(spl::CheckBuckets(buckets, 1, opts_.MaxBuckets));
    // Filling buckets past ClickHouse's years would step by clamped times
    // that never reach the end.
    if (!calendarHolds(earliest_) || !calendarHolds(latest_ - absl::Milliseconds(1))) {
      return base::Fail(base::Error(ErrNotPushable, "a timechart's range past 1900 to 2299 runs in the engine"));
    }
  }
  std::string tail;
  if (t.By.empty()) {
    // FROM is cut to a bucket start so that filled rows line up with real ones, and ClickHouse
    // leaves TO out. For 10:02 to 10:15 in 5 minute steps the rows are 10:00, 10:05 and 10:10.
    tail = t.Cont ? "ORDER BY `_time` WITH FILL FROM " + bucket(ts(earliest_), span) + " TO " +
                        ts(latest_) + " STEP " + Interval(span)
                  : "ORDER BY `_time`";
  } else {
    tail = fmt::format("ORDER BY {}", fmt::join(group, ", "));
  }
  std::string sql = reading ? summaryAggregate(keys, group, where, stored, aggs, {tail})
                            : aggregate(keys, group, where, aggs, {tail});
  commit(std::move(sql), std::move(next));
  events_ = false;
  // Its buckets come by time: a later sort breaks its ties by them.
  order_ = std::vector<OrderKey>{};
  if (t.By.empty()) order_->push_back({"_time", false, false, true});
  // One row per bucket and series comes back from SQL; the pivot turns the series into columns.
  // Filling has to wait for it, as WITH FILL here would add rows without a series.
  if (!t.By.empty()) {
    auto p = std::make_shared<Pivot>();
    p->RowField = "_time";
    p->SeriesField = t.By;
    p->Values = values;
    // The range and step are handed over only for a continuous chart, with the same limit on
    // buckets as the SQL path. The calendar unit goes along with the duration because a month has
    // no fixed length.
    if (t.Cont) {
      p->Start = earliest_;
      p->End = latest_;
      p->Step = absl::FromChrono(span.Dur);
      p->FillN = span.N;
      p->FillUnit = std::string(span.Unit);
      p->Loc = opts_.TimeZone;
      p->MaxBuckets = opts_.MaxBuckets;
    }
    p->Limit = t.Limit;
    p->Bottom = t.Bottom;
    p->UseOther = t.UseOther;
    p->OtherStr = t.OtherStr;
    p->Zero = spl::CountingNames(t.Aggs);
    post_.push_back(std::move(p));
    inProcess_ = "a timechart pivot";
  }
  return base::kOk;
}

// Replaces the field by its bin's lower edge, with a width chosen from the data. A field that is
// not present is left alone without an error, and the caller deals with it.
base::Status Builder::chartBins(std::string_view field, int64_t bins) {
  Ref f = ref(field);
  if (!f.present) return base::kOk;
  if (f.kind == Kind::kTime) {
    const spl::Span span = spl::BinsSpan(absl::ToChronoNanoseconds(latest_ - earliest_), bins);
    spl::BinCmd b;
    b.Field = std::string(field);
    // The chosen span goes back to text so that bin does the time case by its usual path.
    b.Span = span.Text();
    ORV_CHECK(bin(b, false));
    begin();
    return base::kOk;
  }
  gatherFirst();
  // n_ in the names keeps two binnings in one query apart.
  const std::string lo = fmt::format("__bins_lo{}", n_), hi = fmt::format("__bins_hi{}", n_);
  const std::string v = numOf(f.sql, f.kind);
  // The window covers all rows, so each row carries the overall minimum and maximum and the next
  // layer can work out the width without a join.
  std::string sql = wrap("*, min(" + v + ") OVER () AS " + q(lo) + ", max(" + v + ") OVER () AS " + q(hi), {});
  commit(std::move(sql), schema_->clone());
  // Listed as hidden so that dropHidden can keep these helpers out of the output.
  hidden_.push_back(lo);
  hidden_.push_back(hi);
  begin();
  // Takes the first power of ten, from 1e-12 up to 1e27, that needs no more than the wanted number
  // of bins. For values 3 to 247 and 10 bins, width 1 needs 245, width 10 needs 25 and width 100
  // needs 3, so the width is 100.
  const std::string w = fmt::format(
      "pow(10, arrayFirst(__k -> floor({} / pow(10, __k)) - floor({} / pow(10, __k)) + 1 <= {}, "
      "arrayMap(__i -> toInt64(__i) - 12, range(40))))",
      column(hi), column(lo), bins);
  // The field is looked up again because a new layer has begun since f was read.
  Ref f2 = ref(field);
  const std::string v2 = numOf(f2.sql, f2.kind);
  setColumn(field, "floor(" + v2 + " / " + w + ") * " + w, Kind::kNumber, {});
  begin();
  return base::kOk;
}

base::Status Builder::chart(const spl::ChartCmd& c) {
  ORV_CHECK(orderedByKind("chart", {c.Over, c.By}));
  // A bin makes its rows' values one, of _time or of an order key:
  // first, last, earliest, latest and list then read the rows' order from
  // before it.
  const bool reads_order = std::any_of(c.Aggs.begin(), c.Aggs.end(), [](const spl::Agg& a) {
    return a.Func == "first" || a.Func == "last" || a.Func == "latest" || a.Func == "earliest" || a.Func == "list";
  });
  if (const Ref o = ref(c.Over);
      reads_order && o.present && (!c.Span.empty() || c.Bins > 0) && !summaryOpen()) {
    gatherFirst();
    tiePos_ = rowNumber("chart");
  }
  // An explicit span wins over a number of bins.
  if (!c.Over.empty() && !c.Span.empty()) {
    spl::BinCmd b;
    b.Field = c.Over;
    b.Span = c.Span;
    if (auto st = bin(b, false); !st) return base::Wrap(st.error(), "chart");
    begin();
  } else if (!c.Over.empty() && c.Bins > 0) {
    if (auto st = chartBins(c.Over, c.Bins); !st) return base::Wrap(st.error(), "chart");
  }
  // Without a column field there is nothing to pivot, so the binned rows go through stats, grouped
  // by the row field if there is one.
  if (c.By.empty()) {
    spl::StatsCmd s;
    s.Aggs = c.Aggs;
    if (!c.Over.empty()) s.By = {c.Over};
    return stats(s);
  }
  const bool reading = opts_.Summary && !sumDone_ && !opts_.Summary->Build;
  keepRowOrder("chart", c.Aggs);
  dropHidden();
  chsql::Schema next;
  std::vector<std::string> keys, conds, aggs;
  Ref r = ref(c.Over);
  std::string row = r.sql;
  Kind row_kind = r.kind;
  if (r.present) {
    conds.push_back(holds(r, c.Over));
    if (multi(r.kind)) {
      // A row under each of its values, as stats groups it.
      row = "arrayJoin(" + valuesOfMulti(r.sql, r.kind) + ")";
      row_kind = Kind::kString;
    } else if (r.kind == Kind::kDynamic) {
      row = strOf(r.sql, r.kind);
      row_kind = Kind::kString;
    }
  } else {
    // The condition 0 keeps the result empty while the NULL column keeps its shape valid. A
    // summary cannot supply the field either, so reading one is marked as failed.
    conds.emplace_back("0");
    row = "NULL";
    row_kind = Kind::kString;
    if (reading) summaryFail(fmt::format("the row field {} does not exist", c.Over));
  }
  keys.push_back(row + " AS " + q(c.Over));
  // The row key is grouped by its text; the number a group holds orders
  // it as stats' key does (5 and "5" one row, among the numbers).
  std::vector<std::pair<std::string, std::string>> numbered;
  // The raw number is aggregated beside the text key, under a hidden name, because after grouping
  // only the text is left.
  if (r.present && r.kind == Kind::kDynamic && !summaryOpen()) {
    numbered.emplace_back(c.Over, fmt::format("__stats_num{}_0", n_));
    aggs.push_back(groupNumber(r.sql) + " AS " + q(numbered.back().second));
  }
  std::vector<std::string> stored{"`sm`." + q(c.Over) + " AS " + q(c.Over)};
  next.set(c.Over, row_kind);
  Ref col = ref(c.By);
  const std::string null_str = lit(c.NullStr);
  std::string key, stored_key;
  const std::string m = "`sm`." + q(c.By);
  if (col.present) {
    // The stored column of a dynamic field is text already.
    const std::string stored_text = col.kind == Kind::kDynamic ? m : strOf(m, col.kind);
    if (c.UseNull) {
      key = "if(" + lacks(col, c.By) + ", " + null_str + ", " + strOf(col.sql, col.kind) + ")";
      // The stored column is tested for NULL directly, while the event side goes through lacks.
      stored_key = "if(" + m + " IS NULL, " + null_str + ", " + stored_text + ")";
    } else {
      conds.push_back(holds(col, c.By));
      key = strOf(col.sql, col.kind);
      stored_key = stored_text;
    }
  } else {
    if (c.UseNull) {
      key = stored_key = null_str;
    } else {
      conds.emplace_back("0");
      key = stored_key = "NULL";
    }
    if (reading) summaryFail(fmt::format("the column field {} does not exist", c.By));
  }
  keys.push_back(key + " AS " + q(c.By));
  stored.push_back(stored_key + " AS " + q(c.By));
  // Only the row field is in next so far, so this catches the same field used for rows and
  // columns. The check on aggregates below also covers clashes with either key and with each
  // other.
  if (next.Lookup(c.By)) {
    return base::Failf("chart: the output field {} is produced twice; use AS to name one of them",
                       c.By);
  }
  next.set(c.By, Kind::kString);
  std::vector<std::string> values;
  for (const auto& a : c.Aggs) {
    auto x = agg(a);
    if (!x) return base::Wrap(x.error(), "chart");
    if (next.Lookup(x->name)) {
      return base::Failf("chart: the output field {} is produced twice; use AS to name one of them",
                         x->name);
    }
    aggs.push_back(x->sql + " AS " + q(x->name));
    next.set(x->name, x->kind);
    values.push_back(x->name);
  }
  aggPos_.clear();
  const std::vector<std::string> group{q(c.Over), q(c.By)};
  // Sorting by row and then column brings the cells of one row together and makes the order
  // repeatable.
  std::string sql = ORV_TRY(summaryLayer("chart", keys, group, stored, aggs,
                                         fmt::format("WHERE {}", fmt::join(conds, " AND ")),
                                         {"ORDER BY " + groupOrder(q(c.Over), row_kind) + ", " + q(c.By)}));
  commit(std::move(sql), std::move(next));
  events_ = false;
  order_ = std::vector<OrderKey>{};
  // The order is set first, then orderNumbered is given the hidden number columns to work from.
  if (!numbered.empty()) {
    hidden_.push_back(numbered[0].second);
    order_ = std::vector<OrderKey>{{c.Over, false, false, true}, {c.By, false, false, true}};
    orderNumbered(numbered);
  }
  // No time range is set here: unlike timechart, chart has no gaps to fill.
  auto p = std::make_shared<Pivot>();
  p->RowField = c.Over;
  p->SeriesField = c.By;
  p->Values = std::move(values);
  p->Limit = c.Limit;
  p->Bottom = c.Bottom;
  p->UseOther = c.UseOther;
  p->OtherStr = c.OtherStr;
  if (c.Where) {
    p->Where = SeriesWhere{c.Where->Agg, c.Where->Top, c.Where->Bottom, c.Where->NotIn, c.Where->Op,
                           c.Where->Value};
  }
  post_.push_back(std::move(p));
  inProcess_ = "a chart pivot";
  return base::kOk;
}

}  // namespace orvanel::chsql
