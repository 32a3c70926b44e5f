#include "internal/exec/agg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>
#include <re2/re2.h>

#include "internal/base/number.h"
#include "internal/exec/eval.h"
#include "internal/exec/sort.h"
#include "internal/exec/tick.h"

namespace orvanel::exec {

namespace {

const absl::flat_hash_set<std::string>& Known() {
  static const auto* known = new absl::flat_hash_set<std::string>{
      "count", "dc",    "estdc", "sum",   "sumsq", "avg",   "min",      "max",
      "range", "median", "mode", "stdev", "stdevp", "var",  "varp",     "first",
      "last",  "earliest", "latest", "list", "values", "rate"};
  return *known;
}

std::string Fold(const std::string& f) {
  if (f == "c") return "count";
  if (f == "mean") return "avg";
  if (f == "distinct_count") return "dc";
  return f;
}

double TimeOf(const Row& row, bool* has) {
  const Value& t = row.Get("_time");
  *has = t.is_time();
  return *has ? TimeSeconds(t.time()) : 0;
}

Value Percentile(std::vector<double> v, double frac) {
  if (v.empty()) return Value();
  // NaN after every number and -0 before 0, as a key orders them: a total
  // order, safe for std::sort, so a pick among zeros is no arrival order.
  std::sort(v.begin(), v.end(), [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b)) || (!std::isnan(a) && std::isnan(b));
  });
  size_t i = frac < 1 ? static_cast<size_t>(std::floor(frac * static_cast<double>(v.size()))) : v.size() - 1;
  if (i >= v.size()) i = v.size() - 1;
  return Value(v[i]);
}

// A list's text for the picks; any other value as it is.
Value Plain(const Value& v) { return v.is_list() ? Value(ToStringOrEmpty(v)) : v; }

}  // namespace

double exactDouble(__int128 x) {
  // Truncated toward zero both, as ClickHouse's intDiv and %. Below 2^106
  // (some 3e7 times' squares) one rounding, past it the same two as SQL's.
  constexpr int64_t kLow = int64_t{1} << 53;
  const auto hi = static_cast<int64_t>(x / kLow);
  const auto lo = static_cast<int64_t>(x % kLow);
  return static_cast<double>(hi) * static_cast<double>(kLow) + static_cast<double>(lo);
}

double timeSquares::seconds() const { return exactDouble(ms2) / 1000000.; }

namespace {

// sum and avg of times alone: their milliseconds' exact sum, divided as
// SQL divides it; none when a value was no time.
std::optional<Value> TimesSum(const std::vector<int64_t>& ms, size_t numbers, bool avg) {
  if (ms.size() != numbers || ms.empty()) return std::nullopt;
  __int128 total = 0;
  for (int64_t x : ms) total += x;
  if (!avg) return Value(exactDouble(total) / 1000.);
  return Value(exactDouble(total) / static_cast<double>(ms.size()) / 1000.);
}

}  // namespace

namespace {

// A signed 256-bit integer in two's complement, least significant word
// first, wrapping as ClickHouse's Int256 does.
struct int256 {
  uint64_t w[4] = {0, 0, 0, 0};

