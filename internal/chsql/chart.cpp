// Time buckets: bin, timechart (filled in SQL, or pivoted by the engine with
// a split field) and the bins of chart.
#include <cmath>

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/chsql/internal_builder.h"
#include "internal/spl/buckets.h"

namespace orvanel::chsql {

namespace {

std::string Interval(const spl::Span& s) { return fmt::format("INTERVAL {} {}", s.N, s.Unit); }

bool EqualFoldAuto(std::string_view s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; i++) {
    if ((s[i] | 0x20) != "auto"[i]) return false;
  }
  return true;
}

}  // namespace

std::string Builder::bucket(const std::string& t, const spl::Span& span) const {
  const std::string z = lit(span.Zoned() ? location().name() : "UTC");
  return "toDateTime64(toStartOfInterval(" + t + ", " + Interval(span) + ", " + z + "), 3, " + z + ")";
}

void Builder::setColumn(std::string_view name, const std::string& value, Kind kind,
                        const std::vector<std::string>& clauses) {
  const std::string item = value + " AS " + q(name);
  std::string sql = wrap(schema_->Lookup(name) ? "* REPLACE (" + item + ")" : "*, " + item, clauses);
  chsql::Schema s = schema_->clone();
  s.set(name, kind);
  commit(std::move(sql), std::move(s));
}

base::Status Builder::bin(const spl::BinCmd& b) {
  Ref f = ref(b.Field);
  if (!f.present) return base::Failf("bin: field {} does not exist", b.Field);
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
  } else {
    if (!std::isfinite(*number)) return base::Failf("bin: span {} is not a finite number", Q(b.Span));
    const std::string n = numOf(f.sql, f.kind), s = numberSQL(b.Span);
    v = "floor(" + n + " / " + s + ") * " + s;
    kind = Kind::kNumber;
  }
  const std::string out = b.As.empty() ? b.Field : b.As;
  const std::string list =
      (schema_->Lookup(out) ? "* EXCEPT (" + q(out) + "), " : std::string("*, ")) + v + " AS " + q(out);
  chsql::Schema s = schema_->clone();
  s.set(out, kind);
  std::string sql = wrap(list, {});
  commit(std::move(sql), std::move(s));
  return base::kOk;
}

base::Status Builder::timechart(const spl::TimechartCmd& t) {
  Ref tm = ref("_time");
  if (!tm.present || tm.kind != Kind::kTime) return base::Fail("timechart needs the _time field");
  spl::Span span;
  if (t.Span.empty() || EqualFoldAuto(t.Span)) {
    span = spl::BinsSpan(absl::ToChronoNanoseconds(latest_ - earliest_), 100);
  } else {
    auto s = spl::ParseSpan(t.Span);
    if (!s) return base::Wrap(s.error(), "timechart");
    span = *s;
  }
  const bool building = opts_.Summary && opts_.Summary->Build && !sumDone_;
  if (building) return base::Fail("timechart: building a summary is not supported yet");
  if (opts_.Summary && !sumDone_) return base::Fail("timechart: reading a summary is not supported yet");
  dropHidden();
  chsql::Schema next;
  next.set("_time", Kind::kTime);
  std::vector<std::string> keys{bucket(tm.sql, span) + " AS `_time`"}, group{"`_time`"}, conds;
  if (!t.By.empty()) {
    Ref x = ref(t.By);
    std::string series;
    Kind kind = Kind::kString;
    if (!x.present) {
      if (!t.UseNull) return base::Failf("timechart: field {} does not exist", t.By);
      series = lit(t.NullStr);
    } else if (t.UseNull) {
      series = "if(" + x.sql + " IS NULL, " + lit(t.NullStr) + ", " + strOf(x.sql, x.kind) + ")";
    } else {
      conds.push_back(x.sql + " IS NOT NULL");
      series = x.kind == Kind::kDynamic ? "toString(" + x.sql + ")" : x.sql;
      kind = x.kind == Kind::kDynamic ? Kind::kString : x.kind;
    }
    keys.push_back(series + " AS " + q(t.By));
    group.push_back(q(t.By));
    next.set(t.By, kind);
  }
  std::vector<std::string> aggs, values;
  for (const auto& a : t.Aggs) {
    auto x = agg(a);
    if (!x) return base::Wrap(x.error(), "timechart");
    aggs.push_back(x->sql + " AS " + q(x->name));
    next.set(x->name, x->kind);
    values.push_back(x->name);
  }
  const std::string where = conds.empty() ? "" : fmt::format("WHERE {}", fmt::join(conds, " AND "));
  if (t.Cont) {
    const int64_t buckets = spl::TimechartBuckets(earliest_, latest_, span.N, span.Unit, span.Dur);
    ORV_CHECK(spl::CheckBuckets(buckets, 1, opts_.MaxBuckets));
  }
  std::string tail;
  if (t.By.empty()) {
    tail = t.Cont ? "ORDER BY `_time` WITH FILL FROM " + bucket(ts(earliest_), span) + " TO " +
                        ts(latest_) + " STEP " + Interval(span)
                  : "ORDER BY `_time`";
  } else {
    tail = fmt::format("ORDER BY {}", fmt::join(group, ", "));
  }
  std::string sql = aggregate(keys, group, where, aggs, {tail});
  commit(std::move(sql), std::move(next));
  events_ = false;
  order_ = std::vector<OrderKey>{};
  if (!t.By.empty()) {
    auto p = std::make_shared<Pivot>();
    p->RowField = "_time";
    p->SeriesField = t.By;
    p->Values = values;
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

base::Status Builder::chartBins(std::string_view field, int64_t bins) {
  Ref f = ref(field);
  if (!f.present) return base::kOk;
  if (f.kind == Kind::kTime) {
    const spl::Span span = spl::BinsSpan(absl::ToChronoNanoseconds(latest_ - earliest_), bins);
    spl::BinCmd b;
    b.Field = std::string(field);
    b.Span = span.Text();
    ORV_CHECK(bin(b));
    begin();
    return base::kOk;
  }
  gatherFirst();
  const std::string lo = fmt::format("__bins_lo{}", n_), hi = fmt::format("__bins_hi{}", n_);
  const std::string v = numOf(f.sql, f.kind);
  std::string sql = wrap("*, min(" + v + ") OVER () AS " + q(lo) + ", max(" + v + ") OVER () AS " + q(hi), {});
  commit(std::move(sql), schema_->clone());
  hidden_.push_back(lo);
  hidden_.push_back(hi);
  begin();
  const std::string w = fmt::format(
      "pow(10, arrayFirst(__k -> floor({} / pow(10, __k)) - floor({} / pow(10, __k)) + 1 <= {}, "
      "arrayMap(__i -> toInt64(__i) - 12, range(40))))",
      column(hi), column(lo), bins);
  Ref f2 = ref(field);
  const std::string v2 = numOf(f2.sql, f2.kind);
  setColumn(field, "floor(" + v2 + " / " + w + ") * " + w, Kind::kNumber, {});
  begin();
  return base::kOk;
}

}  // namespace orvanel::chsql
