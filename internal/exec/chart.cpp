// timechart and chart in memory, and the pivot of long chart rows into
// series columns (also the post step after a SQL chart).
#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/exec/agg.h"
#include "internal/exec/sort.h"
#include "internal/exec/span.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/buckets.h"
#include "internal/spl/span.h"

namespace orvanel::exec {

namespace {

// The names of values and list: over no values, the empty list.
std::vector<std::string> ListNames(const std::vector<spl::Agg>& aggs) {
  std::vector<std::string> out;
  for (const auto& a : aggs) {
    if (a.Func == "values" || a.Func == "list") out.push_back(a.DefaultName());
  }
  return out;
}

// The length is spelled out because the literal begins with a NUL, at which a plain conversion
// would stop. keepSeries sets this field on folded rows and Pivot::Apply looks for it, so a real
// series that happens to be called OtherStr is not taken for the rest.
const std::string kOtherMark = std::string("\0other", 6);

// Sorts by the number and breaks ties by the label's text, so the order in which rows came never
// decides which series a limit keeps. Descending, a=3, b=5, c=3 gives b, a, c; the names run
// upwards in both directions.
std::vector<std::pair<std::string, double>> OrderLabels(std::vector<std::pair<std::string, double>> labels,
                                                        bool ascending) {
  auto order = SortedOrder(labels.size(), [&](uint32_t a, uint32_t b) {
    double x = labels[a].second, y = labels[b].second;
    // Two NaNs count as a tie and go on to the names. Without that, and without a fixed place for
    // a single NaN, the comparison would be no consistent order for the sort.
    if (x != y && !(std::isnan(x) && std::isnan(y))) {
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x);  // NaN last
      return ascending ? x < y : x > y;
    }
    return labels[a].first < labels[b].first;
  });
  Permute(labels, order);
  return labels;
}

}  // namespace

std::string SeriesWhere::String() const {
  if (Top > 0) return fmt::format("{} {} top{}", Agg, NotIn ? "notin" : "in", Top);
  if (Bottom > 0) return fmt::format("{} {} bottom{}", Agg, NotIn ? "notin" : "in", Bottom);
  return fmt::format("{} {} {}", Agg, Op, FormatNumber(Value));
}

// Reduces one series to the number that Where judges. The vector holds just the values that read
// as numbers, so count is the number of those, not of rows. A series with none gives 0 for every
// function.
double SeriesWhere::summary(const std::vector<double>& v) const {
  if (Agg == "count") return static_cast<double>(v.size());
  if (Agg == "sum" || Agg == "avg") {
    double s = 0;
    for (double x : v) s += x;
    if (Agg == "sum") return s;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  }
  if ((Agg == "max" || Agg == "min") && !v.empty()) {
    double b = v[0];
    for (double x : v) b = Agg == "max" ? std::max(b, x) : std::min(b, x);
    return b + 0.0;  // a zero picked is +0, whichever of -0 and 0 came first
  }
  return 0;
}

// A NaN summary passes only "!=", since each other comparison with NaN is false. An operator not
// listed here matches no series.
bool SeriesWhere::compare(double s) const {
  if (Op == "<") return s < Value;
  if (Op == "<=") return s <= Value;
  if (Op == ">") return s > Value;
  if (Op == ">=") return s >= Value;
  if (Op == "=") return s == Value;
  if (Op == "!=") return s != Value;
  return false;
}

// Null is the neutral element: null and 4 give 4, and null with null stays null, so a cell that
// met only nulls does not turn into 0.
exec::Value addValues(const exec::Value& a, const exec::Value& b) {
  if (a.is_null()) return b;
  if (b.is_null()) return a;
  // Past the integers' range the sum is a float, not a wrapped integer.
  if (int64_t sum = 0; a.is_int() && b.is_int() && !__builtin_add_overflow(a.integer(), b.integer(), &sum)) {
    return exec::Value(sum);
  }
  // Reached when either side is not an integer or the integer sum overflowed. A value that does
  // not read as a number counts as 0 here.
  return exec::Value(toFloat(a).value_or(0) + toFloat(b).value_or(0));
}