  static int256 Of(__int128 v) {
    int256 r;
    const auto u = static_cast<unsigned __int128>(v);
    r.w[0] = static_cast<uint64_t>(u);
    r.w[1] = static_cast<uint64_t>(u >> 64);
    r.w[2] = r.w[3] = v < 0 ? ~uint64_t{0} : 0;
    return r;
  }
  bool Negative() const { return (w[3] >> 63) != 0; }
};

int256 operator+(const int256& a, const int256& b) {
  int256 r;
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; i++) {
    carry += static_cast<unsigned __int128>(a.w[i]) + b.w[i];
    r.w[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return r;
}

int256 operator-(const int256& a) {
  int256 r;
  for (int i = 0; i < 4; i++) r.w[i] = ~a.w[i];
  return r + int256::Of(1);
}

int256 operator-(const int256& a, const int256& b) { return a + -b; }

// The low 256 bits of the product: the signed product modulo 2^256.
int256 operator*(const int256& a, const int256& b) {
  int256 r;
  for (int i = 0; i < 4; i++) {
    unsigned __int128 carry = 0;
    for (int j = 0; i + j < 4; j++) {
      carry += static_cast<unsigned __int128>(a.w[i]) * b.w[j] + r.w[i + j];
      r.w[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
  }
  return r;
}

int256 ShiftLeft(const int256& a, int n) {
  int256 r;
  for (int i = 3; i >= 0; i--) {
    const int from = i - n / 64, bits = n % 64;
    uint64_t v = from >= 0 ? a.w[from] << bits : 0;
    if (bits && from > 0) v |= a.w[from - 1] >> (64 - bits);
    r.w[i] = v;
  }
  return r;
}

// The 64 bits from bit n on, of a value that is not negative.
uint64_t BitsFrom(const int256& a, int n) {
  const int i = n / 64, bits = n % 64;
  uint64_t v = i < 4 ? a.w[i] >> bits : 0;
  if (bits && i + 1 < 4) v |= a.w[i + 1] << (64 - bits);
  return v;
}

// As ClickHouse's toFloat64 of an Int256: the magnitude's words gathered
// in a long double, then rounded to a double (not always the nearest).
double ToDouble(const int256& a) {
  const bool neg = a.Negative();
  const int256 m = neg ? -a : a;
  long double r = 0;
  for (int i = 3; i >= 0; i--) r = r * 18446744073709551616.0L + static_cast<long double>(m.w[i]);
  const auto d = static_cast<double>(r);
  return neg ? -d : d;
}

}  // namespace

double timeSpread(const std::vector<int64_t>& ms, bool sample) {
  // c * sum(v^2) - sum(v)^2 is the same integer whatever v is measured
  // from: from the first time, it stays small.
  const auto c = static_cast<int64_t>(ms.size());
  int256 s1, s2;
  for (int64_t x : ms) {
    const __int128 v = static_cast<__int128>(x) - ms[0];
    s1 = s1 + int256::Of(v);
    s2 = s2 + int256::Of(v) * int256::Of(v);
  }
  const int256 d = int256::Of(c) * s2 - s1 * s1;
  // Three parts below 2^53, each an exact double, added as SQL adds them.
  constexpr uint64_t k53 = (uint64_t{1} << 53) - 1;
  const auto h2 = static_cast<int64_t>(BitsFrom(d, 106));
  const auto h1 = static_cast<int64_t>(BitsFrom(d, 53) & k53);
  const auto h0 = static_cast<int64_t>(d.w[0] & k53);
  const double whole = static_cast<double>(h2) * 0x1p106 + static_cast<double>(h1) * 0x1p53 + static_cast<double>(h0);
  return whole / static_cast<double>(c * (sample ? c - 1 : c)) / 1000000;
}

namespace {

// Every value from 2^-52 to 2^62 has no bit below 2^-104, nor has 0.
bool ExactCount104(double x) { return std::fabs(x) < 0x1p62 && x * 0x1p104 == std::trunc(x * 0x1p104); }

// An exact count's whole part, its fraction's 2^52nds and the 2^104ths below
// them, as SQL splits it: each step exact, a difference of a value and its
// truncation or a scaling by a power of two.
std::array<int64_t, 3> ThreeParts(double x) {
  const double t = std::trunc(x), g = (x - t) * 0x1p52, f = std::trunc(g);
  return {static_cast<int64_t>(t), static_cast<int64_t>(f), static_cast<int64_t>((g - f) * 0x1p52)};
}

}  // namespace

void exactSum::add(double x) {
  if (inexact_ || !ExactCount104(x)) {
    inexact_ = true;
    return;
  }
  const auto [h, l, m] = ThreeParts(x);
  wholes_ += h;
  parts_ += l;
  parts2_ += m;
}

std::optional<double> exactSum::value() const {
  if (inexact_) return std::nullopt;
  return ToDouble(ShiftLeft(int256::Of(wholes_), 104) + ShiftLeft(int256::Of(parts_), 52) + int256::Of(parts2_)) /
         0x1p104;
}

std::optional<double> exactSpread(const std::vector<double>& ns, bool sample) {
  // Each value a whole part h and its fraction's two 52-bit words l and m,
  // integers: the sums are exact whatever order the rows come in, those of
  // h, l and m in 128 bits and of their products in 256, as SQL's.
  if (ns.empty()) return std::nullopt;
  __int128 s[3] = {0, 0, 0};
  int256 p[3][3];  // p[i][j], i <= j: the sum of the products of words i and j
  for (double x : ns) {
    if (!ExactCount104(x)) return std::nullopt;
    const auto w = ThreeParts(x);
    for (int i = 0; i < 3; i++) {
      s[i] += w[i];
      for (int j = i; j < 3; j++) p[i][j] = p[i][j] + int256::Of(static_cast<__int128>(w[i]) * w[j]);
    }
  }
  const int256 c = int256::Of(static_cast<__int128>(ns.size()));
  auto cross = [&](int i, int j) { return c * p[i][j] - int256::Of(s[i]) * int256::Of(s[j]); };
  const int256 hh = cross(0, 0), hl = cross(0, 1), hm = cross(0, 2), ll = cross(1, 1), lm = cross(1, 2),
               mm = cross(2, 2);
  // c^2 times the spread: one integer in 2^104ths while the whole parts
  // leave room, rounded once (past it three roundings), then the terms
  // below 2^-104, in SQL's one order.
  const double low = ToDouble(lm) / 0x1p155 + ToDouble(mm) / 0x1p208;
  const double sq = (std::fabs(ToDouble(hh)) < 1e42
                         ? ToDouble(ShiftLeft(hh, 104) + ShiftLeft(hl, 53) + ShiftLeft(hm, 1) + ll) / 0x1p104
                         : ToDouble(hh) + ToDouble(hl) / 0x1p51 + ToDouble(ShiftLeft(hm, 1) + ll) / 0x1p104) +
                    low;
  return sq / ToDouble(c * (sample ? c - int256::Of(1) : c));
}

constexpr std::string_view kRateNeedsTime = "rate needs the _time field";

base::Status rateNeedsTime(const std::vector<spl::Agg>& aggs, const TimeKind& kinds) {
  if (!kinds || kinds("_time").value_or(true)) return base::kOk;
  for (const auto& a : aggs) {
    if (Fold(a.Func) == "rate") return base::Fail(std::string(kRateNeedsTime));
  }
  return base::kOk;
}

base::Result<agg> newAgg(const spl::Agg& a, const Env* env) {
  agg g;
  g.spec = a;
  g.env = env;
  g.fn = Fold(a.Func);
  if (!Known().contains(g.fn)) {
    static const RE2 kPerc(R"(^(exact|upper)?(perc|p)(\d+(?:\.\d+)?)$)");
    std::string num;
    if (!RE2::FullMatch(a.Func, kPerc, nullptr, nullptr, &num)) {
      return base::Failf("the aggregation function {} is not supported yet", a.Func);
    }
    auto p = base::ParseFloat(num);
    if (!p || *p > 100) return base::Failf("bad percentile in {}", a.Func);
    g.fn = "perc";
    g.perc = *p / 100;
  }
  if (g.fn != "count" && a.Field.empty() && !a.Expr) return base::Failf("{} needs a field", a.Func);
  g.name = a.DefaultName();
  static const absl::flat_hash_set<std::string> kNumeric{"sum", "sumsq", "avg", "range", "median", "perc",
                                                          "stdev", "stdevp", "var", "varp"};
  g.numeric_only = kNumeric.contains(g.fn);
  g.spread = g.fn == "stdev" || g.fn == "stdevp" || g.fn == "var" || g.fn == "varp";
  g.keeps_ms = g.spread || g.fn == "sum" || g.fn == "avg";
  return g;
}

base::Result<std::vector<agg>> newAggs(std::string_view command, const std::vector<spl::Agg>& aggs,
                                       const Env* env) {
  std::vector<agg> out;
  absl::flat_hash_set<std::string> names;
  for (const spl::Agg& a : aggs) {
    auto g = newAgg(a, env);
    if (!g) return base::Wrap(std::move(g).error(), command);
    if (!names.insert(g->name).second) {
      return base::Failf("{}: the output field {} is produced twice; use AS to name one of them", command,
                         g->name);
    }
    out.push_back(std::move(*g));
  }
  return out;
}

base::Status agg::add(const Row& row) {
  if (spec.Expr) {
    // Only the computed value is made.
    evaluator ev(env, &row);
    Value made = ORV_TRY(ev.eval(spec.Expr.get()));
    if (fn == "count" && made.is_bool()) {
      if (made.boolean()) n++;
      return base::kOk;
    }
    take(row, made);
    return base::kOk;
  }
  if (spec.Field.empty()) {
    n++;
    return base::kOk;
  }
  addField(row, row.Get(spec.Field));
  return base::kOk;
}

void agg::addField(const Row& row, const Value& field) {
  // The row's own value is read in place; sumsq and the spreads keep the
  // time whole.
  if (spec.Field == "_time" && field.is_time() && fn != "sumsq" && !keeps_ms) {
    take(row, Value(TimeSeconds(field.time())));
    return;
  }
  take(row, field);
}

void agg::take(const Row& row, const Value& v) {
  if (v.is_null()) return;
  n++;
  if (fn == "count") return;
  if (fn == "sumsq" && v.is_time()) {
    squares.add(absl::ToUnixMillis(v.time()));
    return;
  }
  if (keeps_ms && v.is_time()) time_ms.push_back(absl::ToUnixMillis(v.time()));
  if (numeric_only) {
    if (auto f = ToNumber(v)) numbers.push_back(*f);
    return;
  }
  vals.push_back(v);
  bool has = false;
  double t = TimeOf(row, &has);
  if (has) times.push_back(t);
}

std::vector<double> agg::nums() const {
  if (numeric_only) return numbers;
  std::vector<double> out;
  out.reserve(vals.size());
  for (const Value& v : vals) {
    if (auto f = ToNumber(v)) out.push_back(*f);
  }
  return out;
}

std::vector<std::string> agg::strs() const {
  std::vector<std::string> out;
  out.reserve(vals.size());
  for (const Value& v : vals) out.push_back(ToStringOrEmpty(v));
  return out;
}

Value agg::Missing() const {
  if (fn == "values" || fn == "list") return Value(Value::List{});
  return Value();
}

base::Result<Value> agg::result() const {
  if (fn == "count") return Value(n);
  if (fn == "dc" || fn == "estdc") {
    absl::flat_hash_set<std::string> seen;
    for (const Value& v : vals) seen.insert(ToStringOrEmpty(v));
    return Value(static_cast<int64_t>(seen.size()));
  }
  if (fn == "list") {
    Value::List out;
    for (size_t i = 0; i < vals.size() && i < 100; i++) out.emplace_back(ToStringOrEmpty(vals[i]));
    return Value(out);
  }
  if (fn == "values") {
    std::vector<std::string> s = strs();
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    Value::List out(s.begin(), s.end());
    return Value(out);
  }
  if (fn == "mode") {
    if (vals.empty()) return Value();
    // Counted in full first; of equal counts the text seen first wins.
    absl::flat_hash_map<std::string, int64_t> counts;
    std::vector<std::string> order;
    for (std::string& s : strs()) {
      if (counts[s]++ == 0) order.push_back(std::move(s));
    }
    const std::string* best = &order[0];
    for (const std::string& s : order) {
      if (counts[s] > counts[*best]) best = &s;
    }
    return Value(*best);
  }
  if (fn == "min" || fn == "max") {
    if (vals.empty()) return Value();
    const bool want_max = fn == "max";
    std::vector<double> ns = nums();
    if (ns.size() == vals.size()) {
      double best = ns[0];
      for (double x : ns) {
        if (picks(x, best, want_max)) best = x;
      }
      if (vals[0].is_text()) return Value(FormatNumber(best));
      return Value(best);
    }
    std::vector<std::string> ss = strs();
    return Value(want_max ? *std::max_element(ss.begin(), ss.end()) : *std::min_element(ss.begin(), ss.end()));
  }
  if (fn == "first" || fn == "latest" || fn == "last" || fn == "earliest") {
    if (vals.empty()) return Value();
    const bool latest = fn == "first" || fn == "latest";
    if (times.size() != vals.size()) return Plain(latest ? vals.front() : vals.back());
    size_t best = 0;
    for (size_t i = 1; i < vals.size(); i++) {
      if (latest ? times[i] > times[best] : times[i] < times[best]) best = i;
    }
    return Plain(vals[best]);
  }
  if (fn == "rate") {
    if (vals.empty()) return Value();
    if (times.size() != vals.size()) return base::Fail(std::string(kRateNeedsTime));
    std::optional<size_t> lo, hi;
    for (size_t i = 0; i < vals.size(); i++) {
      if (!ToNumber(vals[i])) continue;
      if (!lo || times[i] < times[*lo]) lo = i;
      if (!hi || times[i] > times[*hi]) hi = i;
    }
    if (!lo || times[*lo] == times[*hi]) return Value();
    return Value((*ToNumber(vals[*hi]) - *ToNumber(vals[*lo])) / (times[*hi] - times[*lo]));
  }
  std::vector<double> ns = nums();
  if (fn == "sum" || fn == "avg") {
    if (auto v = TimesSum(time_ms, ns.size(), fn == "avg")) return *v;
  }
  if ((fn == "sum" || fn == "avg" || fn == "sumsq") && !ns.empty()) {
    // Each square is a double: they sum exactly as any numbers do.
    const bool sq = fn == "sumsq";
    exactSum e;
    for (double x : ns) e.add(sq ? x * x : x);
    if (auto v = e.value()) {
      return Value(sq ? *v + squares.seconds() : fn == "sum" ? *v : *v / static_cast<double>(ns.size()));
    }
  }
  if (fn == "sum" || fn == "sumsq") {
    double s = 0;
    for (double x : ns) s += fn == "sum" ? x : x * x;
    if (fn == "sumsq") s += squares.seconds();
    return Value(s);
  }
  if (ns.empty()) return Value();
  if (fn == "median") return Percentile(std::move(ns), 0.5);
  if (fn == "perc") return Percentile(std::move(ns), perc);
  if (fn == "range") {
    auto [lo, hi] = std::minmax_element(ns.begin(), ns.end());
    return Value(*hi - *lo + 0.0);
  }
  if (fn == "avg") {
    double sum = 0;
    for (double x : ns) sum += x;
    return Value(sum / static_cast<double>(ns.size()));
  }
  const bool sample = fn == "stdev" || fn == "var";
  if (sample && ns.size() < 2) return Value();
  if (time_ms.size() == ns.size()) {
    const double v = timeSpread(time_ms, sample);
    return Value(fn == "var" || fn == "varp" ? v : std::sqrt(v));
  }
  if (auto v = exactSpread(ns, sample)) return Value(fn == "var" || fn == "varp" ? *v : std::sqrt(*v));
  // The deviations from the first value, less their mean: the same sum,
  // but values all equal spread by nothing, not by the rounding of their
  // mean.
  double shifted = 0;
  for (double x : ns) shifted += x - ns[0];
  const double off = shifted / static_cast<double>(ns.size());
  double sq = 0;
  for (double x : ns) sq += ((x - ns[0]) - off) * ((x - ns[0]) - off);
  double var = sq / static_cast<double>(sample ? ns.size() - 1 : ns.size());
  if (fn == "var" || fn == "varp") return Value(var);
  return Value(std::sqrt(var));
}

std::pair<std::string, bool> groupKey(const Row& row, const std::vector<std::string>& fields) {
  std::string key;
  for (const std::string& f : fields) {
    const Value& v = row.Get(f);
    if (v.is_null()) return {std::string(), false};
    if (v.is_text()) {
      key += v.text();
    } else {
      key += ToStringOrEmpty(v);
    }
    key += '\0';
  }
  return {std::move(key), true};
}

Table eachValueOfBy(Table t, const std::vector<std::string>& by, std::vector<std::string>& keys) {
  keys = by;
  auto listed = [&](const Row& r) {
    return std::any_of(by.begin(), by.end(), [&](const std::string& f) { return r.Get(f).is_list(); });
  };
  if (std::none_of(t.Rows.begin(), t.Rows.end(), listed)) return t;
  // The keys are copies of the by fields, so that an aggregation of a by
  // field reads the whole multivalue its row holds, as SQL reads the column
  // beside its arrayJoin.
  for (std::string& k : keys) {
    k.insert(0, "\x1fkey:");
    t.Columns = withColumn(t.Columns, k);
  }
  std::vector<Row> rows;
  for (Row& r : t.Rows) {
    for (size_t i = 0; i < by.size(); i++) r.Set(keys[i], r.Get(by[i]));
    if (!listed(r)) {
      rows.push_back(std::move(r));
      continue;
    }
    std::vector<Row> made;
    made.push_back(std::move(r));
    for (const std::string& f : keys) {
      std::vector<Row> next;
      for (Row& m : made) {
        const Value v = m.Get(f);
        if (!v.is_list()) {
          next.push_back(std::move(m));
          continue;
        }
        for (const Value& each : v.list()) {
          Row c = copyRow(m);
          c.Set(f, each);
          next.push_back(std::move(c));
        }
      }
      made = std::move(next);
    }
    for (Row& m : made) rows.push_back(std::move(m));
  }
  t.Rows = std::move(rows);
  return t;
}

namespace {

// A group of 5 and "5" (one text, one key) holds the number, as SQL's
// group of an event's number does: it orders among the numbers.
template <typename Of>
void HoldNumbers(std::vector<Value>& vals, Of of) {
  for (size_t i = 0; i < vals.size(); i++) {
    if (!vals[i].is_text()) continue;
    const Value& v = of(i);
    if (v.is_int() || v.is_float()) vals[i] = v;
  }
}

}  // namespace

std::vector<group> groupRows(const Table& t, const std::vector<std::string>& fields) {
  std::vector<group> out;
  for (const std::string& f : fields) {
    if (!hasColumn(t.Columns, f)) return out;
  }
  absl::flat_hash_map<std::string, size_t> index;
  for (const Row& r : t.Rows) {
    auto [key, ok] = groupKey(r, fields);
    if (!ok) continue;
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) {
      group g;
      g.key = std::move(key);
      for (const std::string& f : fields) g.vals.push_back(r.Get(f));
      out.push_back(std::move(g));
    } else {
      HoldNumbers(out[it->second].vals, [&](size_t i) -> const Value& { return r.Get(fields[i]); });
    }
    out[it->second].rows.push_back(&r);
  }
  return out;
}

bool streamable(const std::vector<agg>& aggs) {
  for (const agg& a : aggs) {
    if (a.spec.Expr) return false;
  }
  return true;
}

base::Result<std::vector<group>> groupAggregate(const base::Context& ctx, Table t,
                                                const std::vector<std::string>& fields,
                                                const std::vector<agg>& aggs) {
  std::vector<group> out;
  for (const std::string& f : fields) {
    if (!hasColumn(t.Columns, f)) return out;
  }
  // The names a row is read for: the group fields, then the aggregations'
  // fields, each once; one walk of a row's entries finds them all.
  std::vector<std::string_view> names;
  auto slot = [&](std::string_view name) {
    for (size_t i = 0; i < names.size(); i++) {
      if (names[i] == name) return i;
    }
    names.push_back(name);
    return names.size() - 1;
  };
  std::vector<size_t> field_slot, agg_slot;
  for (const std::string& f : fields) field_slot.push_back(slot(f));
  for (const agg& a : aggs) agg_slot.push_back(a.spec.Field.empty() ? SIZE_MAX : slot(a.spec.Field));
  std::vector<agg> fresh = aggs;
  for (agg& a : fresh) a.reset();
  const Value* const absent = &Row::Absent();
  std::vector<const Value*> found(names.size());
  absl::flat_hash_map<std::string, size_t> index;
  std::string key;
  Ticker tick(ctx);
  for (Row& r : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    // As Row::Get: the first entry of each name.
    std::fill(found.begin(), found.end(), absent);
    size_t left = names.size();
    for (const Entry& e : r.entries()) {
      if (left == 0) break;
      const size_t size = e.name.size();
      for (size_t k = 0; k < names.size(); k++) {
        if (found[k] == absent && names[k].size() == size && (size == 0 || e.name[0] == names[k][0]) &&
            e.name == names[k]) {
          found[k] = &e.value;
          left--;
          break;
        }
      }
    }
    // The key as groupKey makes it.
    key.clear();
    bool keyed = true;
    for (size_t i = 0; i < fields.size() && keyed; i++) {
      const Value& v = *found[field_slot[i]];
      if (v.is_null()) {
        keyed = false;
      } else if (v.is_text()) {
        key += v.text();
      } else {
        key += ToStringOrEmpty(v);
      }
      key += '\0';
    }
    if (!keyed) continue;
    auto [it, added] = index.try_emplace(key, out.size());
    if (added) {
      group g;
      g.key = key;
      for (size_t i = 0; i < fields.size(); i++) g.vals.push_back(*found[field_slot[i]]);
      g.aggs = fresh;
      out.push_back(std::move(g));
    } else {
      HoldNumbers(out[it->second].vals, [&](size_t i) -> const Value& { return *found[field_slot[i]]; });
    }
    std::vector<agg>& acc = out[it->second].aggs;
    for (size_t k = 0; k < acc.size(); k++) {
      if (agg_slot[k] == SIZE_MAX) {
        ORV_CHECK(acc[k].add(r));
      } else {
        acc[k].addField(r, *found[agg_slot[k]]);
      }
    }
    // Read once: freed while still in cache.
    r = Row();
  }
  if (fields.empty() && out.empty()) {
    group all;
    all.aggs = std::move(fresh);
    out.push_back(std::move(all));
  }
  return out;
}

int compareTyped(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? -1 : 1;
  if (isNumeric(a) && isNumeric(b)) {
    double x = *ToNumber(a), y = *ToNumber(b);
    // -0 and 0 are two groups (their texts differ): -0 first, as in SQL.
    if (x == 0 && y == 0) return std::signbit(x) == std::signbit(y) ? 0 : std::signbit(x) ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  int c = ToStringOrEmpty(a).compare(ToStringOrEmpty(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void holdKeyNumbers(const std::vector<std::vector<Value>*>& keys) {
  size_t width = 0;
  for (const auto* k : keys) width = std::max(width, k->size());
  for (size_t i = 0; i < width; i++) {
    absl::flat_hash_map<std::string, const Value*> number;
    for (const auto* k : keys) {
      if (i < k->size() && ((*k)[i].is_int() || (*k)[i].is_float())) {
        number.try_emplace(ToStringOrEmpty((*k)[i]), &(*k)[i]);
      }
    }
    if (number.empty()) continue;
    for (auto* k : keys) {
      if (i >= k->size() || !(*k)[i].is_text()) continue;
      if (auto it = number.find(ToStringOrEmpty((*k)[i])); it != number.end()) (*k)[i] = *it->second;
    }
  }
}

KeyOrder::KeyOrder(std::vector<const std::vector<Value>*> keys, std::span<const int64_t> weights)
    : keys_(std::move(keys)) {
  for (const auto* k : keys_) width_ = std::max(width_, k->size());
  slot_.assign(keys_.size() * width_, -1);
  auto weight = [&](size_t x) { return weights.empty() ? int64_t{1} : weights[x]; };
  // NaN after every number, one place of its own, as ClickHouse ranks it.
  auto below = [](double a, double b) { return std::isnan(a) ? false : std::isnan(b) || a < b; };
  for (size_t i = 0; i < width_; i++) {
    std::vector<std::pair<double, int64_t>> nums;
    std::vector<std::pair<std::string, int64_t>> texts;
    for (size_t x = 0; x < keys_.size(); x++) {
      if (i >= keys_[x]->size() || !isNumeric((*keys_[x])[i])) continue;
      nums.emplace_back(*ToNumber((*keys_[x])[i]), weight(x));
      texts.emplace_back(ToStringOrEmpty((*keys_[x])[i]), weight(x));
    }
    if (nums.empty()) {
      for (size_t x = 0; x < keys_.size(); x++) slot_[x * width_ + i] = 0;
      continue;
    }
    std::sort(nums.begin(), nums.end(), [&](const auto& a, const auto& b) { return below(a.first, b.first); });
    std::sort(texts.begin(), texts.end());
    // The rows' weights up to each place, so a count below is one search.
    std::vector<int64_t> num_sum(nums.size() + 1), text_sum(texts.size() + 1);
    for (size_t j = 0; j < nums.size(); j++) num_sum[j + 1] = num_sum[j] + nums[j].second;
    for (size_t j = 0; j < texts.size(); j++) text_sum[j + 1] = text_sum[j] + texts[j].second;
    for (size_t x = 0; x < keys_.size(); x++) {
      if (i >= keys_[x]->size() || (*keys_[x])[i].is_null()) continue;
      const Value& v = (*keys_[x])[i];
      if (isNumeric(v)) {
        const double n = *ToNumber(v);
        const size_t at = std::partition_point(nums.begin(), nums.end(),
                                               [&](const auto& e) { return below(e.first, n); }) -
                          nums.begin();
        slot_[x * width_ + i] = 2 * num_sum[at] + 1;
      } else {
        const std::string t = ToStringOrEmpty(v);
        const size_t at =
            std::partition_point(texts.begin(), texts.end(), [&](const auto& e) { return e.first < t; }) -
            texts.begin();
        slot_[x * width_ + i] = 2 * text_sum[at];
      }
    }
  }
}

int KeyOrder::Compare(uint32_t x, uint32_t y) const {
  const auto& a = *keys_[x];
  const auto& b = *keys_[y];
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    const int64_t s = slot_[x * width_ + i], t = slot_[y * width_ + i];
    if (s != t) return s < t ? -1 : 1;
    int c = compareTyped(a[i], b[i]);
    if (c != 0) return c;
  }
  return 0;
}

void sortGroups(std::vector<group>& groups) {
  std::vector<std::vector<Value>*> keys;
  for (group& g : groups) keys.push_back(&g.vals);
  holdKeyNumbers(keys);
  const KeyOrder order(std::vector<const std::vector<Value>*>(keys.begin(), keys.end()));
  Permute(groups, SortedOrder(groups.size(), [&](uint32_t x, uint32_t y) { return order.Compare(x, y) < 0; }));
}

base::Result<Row> aggregate(std::vector<agg>& aggs, const std::vector<const Row*>& rows) {
  Row out;
  out.reserve(aggs.size());
  for (agg& a : aggs) {
    a.reset();
    for (const Row* r : rows) ORV_CHECK(a.add(*r));
    out.Set(a.name, ORV_TRY(a.result()));
  }
  return out;
}

std::string describeAggs(const std::vector<spl::Agg>& aggs) {
  std::vector<std::string> names;
  for (const spl::Agg& a : aggs) names.push_back(a.DefaultName());
  return absl::StrJoin(names, ", ");
}

}  // namespace orvanel::exec
