// stats, eventstats, streamstats, top and rare.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>

#include "internal/base/text.h"
#include "internal/exec/agg.h"
#include "internal/exec/eval.h"
#include "internal/exec/sort.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/commands.h"
#include "internal/spl/printer.h"
#include "internal/spl/span.h"

namespace orvanel::exec {

namespace {

std::string WithBy(std::string head, const std::vector<spl::Agg>& aggs, const std::vector<std::string>& by) {
  head += describeAggs(aggs);
  if (!by.empty()) head += " by " + absl::StrJoin(by, ", ");
  return head;
}

// One aggregation of streamstats over a window that only grows (no window
// nor time_window): each row is taken once, through the aggregation's own
// reading of it, and the running functions keep their result as they go,
// giving what the aggregation gives over the whole window. The others
// (median, mode, stdev and the like) keep their values and reckon again.
class running {
 public:
  running(const agg& a, bool allnum) : a_(a) {
    a_.reset();
    const std::string& f = a_.fn;
    kind_ = f == "count"                     ? kCount
            : f == "sum" || f == "sumsq"     ? kSum
            : f == "avg"                     ? kAvg
            : f == "min" || f == "max"       ? kMinMax
            : f == "dc" || f == "estdc"      ? kDistinct
            : f == "list"                    ? kList
            : f == "values"                  ? kValues
            : f == "first" || f == "latest"  ? kLatest
            : f == "last" || f == "earliest" ? kEarliest
                                             : kOther;
    squares_ = f == "sumsq";
    check_numbers_ = allnum && spl::NumericAgg(a_.spec.Func) && !a_.spec.Field.empty();
  }

  void add(const Row& row) {
    if (err_) return;
    if (check_numbers_ && !blank_) {
      const Value& v = row.Get(a_.spec.Field);
      if (!v.is_null() && !ToNumber(v)) blank_ = true;
    }
    // A failed read fails the results that would have read it, not this
    // row's (with current=false it may be in no result at all).
    if (auto st = a_.add(row); !st) {
      err_ = st.error();
      return;
    }
    if (kind_ == kCount || kind_ == kOther) return;
    for (double x : a_.numbers) {
      nums_++;
      const double v = squares_ ? x * x : x;
      sum_ += v;
      exact_.add(v);
    }
    a_.numbers.clear();
    squares_of_times_.ms2 += a_.squares.ms2;
    a_.squares = {};
    for (int64_t x : a_.time_ms) {
      ms_sum_ += x;
      ms_n_++;
    }
    a_.time_ms.clear();
    for (const Value& v : a_.vals) take(v, a_.times.size() == a_.vals.size() ? &a_.times.back() : nullptr);
    a_.vals.clear();
    a_.times.clear();
  }

  // allnum=true: a value that is not a number leaves the result blank.
  bool blank() const { return blank_; }

  base::Result<Value> result() {
    if (err_) return base::Fail(*err_);
    switch (kind_) {
      case kCount:
      case kOther:
        return a_.result();
      case kSum:
        if (!squares_ && ms_n_ == nums_ && nums_ > 0) return Value(exactDouble(ms_sum_) / 1000.);
        if (auto v = exact_.value(); nums_ > 0 && v) return Value(squares_ ? *v + squares_of_times_.seconds() : *v);
        return Value(squares_ ? sum_ + squares_of_times_.seconds() : sum_);
      case kAvg:
        if (nums_ == 0) return Value();
        if (ms_n_ == nums_) return Value(exactDouble(ms_sum_) / static_cast<double>(nums_) / 1000.);
        if (auto v = exact_.value()) return Value(*v / static_cast<double>(nums_));
        return Value(sum_ / static_cast<double>(nums_));
      case kMinMax:
        if (seen_ == 0) return Value();
        if (numeric_ == seen_) return first_text_ ? Value(FormatNumber(best_num_)) : Value(best_num_);
        return Value(best_text_);
      case kDistinct:
        return Value(static_cast<int64_t>(distinct_.size()));
      case kList:
      case kValues:
        if (changed_) {
          Value::List out(texts_.begin(), texts_.end());
          made_ = Value(out);
          changed_ = false;
        }
        return made_;
      case kLatest:
      case kEarliest:
        if (seen_ == 0) return Value();
        if (!timed_) return Plain(kind_ == kLatest ? front_ : back_);
        return Plain(best_);
    }
    return Value();
  }