// The text by which equal row values meet. Timechart::Apply looks up its grouped rows with the
// same function, so both sides of that lookup must keep using it.
std::string timeKey(const exec::Value& v) {
  if (!v.is_time()) return Format(v);
  return base::FormatRFC3339Nano(v.time());
}

// Needs Where set and at least one entry in Values, both of which keepSeries checks first. One
// pass gathers each label's numbers from the first value column, the labels to stay are chosen,
// and a second pass filters the rows. Rows of other series are dropped, not folded into a rest.
std::vector<Row> Pivot::whereSeries(std::vector<Row> rows) const {
  std::vector<std::string> order;
  absl::flat_hash_map<std::string, std::vector<double>> vals;
  for (const Row& r : rows) {
    std::string label = Format(r.Get(SeriesField));
    // The label is entered even if its value is no number, so such a series is still judged, by a
    // summary of 0.
    auto [it, fresh] = vals.try_emplace(label);
    if (fresh) order.push_back(label);
    if (auto f = toFloat(r.Get(Values[0]))) it->second.push_back(*f);
  }
  absl::flat_hash_set<std::string> stay;
  const SeriesWhere& w = *Where;
  if (w.Top > 0 || w.Bottom > 0) {
    std::vector<std::pair<std::string, double>> labels;
    for (const std::string& l : order) labels.emplace_back(l, w.summary(vals[l]));
    labels = OrderLabels(std::move(labels), w.Bottom > 0);
    const int64_t n = w.Bottom > 0 ? w.Bottom : w.Top;
    for (size_t k = 0; k < labels.size(); k++) {
      // The inequality acts as an exclusive or. With n = 2 and five labels, "in" keeps positions 0
      // and 1, while "notin" keeps 2, 3 and 4. When n exceeds the number of labels, "in" keeps
      // them all and "notin" none.
      if ((static_cast<int64_t>(k) < n) != w.NotIn) stay.insert(labels[k].first);
    }
  } else {
    for (const std::string& l : order) {
      if (w.compare(w.summary(vals[l]))) stay.insert(l);
    }
  }
  std::vector<Row> out;
  for (Row& r : rows) {
    if (stay.contains(Format(r.Get(SeriesField)))) out.push_back(std::move(r));
  }
  return out;
}

