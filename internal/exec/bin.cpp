// bin and chart's bins=.
#include <algorithm>
#include <cmath>

#include "internal/base/number.h"
#include "internal/exec/span.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"

namespace orvanel::exec {

namespace {

std::optional<double> CellNumber(const Value& v) {
  if (v.is_null() || v.is_list()) return std::nullopt;
  return ToNumber(v);
}

}  // namespace

base::Result<Table> Bin::Apply(const base::Context& ctx, Table t) {
  // Events carry whichever fields they hold, as in SQL: none of them may
  // hold this one (no events at all, say).
  if (!hasColumn(t.Columns, Field) && !t.Events) return base::Failf("bin: field {} does not exist", Field);
  const std::string& out = As.empty() ? Field : As;
  std::vector<std::string> cols = withColumn(t.Columns, out);
  // The field's kind as the SQL gives it where the builder follows the
  // search this far; else the rows', and no events still have their _time a
  // time.
  const std::optional<bool> known = Kinds ? Kinds(Field) : std::nullopt;
  bool any_time = known ? *known : t.Events && t.Rows.empty() && Field == "_time";
  for (const Row& r : t.Rows) any_time = any_time || (!known && r.Get(Field).is_time());
  auto numeric = base::ParseFloat(Span);
  Ticker tick(ctx);
  if (!numeric || any_time) {
    auto span = spl::ParseSpan(Span);
    if (!span) return base::Wrap(std::move(span).error(), "bin");
    if (!any_time) {
      return base::Failf("bin: a time span needs a time field, and {} is not one", Field);
    }
    std::optional<absl::TimeZone> zone;
    if (env) zone = env->Loc;
    for (Row& r : t.Rows) {
      if (tick()) return base::Fail(tick.Err());
      const Value& v = r.Get(Field);
      r.Set(out, v.is_time() ? Value(bucketIn(*span, v.time(), zone)) : Value());
    }
  } else {
    const double w = *numeric;
    for (Row& r : t.Rows) {
      if (tick()) return base::Fail(tick.Err());
      auto x = CellNumber(r.Get(Field));
      r.Set(out, x ? Value(std::floor(*x / w) * w) : Value());
    }
  }
  Table res;
  res.Columns = std::move(cols);
  res.Rows = std::move(t.Rows);
  return res;
}

std::string Bin::Describe() const {
  std::string out = "bin " + Field + " span=" + Span;
  if (!As.empty()) out += " as " + As;
  return out;
}

base::Result<Table> chartBins(const base::Context& ctx, Table t, std::string_view field,
                              int64_t bins, const Env* env) {
  if (!hasColumn(t.Columns, field)) return t;
  // Times bin over the search's range, as SQL bins a field of kind time; a
  // _time a step made something else bins as the numbers it holds.
  const bool times =
      std::any_of(t.Rows.begin(), t.Rows.end(), [&](const Row& r) { return r.Get(field).is_time(); });
  if (times || (field == "_time" && t.Rows.empty())) {
    base::Duration range{0};
    if (env) range = absl::ToChronoNanoseconds(env->Latest - env->Earliest);
    Bin b;
    b.Field = std::string(field);
    b.Span = spl::BinsSpan(range, bins).Text();
    if (env) b.env = *env;
    return b.Apply(ctx, std::move(t));
  }
  std::optional<double> lo, hi;
  for (const Row& r : t.Rows) {
    if (auto x = CellNumber(r.Get(field))) {
      lo = lo ? std::min(*lo, *x) : *x;
      hi = hi ? std::max(*hi, *x) : *x;
    }
  }
  // No number at all: every value is none, as the texts are beside numbers.
  if (!lo) lo = hi = 0.0;
  double width = 1;
  for (int i = -12; i <= 27; i++) {
    double w = *base::ParseFloat(fmt::format("1e{}", i));  // exact powers, as a literal reads
    if (std::floor(*hi / w) - std::floor(*lo / w) + 1 <= static_cast<double>(bins)) {
      width = w;
      break;
    }
  }
  Ticker tick(ctx);
  for (Row& r : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    auto x = CellNumber(r.Get(field));
    r.Set(field, x ? Value(std::floor(*x / width) * width) : Value());
  }
  return t;
}

}  // namespace orvanel::exec