 private:
  enum Kind { kCount, kSum, kAvg, kMinMax, kDistinct, kList, kValues, kLatest, kEarliest, kOther };
  static constexpr size_t kListCap = 100;  // as the aggregation's list keeps

  // A list's text for the picks; any other value as it is.
  static Value Plain(const Value& v) { return v.is_list() ? Value(ToStringOrEmpty(v)) : v; }

  // One value the aggregation took, with the row's time when it had one.
  void take(const Value& v, const double* time) {
    seen_++;
    switch (kind_) {
      case kMinMax: {
        const bool want_max = a_.fn == "max";
        if (seen_ == 1) first_text_ = v.is_text();
        std::string s = ToStringOrEmpty(v);
        if (seen_ == 1 || (want_max ? best_text_ < s : s < best_text_)) best_text_ = std::move(s);
        if (auto x = ToNumber(v)) {
          if (numeric_ == 0 || picks(*x, best_num_, want_max)) best_num_ = *x;
          numeric_++;
        }
        return;
      }
      case kDistinct:
        distinct_.insert(ToStringOrEmpty(v));
        return;
      case kList:
        if (texts_.size() < kListCap) {
          texts_.push_back(ToStringOrEmpty(v));
          changed_ = true;
        }
        return;
      case kValues: {
        std::string s = ToStringOrEmpty(v);
        auto at = std::lower_bound(texts_.begin(), texts_.end(), s);
        if (at == texts_.end() || *at != s) {
          texts_.insert(at, std::move(s));
          changed_ = true;
        }
        return;
      }
      case kLatest:
      case kEarliest:
        if (seen_ == 1) front_ = v;
        back_ = v;
        timed_ = timed_ && time != nullptr;
        if (timed_ && (seen_ == 1 || (kind_ == kLatest ? *time > best_time_ : *time < best_time_))) {
          best_ = v;
          best_time_ = *time;
        }
        return;
      default:
        return;
    }
  }