// Where takes precedence over Limit, and a Limit of 0 or less keeps every series. Otherwise the
// series are ranked by the sum of the first value column alone, even when several columns are
// pivoted.
std::vector<Row> Pivot::keepSeries(std::vector<Row> rows) const {
  if (Values.empty()) return rows;
  if (Where) return whereSeries(std::move(rows));
  if (Limit <= 0) return rows;
  std::vector<std::string> order;
  absl::flat_hash_map<std::string, double> sums;
  // Declared outside the loop because label may be a view into it; it has to live until the label
  // is looked up and copied.
  std::string formatted;
  for (const Row& r : rows) {
    const exec::Value& sv = r.Get(SeriesField);
    const std::string_view label = sv.is_text() ? sv.text() : std::string_view(formatted = Format(sv));
    auto it = sums.find(absl::string_view(label.data(), label.size()));
    if (it == sums.end()) {
      it = sums.try_emplace(std::string(label), 0).first;
      order.emplace_back(label);
    }
    it->second += toFloat(r.Get(Values[0])).value_or(0);
  }
  // Exactly Limit series still fit, so a limit of 10 changes nothing for 10 labels and starts
  // folding at 11. This also guarantees that the loop below never reads past the end of labels.
  if (order.size() <= static_cast<size_t>(Limit)) return rows;
  std::vector<std::pair<std::string, double>> labels;
  for (const std::string& l : order) labels.emplace_back(l, sums[l]);
  labels = OrderLabels(std::move(labels), Bottom);
  absl::flat_hash_set<std::string> kept;
  for (size_t i = 0; i < static_cast<size_t>(Limit); i++) kept.insert(labels[i].first);
  std::vector<Row> out;
  for (Row& r : rows) {
    if (kept.contains(Format(r.Get(SeriesField)))) {
      out.push_back(std::move(r));
    } else if (UseOther) {
      // The folded row keeps its row field and values and changes only its label. Several such
      // rows of one bucket then share the label OtherStr, and Pivot::Apply adds them up: 3 and 4
      // become 7.
      Row copy = copyRow(r);
      copy.Set(kOtherMark, exec::Value(true));
      copy.Set(SeriesField, exec::Value(OtherStr));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Works in phases: open the buckets of the time range if asked to, cut the series down, put each
// row's values in its bucket's cells, then lay out the columns and give every bucket the cells it
// lacks. Output rows follow the order in which buckets were opened, so the range is filled first
// and stands in time order.
base::Result<Table> Pivot::Apply(const base::Context& ctx, Table t) {
  // Needs a step and both ends of the range. Timechart passes them only when it is to be
  // continuous; otherwise just the row values that occur get a bucket.
  const bool fill = Step.count() > 0 && !base::IsZeroTime(Start) && !base::IsZeroTime(End);
  // Every cell name has one slot, the same in every bucket, so that a row's
  // values land by index rather than by a search of the bucket's names.
  // Slot 0 is the row field's own. A bucket keeps its cells in the order
  // they were first set, as the rows it becomes list them.
  absl::flat_hash_map<std::string, uint32_t> slot_of{{RowField, 0}};
  std::vector<std::string> names{RowField};
  // Returns the slot of a cell name, giving a new name the next free number. names and slot_of
  // grow together, so names[s] is the name whose slot is s.
  auto slot = [&](std::string name) -> uint32_t {
    auto [it, fresh] = slot_of.try_emplace(std::move(name), static_cast<uint32_t>(names.size()));
    if (fresh) names.push_back(it->first);
    return it->second;
  };
  struct Bucket {
    std::vector<exec::Value> cells;
    std::vector<uint8_t> set;
    std::vector<uint32_t> order;
    // The pointer reaches into cells and holds only until the next put, which may resize them.
    exec::Value* find(uint32_t s) { return s < set.size() && set[s] ? &cells[s] : nullptr; }
    // Grown to every slot known so far, so that a bucket grows about once.
    void put(uint32_t s, exec::Value v, size_t known) {
      if (s >= set.size()) {
        cells.resize(std::max<size_t>(s + 1, known));
        set.resize(cells.size());
      }
      cells[s] = std::move(v);
      set[s] = 1;
      // put must be called only for a slot that find reports as unset. A second put would list the
      // slot twice, and the finished row would carry two entries for it, the later one read from a
      // cell already moved away.
      order.push_back(s);
    }
  };
  std::vector<Bucket> buckets;
  absl::flat_hash_map<std::string, size_t> index;
  // Rows meet their bucket by the key's text; a time's text is made once per
  // instant, not once per row.
  absl::flat_hash_map<base::Time, size_t> by_time;
  // Returns an index rather than a reference, as opening a bucket can move all the others. Times
  // are tried in by_time first; other values, and instants not met yet, go by their text in index.
  auto open = [&](const exec::Value& rowval) -> size_t {
    if (rowval.is_time()) {
      if (auto t = by_time.find(rowval.time()); t != by_time.end()) return t->second;
    }
    // The size before the insertion is the index that emplace_back fills just below, so the two
    // must stay together.
    auto [it, fresh] = index.try_emplace(timeKey(rowval), buckets.size());
    if (fresh) {
      buckets.emplace_back();
      buckets.back().put(0, rowval, names.size());
    }
    if (rowval.is_time()) by_time.emplace(rowval.time(), it->second);
    return it->second;
  };
  Ticker tick(ctx);
  if (fill) {
    int64_t n = spl::TimechartBuckets(Start, End, FillN, FillUnit, Step);
    // Checked before any bucket is made, so that a small step over a long range fails here rather
    // than after building all its rows. The number of series is not known yet and counts as 1.
    ORV_CHECK(spl::CheckBuckets(n, 1, MaxBuckets));
    const bool zoned = (FillUnit == "DAY" || FillUnit == "WEEK" || FillUnit == "MONTH" ||
                        FillUnit == "QUARTER" || FillUnit == "YEAR") &&
                       Loc && !(*Loc == absl::UTCTimeZone()) && Loc->name() != "UTC";
    // Local calendar units are walked with nextIn, because a day in a zone that changes its clocks
    // can last 23 or 25 hours and adding a fixed step would leave the local boundaries.
    if (zoned) {
      spl::Span span{FillN, FillUnit, Step};
      for (base::Time b = bucketIn(span, Start, Loc); b < End; b = nextIn(span, b, Loc)) {
        if (tick()) return base::Fail(tick.Err());
        open(exec::Value(b));
      }
    } else {
      const absl::Duration step = absl::FromChrono(Step);
      const base::Time origin = base::kZeroTime;
      // Start is rounded down to a multiple of the step counted from the origin. If it lies 12
      // minutes after the origin and the step is 5 minutes, the buckets begin at 10, 15, 20 and so
      // on. End itself opens no bucket.
      for (base::Time b = origin + absl::Floor(Start - origin, step); b < End; b += step) {
        if (tick()) return base::Fail(tick.Err());
        open(exec::Value(b));
      }
    }
  }
  // Done after the filling, so a bucket of the range whose rows are all dropped still appears.
  // Without the filling, such a bucket is never opened.
  std::vector<Row> rows = keepSeries(std::move(t.Rows));
  // A series label's slots, one per value, and whether a row of its own
  // (not the rest's) carried it.
  struct Label {
    std::vector<uint32_t> slots;
    bool series = false;
  };
  absl::flat_hash_map<std::string, Label> labels;
  bool other = false;
  std::string formatted;
  for (Row& r : rows) {
    if (tick()) return base::Fail(tick.Err());
    // The reference is taken anew for every row, since open may have grown the vector; nothing
    // below opens another bucket while b is in use.
    Bucket& b = buckets[open(r.Get(RowField))];
    const exec::Value& sv = r.Get(SeriesField);
    // A text is its own label: no copy to look it up.
    std::string_view label = sv.is_text() ? sv.text() : std::string_view(formatted = Format(sv));
    auto it = labels.find(absl::string_view(label.data(), label.size()));
    if (it == labels.end()) {
      it = labels.try_emplace(std::string(label)).first;
      for (const std::string& v : Values) {
        // With a single value column the label alone names the cell, such as "web". With count and
        // avg(x) the names are "count: web" and "avg(x): web". The columns further down are named
        // by the same rule, and must be, to reach the same slots.
        it->second.slots.push_back(slot(Values.size() == 1 ? std::string(label) : v + ": " + std::string(label)));
      }
    }
    for (size_t k = 0; k < Values.size(); k++) {
      const uint32_t s = it->second.slots[k];
      // A second row for the same bucket and label adds to the cell instead of replacing it, as
      // happens when several series were folded into the rest.
      if (exec::Value* sum = b.find(s)) {
        *sum = addValues(*sum, r.Get(Values[k]));
      } else {
        b.put(s, r.Get(Values[k]), names.size());
      }
    }
    if (r.Has(kOtherMark)) {
      other = true;
    } else {
      it->second.series = true;
    }
  }
  std::vector<std::string> order;
  for (const auto& [l, info] : labels) {
    if (info.series) order.push_back(l);
  }
  // The hash map yields its labels in no dependable order; the sort is what makes the columns come
  // out the same each time.
  std::sort(order.begin(), order.end());
  // Appended after the sort, so the rest is not placed by its own text.
  if (other) order.push_back(OtherStr);
  // Now the real counts are known: buckets opened by rows outside the range are included, and the
  // series are those left after the folding.
  if (fill) ORV_CHECK(spl::CheckBuckets(static_cast<int64_t>(buckets.size()), static_cast<int64_t>(order.size()), MaxBuckets));
  Table out;
  out.Columns = {RowField};
  // slot, and what it reads when empty: none or 0.
  std::vector<std::pair<uint32_t, exec::Value>> cells;
  for (const std::string& s : order) {
    for (const std::string& v : Values) {
      std::string cell = Values.size() == 1 ? s : v + ": " + s;
      out.Columns.push_back(cell);
      exec::Value empty;
      // A cell no row reached reads 0 for the values listed in Zero and null for the others: a
      // bucket without "web" events can show 0 for "count: web" and nothing for "avg(x): web".
      if (std::find(Zero.begin(), Zero.end(), v) != Zero.end()) empty = exec::Value(int64_t{0});
      cells.emplace_back(slot(std::move(cell)), std::move(empty));
    }
  }
  out.Columns = dedupe(out.Columns);
  out.Rows.reserve(buckets.size());
  for (Bucket& b : buckets) {
    for (const auto& [s, empty] : cells) {
      // Completes every row to the full set of columns. Cells added here come after those set by
      // rows, so the entries of two rows may be in different orders and have to be read by name.
      if (!b.find(s)) b.put(s, empty, names.size());
    }
    Row row;
    row.reserve(b.order.size());
    for (uint32_t s : b.order) row.mutable_entries().push_back(Entry{names[s], std::move(b.cells[s])});
    out.Rows.push_back(std::move(row));
  }
  return out;
}

std::string Pivot::Describe() const {
  std::string out = fmt::format("pivot {} by {}: {}", RowField, SeriesField, absl::StrJoin(Values, ", "));
  const std::string first = Values.empty() ? "" : Values[0];
  if (Where) {
    // Tested before Limit, as in keepSeries, so the text names the rule that really applies.
    out += fmt::format("; series where {} of {}", Where->String(), first);
  } else if (Limit >= 1) {
    out += fmt::format("; {} {} series by sum of {}", Bottom ? "bottom" : "top", Limit, first);
    if (UseOther) out += ", the rest as " + base::Quote(OtherStr);
  }
  // When Zero is as long as Values, every empty cell reads 0 and the text says nothing of them.
  if (!Values.empty() && Zero.empty()) {
    out += "; empty cells null";
  } else if (Zero.size() < Values.size()) {
    out += "; empty cells 0 for " + absl::StrJoin(Zero, ", ") + ", null otherwise";
  }
  return out;
}

// ---- timechart ----

namespace {

// The series of chart's and timechart's by field, in a column of its own: the
// aggregations read the field as the rows hold it, as in SQL, not the text
// the series is named by.
constexpr std::string_view kSeries = "\x1fseries";
// timechart's buckets, also in a column of their own: first, last and the
// aggregations of _time read each event's time, as in SQL.
constexpr std::string_view kBucket = "\x1f" "bucket";

// Adds the text each row's series is named by, leaving the by field itself as it was. A row
// without a value joins the series null_str, or is dropped when use_null is off.
base::Result<Table> seriesOf(const base::Context& ctx, Table t, const std::string& by, bool use_null,
                             const std::string& null_str) {
  Table out;
  out.Columns = withColumn(t.Columns, std::string(kSeries));
  Ticker tick(ctx);
  for (Row& r : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    const exec::Value& sv = r.Get(by);
    if (sv.is_null()) {
      if (!use_null) continue;
      r.Set(std::string(kSeries), exec::Value(null_str));
    } else {
      r.Set(std::string(kSeries), exec::Value(ToStringOrEmpty(sv)));
    }
    out.Rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Puts each event in its time bucket, lets Stats group by bucket and series, and renames the
// bucket column back to _time. With a split field a Pivot then turns the series into columns and
// fills the gaps; without one the gaps are filled here.
base::Result<Table> Timechart::Apply(const base::Context& ctx, Table t) {
  const spl::TimechartCmd& c = *Cmd;
  if (!hasColumn(t.Columns, "_time")) return base::Fail("timechart needs the _time field");
  spl::Span span;
  if (c.Span.empty() || base::ToLower(c.Span) == "auto") {
    span = spl::BinsSpan(absl::ToChronoNanoseconds(env.Latest - env.Earliest), 100);
  } else {
    auto s = spl::ParseSpan(c.Span);
    if (!s) return base::Wrap(std::move(s).error(), "timechart");
    span = *s;
  }
  // A split field the rows do not hold is one each row lacks: the null
  // series with usenull, as over a field no row has a value of. Only past a
  // step that made rows anew is a name without a column no field at all.
  if (!c.By.empty() && !hasColumn(t.Columns, c.By) && !c.UseNull && !t.Events) {
    return base::Failf("timechart: field {} does not exist", c.By);
  }
  Table copies;
  copies.Columns = t.Columns;
  if (!c.By.empty()) addColumn(copies, c.By);
  Ticker tick(ctx);
  for (const Row& r : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    const exec::Value& tv = r.Get("_time");
    // A row whose _time is missing or is not a time belongs to no bucket and is left out of every
    // aggregation.
    if (!tv.is_time()) continue;
    Row copy = copyRow(r);
    copy.Set(kBucket, exec::Value(bucketIn(span, tv.time(), env.Loc)));
    copies.Rows.push_back(std::move(copy));
  }
  addColumn(copies, std::string(kBucket));
  if (!c.By.empty()) {
    auto series = seriesOf(ctx, std::move(copies), c.By, c.UseNull, c.NullStr);
    if (!series) return base::Wrap(std::move(series).error(), "timechart");
    copies = std::move(*series);
  }
  Stats stats;
  stats.Aggs = c.Aggs;
  stats.By = {std::string(kBucket)};
  if (!c.By.empty()) stats.By.push_back(std::string(kSeries));
  stats.env = env;
  auto grouped = stats.Apply(ctx, std::move(copies));
  if (!grouped) return base::Wrap(std::move(grouped).error(), "timechart");
  // The name has to change both in the column list and in each row's entries; Pivot and the index
  // below read the rows by "_time".
  for (std::string& col : grouped->Columns) {
    if (col == kBucket) col = "_time";
  }
  for (Row& row : grouped->Rows) {
    for (Entry& e : row.mutable_entries()) {
      if (e.name == kBucket) e.name = "_time";
    }
  }
  std::vector<std::string> names;
  for (const spl::Agg& a : c.Aggs) names.push_back(a.DefaultName());
  if (!c.By.empty()) {
    Pivot p;
    p.RowField = "_time";
    p.SeriesField = std::string(kSeries);
    p.Values = names;
    p.Zero = spl::CountingNames(c.Aggs);
    p.Limit = c.Limit;
    p.Bottom = c.Bottom;
    p.UseOther = c.UseOther;
    p.OtherStr = c.OtherStr;
    // Without Cont the range and step stay unset, which keeps Pivot from opening buckets that have
    // no rows.
    if (c.Cont) {
      p.Start = env.Earliest;
      p.End = env.Latest;
      p.Step = span.Dur;
      p.FillN = span.N;
      p.FillUnit = std::string(span.Unit);
      p.Loc = env.Loc;
      p.MaxBuckets = env.MaxBuckets;
    }
    return p.Apply(ctx, std::move(*grouped));
  }
  if (!c.Cont) return grouped;
  int64_t n = spl::TimechartBuckets(env.Earliest, env.Latest, span.N, span.Unit, span.Dur);
  ORV_CHECK(spl::CheckBuckets(n, 1, env.MaxBuckets));
  absl::flat_hash_map<std::string, size_t> index;
  // The bucket is the only group field on this path, so each key stands for one grouped row, and
  // the loop below can move that row out.
  for (size_t i = 0; i < grouped->Rows.size(); i++) index[timeKey(grouped->Rows[i].Get("_time"))] = i;
  const std::vector<std::string> zero = spl::CountingNames(c.Aggs);
  const std::vector<std::string> lists = ListNames(c.Aggs);
  Table out;
  out.Columns = grouped->Columns;
  // The output follows this walk, not the grouped rows' order. The start is rounded down to its
  // bucket, so the first row's time may lie before Earliest, while Latest itself opens no bucket.
  for (base::Time b = bucketIn(span, env.Earliest, env.Loc); b < env.Latest; b = nextIn(span, b, env.Loc)) {
    if (tick()) return base::Fail(tick.Err());
    auto it = index.find(timeKey(exec::Value(b)));
    if (it != index.end()) {
      out.Rows.push_back(std::move(grouped->Rows[it->second]));
      continue;
    }
    Row row;
    row.Set("_time", exec::Value(b));
    for (const std::string& name : names) {
      bool counting = std::find(zero.begin(), zero.end(), name) != zero.end();
      bool listing = std::find(lists.begin(), lists.end(), name) != lists.end();
      // An empty bucket reads as the aggregation would over no rows: 0 for the counting ones, an
      // empty list for values and list, null for the rest.
      row.Set(name, counting ? exec::Value(int64_t{0}) : listing ? exec::Value(exec::Value::List{}) : exec::Value());
    }
    out.Rows.push_back(std::move(row));
  }
  return out;
}

std::string Timechart::Describe() const {
  std::string out = "timechart " + describeAggs(Cmd->Aggs);
  if (!Cmd->Span.empty()) out += " span=" + Cmd->Span;
  if (!Cmd->By.empty()) out += " by " + Cmd->By;
  return out;
}

// ---- chart ----

base::Result<Table> Chart::Apply(const base::Context& ctx, Table t) {
  const spl::ChartCmd& c = *Cmd;
  // Binning rewrites the Over column before anything is grouped, so the groups form on the bins. A
  // span takes precedence over a number of bins.
  if (!c.Over.empty() && !c.Span.empty()) {
    Bin b;
    b.Field = c.Over;
    b.Span = c.Span;
    b.env = env;
    b.Kinds = Kinds;
    auto binned = b.Apply(ctx, std::move(t));
    if (!binned) return base::Wrap(std::move(binned).error(), "chart");
    t = std::move(*binned);
  } else if (!c.Over.empty() && c.Bins > 0) {
    auto binned = chartBins(ctx, std::move(t), c.Over, c.Bins, &env);
    if (!binned) return base::Wrap(std::move(binned).error(), "chart");
    t = std::move(*binned);
  }
  Stats stats;
  stats.Aggs = c.Aggs;
  stats.env = env;
  stats.Kinds = Kinds;
  if (c.By.empty()) {
    // With neither Over nor By there are no group fields, and all rows are aggregated together.
    if (!c.Over.empty()) stats.By = {c.Over};
    return stats.Apply(ctx, std::move(t));
  }
  stats.By = {c.Over, c.By};
  // No row counts, but the answer is the pivot's all the same, as SQL's is.
  if (!hasColumn(t.Columns, c.Over) || (!hasColumn(t.Columns, c.By) && !c.UseNull)) t.Rows.clear();
  stats.By = {c.Over, std::string(kSeries)};
  auto series = seriesOf(ctx, std::move(t), c.By, c.UseNull, c.NullStr);
  if (!series) return base::Wrap(std::move(series).error(), "chart");
  auto grouped = stats.Apply(ctx, std::move(*series));
  if (!grouped) return base::Wrap(std::move(grouped).error(), "chart");
  Pivot p;
  p.RowField = c.Over;
  p.SeriesField = std::string(kSeries);
  // Only the value names are passed on. Zero is left unset, so a combination without rows reads
  // null even for a count, and with no range or step given no row values are filled in.
  for (const spl::Agg& a : c.Aggs) p.Values.push_back(a.DefaultName());
  p.Limit = c.Limit;
  p.Bottom = c.Bottom;
  p.UseOther = c.UseOther;
  p.OtherStr = c.OtherStr;
  // Once Where is set, the Limit and OtherStr passed above have no effect, since keepSeries turns
  // to whereSeries first.
  if (c.Where) {
    SeriesWhere w;
    w.Agg = c.Where->Agg;
    w.Top = c.Where->Top;
    w.Bottom = c.Where->Bottom;
    w.NotIn = c.Where->NotIn;
    w.Op = c.Where->Op;
    w.Value = c.Where->Value;
    p.Where = w;
  }
  return p.Apply(ctx, std::move(*grouped));
}

std::string Chart::Describe() const {
  std::string out = "chart " + describeAggs(Cmd->Aggs);
  if (!Cmd->Over.empty()) out += " over " + Cmd->Over;
  if (!Cmd->By.empty()) out += " by " + Cmd->By;
  return out;
}

}  // namespace orvanel::exec