  agg a_;
  Kind kind_;
  bool squares_ = false;
  bool check_numbers_ = false;
  bool blank_ = false;
  std::optional<base::Error> err_;
  int64_t seen_ = 0;  // values taken
  // sum, sumsq, avg: in the order taken, as the aggregation adds them.
  int64_t nums_ = 0;
  double sum_ = 0;
  exactSum exact_;  // sum, avg and sumsq of numbers that sum exactly
  timeSquares squares_of_times_;  // sumsq: exact, as the aggregation keeps it
  // sum, avg: the times' milliseconds, exactly, while every number was one.
  __int128 ms_sum_ = 0;
  int64_t ms_n_ = 0;
  // min, max: the numbers' best while every value is one, else the texts'.
  int64_t numeric_ = 0;
  double best_num_ = 0;
  std::string best_text_;
  bool first_text_ = false;
  absl::flat_hash_set<std::string> distinct_;
  // list: the first texts; values: every text once, sorted.
  std::vector<std::string> texts_;
  bool changed_ = true;
  Value made_;
  // The picks: the first and last values, and the latest or earliest of
  // timed ones while every value had its row's time.
  Value front_, back_, best_;
  double best_time_ = 0;
  bool timed_ = true;
};

}  // namespace

base::Result<Table> Stats::Apply(const base::Context& ctx, Table t) {
  std::vector<std::string> keys;
  t = eachValueOfBy(std::move(t), By, keys);
  ORV_CHECK(rateNeedsTime(Aggs, Kinds));
  auto aggs = ORV_TRY(newAggs("stats", Aggs, &env));
  for (const agg& a : aggs) {
    if (std::find(By.begin(), By.end(), a.name) != By.end()) {
      return base::Failf("stats: the output field {} is produced twice; use AS to name one of them", a.name);
    }
  }
  Table out;
  out.Columns = By;
  for (const agg& a : aggs) out.Columns.push_back(a.name);
  auto emit = [&](const std::vector<Value>& vals, Row res) {
    Row row;
    row.reserve(By.size() + aggs.size());
    for (size_t i = 0; i < By.size(); i++) row.Set(By[i], vals[i]);
    for (Entry& e : res.mutable_entries()) row.mutable_entries().push_back(std::move(e));
    out.Rows.push_back(std::move(row));
  };
  Ticker tick(ctx);
  if (streamable(aggs)) {
    // Plain fields and counts: one pass, no row lists.
    std::vector<group> groups = ORV_TRY(groupAggregate(ctx, std::move(t), keys, aggs));
    if (!By.empty()) sortGroups(groups);
    for (group& g : groups) {
      if (tick()) return base::Fail(tick.Err());
      Row res;
      res.reserve(g.aggs.size());
      for (const agg& a : g.aggs) res.Set(a.name, ORV_TRY(a.result()));
      emit(g.vals, std::move(res));
    }
    return out;
  }
  std::vector<group> groups;
  if (By.empty()) {
    group all;
    for (const Row& r : t.Rows) all.rows.push_back(&r);
    groups.push_back(std::move(all));
  } else {
    groups = groupRows(t, keys);
    sortGroups(groups);
  }
  for (const group& g : groups) {
    if (tick()) return base::Fail(tick.Err());
    emit(g.vals, ORV_TRY(aggregate(aggs, g.rows)));
  }
  return out;
}

std::string Stats::Describe() const { return WithBy("stats ", Aggs, By); }

base::Result<Table> Eventstats::Apply(const base::Context& ctx, Table t) {
  ORV_CHECK(rateNeedsTime(Aggs, Kinds));
  auto aggs = ORV_TRY(newAggs("eventstats", Aggs, &env));
  absl::flat_hash_map<std::string, Row> filed;
  if (By.empty()) {
    std::vector<const Row*> all;
    for (const Row& r : t.Rows) all.push_back(&r);
    filed[""] = ORV_TRY(aggregate(aggs, all));
  } else {
    for (const group& g : groupRows(t, By)) filed[g.key] = ORV_TRY(aggregate(aggs, g.rows));
  }
  for (const agg& a : aggs) addColumn(t, a.name);
  Ticker tick(ctx);
  std::vector<size_t> place(aggs.size(), 0);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    auto [key, ok] = groupKey(row, By);
    auto it = ok ? filed.find(key) : filed.end();
    for (size_t k = 0; k < aggs.size(); k++) {
      row.Set(aggs[k].name, it == filed.end() ? aggs[k].Missing() : it->second.Get(aggs[k].name), place[k]);
    }
  }
  Table out;
  out.Columns = std::move(t.Columns);
  out.Rows = std::move(t.Rows);
  return out;
}

std::string Eventstats::Describe() const { return WithBy("eventstats ", Aggs, By); }

base::Result<bool> Streamstats::holds(const spl::Expr* e, const Row& row) const {
  evaluator ev(&env, &row);
  Value v = ORV_TRY(ev.eval(e));
  auto t = Truth(v);
  return t && *t;
}

base::Result<Table> Streamstats::Apply(const base::Context& ctx, Table t) {
  ORV_CHECK(rateNeedsTime(Aggs, Kinds));
  auto aggs = ORV_TRY(newAggs("streamstats", Aggs, &env));
  absl::Duration w;
  const bool timed = !TimeWindow.empty();
  if (timed) {
    auto span = spl::ParseSpan(TimeWindow);
    if (!span) return base::Wrap(std::move(span).error(), "streamstats time_window");
    if (span->Calendar()) {
      return base::Failf(
          "streamstats time_window: {} is a calendar span; use seconds, minutes, hours, days or weeks",
          TimeWindow);
    }
    if (!hasColumn(t.Columns, "_time")) return base::Fail("streamstats time_window needs the _time field");
    w = absl::FromChrono(span->Dur);
  }
  for (const agg& a : aggs) addColumn(t, a.name);
  const size_t n = t.Rows.size();
  Ticker tick(ctx);
  // Segments, then each row's key as a number, equal for equal keys: a
  // text a row outgrew the caches at 40k rows, and the passes below compare
  // and look up numbers.
  std::vector<int64_t> segment(n);
  std::vector<uint32_t> keys(n);
  std::vector<bool> keyed(n);
  absl::flat_hash_map<std::string, uint32_t> ids;
  std::string last_key;
  uint32_t last_id = 0;
  int64_t counter = 0;
  bool prev_after = false;
  for (size_t i = 0; i < n; i++) {
    if (tick()) return base::Fail(tick.Err());
    auto [key, ok] = groupKey(t.Rows[i], By);
    // Rows of one key in a row (every row, without by) need no hash.
    if (i == 0 || key != last_key) {
      last_id = ids.try_emplace(key, static_cast<uint32_t>(ids.size())).first->second;
      last_key = std::move(key);
    }
    keys[i] = last_id;
    keyed[i] = ok;
    if (i > 0 && ResetOnChange && keys[i] != keys[i - 1]) counter++;
    if (ResetBefore) {
      auto h = holds(ResetBefore.get(), t.Rows[i]);
      if (!h) return base::Wrap(std::move(h).error(), "streamstats reset_before");
      if (*h) counter++;
    }
    if (prev_after) counter++;
    if (ResetAfter) {
      auto h = holds(ResetAfter.get(), t.Rows[i]);
      if (!h) return base::Wrap(std::move(h).error(), "streamstats reset_after");
      prev_after = *h;
    }
    segment[i] = counter;
  }
  // Every row's results are made from the rows as they came and written
  // only at the end: an aggregation may read a field it also writes (sum(k)
  // AS k), and it reads the value each row had, as SQL's window does. One
  // block for them all: a vector a row was an allocation a row.
  const size_t m = aggs.size();
  std::vector<Value> results(n * m);
  std::vector<bool> made(n);
  if (Window == 0 && !timed) {
    // Each row's window is every earlier row of its key in its segment, and
    // itself with current=true: one running aggregation per key takes it.
    // A key's state holds for the segment it was made in; one met again
    // in a later segment starts afresh.
    struct state {
      int64_t segment = -1;
      int64_t rows = 0;
      std::vector<running> run;
    };
    std::vector<state> states(ids.size());
    for (size_t j = 0; j < n; j++) {
      if (tick()) return base::Fail(tick.Err());
      const Row& row = t.Rows[j];
      if (!keyed[j]) continue;
      state& st = states[keys[j]];
      if (st.segment != segment[j]) {
        st.segment = segment[j];
        st.rows = 0;
        st.run.clear();
        for (const agg& a : aggs) st.run.emplace_back(a, AllNum);
      }
      int64_t& rows = st.rows;
      std::vector<running>& run = st.run;
      auto take = [&] {
        rows++;
        for (running& r : run) r.add(row);
      };
      if (Current) take();
      if (rows > 0) {
        made[j] = true;
        for (size_t k = 0; k < m; k++) {
          Value v = ORV_TRY(run[k].result());
          results[j * m + k] = run[k].blank() ? Value() : std::move(v);
        }
      }
      if (!Current) take();
    }
  } else {
    auto time_of = [&](size_t i) {
      const Value& v = t.Rows[i].Get("_time");
      return v.is_time() ? v.time() : base::kZeroTime;
    };
    for (size_t j = 0; j < n; j++) {
      if (!keyed[j]) continue;
      std::vector<const Row*> window;
      int64_t places = 0;
      const base::Time tj = timed ? time_of(j) : base::kZeroTime;
      for (size_t l = Current ? j + 1 : j; l-- > 0;) {
        // The walk back is the step's work: a long one stops with the search.
        if (tick()) return base::Fail(tick.Err());
        if (segment[l] != segment[j]) break;
        if (timed) {
          absl::Duration d = time_of(l) - tj;
          if (d > w || d < -w) break;
        }
        const bool mine = keyed[l] && keys[l] == keys[j];
        if (Window > 0 && (mine || Global)) {
          if (places == Window) break;
          places++;
        }
        if (mine) window.push_back(&t.Rows[l]);
      }
      if (window.empty()) continue;
      std::reverse(window.begin(), window.end());
      Row res = ORV_TRY(aggregate(aggs, window));
      made[j] = true;
      for (size_t k = 0; k < m; k++) {
        const agg& a = aggs[k];
        bool blank = false;
        if (AllNum && spl::NumericAgg(a.spec.Func) && !a.spec.Field.empty()) {
          for (const Row* r : window) {
            const Value& v = r->Get(a.spec.Field);
            if (!v.is_null() && !ToNumber(v)) blank = true;
          }
        }
        results[j * m + k] = blank ? Value() : res.Get(a.name);
      }
    }
  }
  std::vector<size_t> place(m, 0);
  for (size_t j = 0; j < n; j++) {
    Row& row = t.Rows[j];
    if (j + kAhead < n && m > 0) t.Rows[j + kAhead].Prefetch(place[0]);
    for (size_t k = 0; k < m; k++) {
      row.Set(aggs[k].name, made[j] ? std::move(results[j * m + k]) : aggs[k].Missing(), place[k]);
    }
  }
  Table out;
  out.Columns = std::move(t.Columns);
  out.Rows = std::move(t.Rows);
  return out;
}

std::string Streamstats::Describe() const {
  std::string out = WithBy("streamstats ", Aggs, By);
  if (!Current) out += " current=false";
  if (Window > 0) {
    out += fmt::format(" window={}", Window);
    if (!Global) out += " global=false";
  }
  if (ResetOnChange) out += " reset_on_change";
  if (ResetBefore) out += " reset_before=" + spl::FormatExpr(ResetBefore);
  if (ResetAfter) out += " reset_after=" + spl::FormatExpr(ResetAfter);
  if (!TimeWindow.empty()) out += " time_window=" + TimeWindow;
  if (AllNum) out += " allnum";
  return out;
}

// ---- top and rare ----

base::Result<Table> Top::Apply(const base::Context& ctx, Table t) {
  // Events carry whichever fields they hold, as in SQL: a field that none of
  // them has (no events at all, say) counts nothing rather than failing.
  for (const auto* list : {&By, &Fields}) {
    for (const std::string& f : *list) {
      if (!t.Events && !hasColumn(t.Columns, f)) return base::Failf("field {} does not exist", f);
    }
  }
  struct Entry {
    std::vector<Value> vals;
    int64_t count = 0;
  };
  struct Bucket {
    std::vector<Value> vals;
    std::vector<Entry> entries;
    absl::flat_hash_map<std::string, size_t> index;
    int64_t total = 0;
  };
  std::vector<Bucket> buckets;
  absl::flat_hash_map<std::string, size_t> bucket_of;
  Ticker tick(ctx);
  for (const Row& r : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    auto [bk, bok] = groupKey(r, By);
    if (!bok) continue;
    auto [ck, cok] = groupKey(r, Fields);
    if (!cok) continue;
    auto [bit, bfresh] = bucket_of.try_emplace(bk, buckets.size());
    if (bfresh) {
      Bucket b;
      for (const std::string& f : By) b.vals.push_back(r.Get(f));
      buckets.push_back(std::move(b));
    }
    Bucket& b = buckets[bit->second];
    auto [eit, efresh] = b.index.try_emplace(ck, b.entries.size());
    if (efresh) {
      Entry e;
      for (const std::string& f : Fields) e.vals.push_back(r.Get(f));
      b.entries.push_back(std::move(e));
    }
    // A bucket or entry of 5 and "5" holds the number.
    auto hold = [&](std::vector<Value>& vals, const std::vector<std::string>& names) {
      for (size_t i = 0; i < vals.size(); i++) {
        const Value& v = r.Get(names[i]);
        if (vals[i].is_text() && (v.is_int() || v.is_float())) vals[i] = v;
      }
    };
    if (!bfresh) hold(b.vals, By);
    if (!efresh) hold(b.entries[eit->second].vals, Fields);
    b.entries[eit->second].count++;
    b.total++;
  }
  std::vector<std::vector<Value>*> by_vals, counted_vals;
  for (Bucket& b : buckets) {
    by_vals.push_back(&b.vals);
    for (Entry& e : b.entries) counted_vals.push_back(&e.vals);
  }
  holdKeyNumbers(by_vals);
  holdKeyNumbers(counted_vals);
  {
    // SQL places a bucket's keys among the rows of all its counted values.
    std::vector<const std::vector<Value>*> keys;
    std::vector<int64_t> rows;
    for (const Bucket& b : buckets) {
      keys.push_back(&b.vals);
      rows.push_back(static_cast<int64_t>(b.entries.size()));
    }
    const KeyOrder order(std::move(keys), rows);
    Permute(buckets, SortedOrder(buckets.size(), [&](uint32_t x, uint32_t y) { return order.Compare(x, y) < 0; }));
  }
  Table out;
  // A field named twice is one column.
  for (const auto* list : {&By, &Fields}) {
    for (const std::string& f : *list) {
      if (!hasColumn(out.Columns, f)) out.Columns.push_back(f);
    }
  }
  if (ShowCount) out.Columns.push_back(CountField);
  if (ShowPerc) out.Columns.push_back(PercentField);
  for (Bucket& b : buckets) {
    auto& es = b.entries;
    std::vector<const std::vector<Value>*> keys;
    for (const Entry& e : es) keys.push_back(&e.vals);
    const KeyOrder order(std::move(keys));
    Permute(es, SortedOrder(es.size(), [&](uint32_t x, uint32_t y) {
              if (es[x].count != es[y].count) return Rare ? es[x].count < es[y].count : es[x].count > es[y].count;
              return order.Compare(x, y) < 0;
            }));
    size_t listed = Limit > 0 && static_cast<size_t>(Limit) < es.size() ? static_cast<size_t>(Limit) : es.size();
    // With the rest's row a counted field is one column beside its label,
    // so each value is its text (a multivalue stays a list), as in SQL; one
    // also grouped by keeps its group's value.
    const bool folds = UseOther && Limit > 0;
    auto percentOf = [&](int64_t count) { return 100.0 * static_cast<double>(count) / static_cast<double>(b.total); };
    auto emit = [&](const std::vector<Value>* vals, int64_t count, double percent) {
      Row row;
      for (size_t i = 0; i < By.size(); i++) row.Set(By[i], b.vals[i]);
      for (size_t i = 0; i < Fields.size(); i++) {
        if (!vals) {
          row.Set(Fields[i], Value(OtherStr));
        } else if (folds && !(*vals)[i].is_list() && !std::count(By.begin(), By.end(), Fields[i])) {
          row.Set(Fields[i], Value(ToStringOrEmpty((*vals)[i])));
        } else {
          row.Set(Fields[i], (*vals)[i]);
        }
      }
      if (ShowCount) row.Set(CountField, Value(count));
      if (ShowPerc) row.Set(PercentField, Value(percent));
      out.Rows.push_back(std::move(row));
    };
    for (size_t i = 0; i < listed; i++) emit(&es[i].vals, es[i].count, percentOf(es[i].count));
    if (UseOther && listed < es.size()) {
      // The rest's percent is the sum of its rows' percents, to the last
      // digit of SQL's sum.
      int64_t rest = 0;
      double percent = 0;
      for (size_t i = listed; i < es.size(); i++) {
        rest += es[i].count;
        percent += percentOf(es[i].count);
      }
      emit(nullptr, rest, percent);
    }
  }
  return out;
}

std::string Top::Describe() const {
  std::string out = fmt::format("{} {} {}", Rare ? "rare" : "top", Limit, absl::StrJoin(Fields, ", "));
  if (!By.empty()) out += " by " + absl::StrJoin(By, ", ");
  if (UseOther) out += ", the rest as " + base::Quote(OtherStr);
  return out;
}

}  // namespace orvanel::exec
