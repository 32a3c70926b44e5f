// Aggregations: one routine compiles count(x), avg(eval(...)), p95(x) and the
// rest into ClickHouse aggregates (for stats, chart, timechart and the window
// statistics), and the stats layer groups by its fields.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

constexpr std::string_view kPercentile = R"(^(exact|upper)?(perc|p)(\d+(?:\.\d+)?)$)";

const RE2& PercentileRE() {
  static const RE2* re = new RE2(std::string(kPercentile));
  return *re;
}

// A list's values as texts of one type: over no field, or a column that is
// NULL in every row (Nullable(Nothing)), ClickHouse's array of nothing reads
// back as no field at all where the engine gives the empty list.
std::string Listed(const std::string& s) { return "CAST(" + s + ", 'Nullable(String)')"; }

// An Int128 as a double: the parts above and below 2^53, each an exact
// double while it is below 2^106, added once; the engine's exactDouble.
std::string exactDouble(const std::string& x) {
  return "arrayElement(arrayMap(__q -> toFloat64(toInt64(intDiv(__q, 9007199254740992))) * 9007199254740992. + "
         "toFloat64(toInt64(__q % 9007199254740992)), [" +
         x + "]), 1)";
}

// Whether the double x is an exact count of 2^104ths below 2^62: every
// value from 2^-52 on (0.1, a ratio, seconds below 1) and 0; their sums
// are exact, as the engine's exactSum. 0 where x is NULL.
std::string exactCount104(const std::string& x) {
  return fmt::format(
      "ifNull(abs({0}) < 4611686018427387904 AND {0} * 20282409603651670423947251286016. = "
      "trunc({0} * 20282409603651670423947251286016.), 0)",
      x);
}

// `of`, an expression of __v, over the number n bound once by a lambda: its
// expression may be long, and a query has a size limit.
std::string boundNumber(const std::string& n, const std::string& of) {
  return "arrayElement(arrayMap(__v -> " + of + ", [CAST(" + n + " AS Nullable(Float64))]), 1)";
}

// The value v of the bound __v (itself, or its square) as three Int64s,
// its whole part W, the 2^52nds F of its fraction and the 2^104ths F2 below
// them (0 where it is no exact count of 2^104ths): each step is exact in
// doubles, a difference of a value and its truncation or a scaling by a
// power of two.
std::string exactPart104(int part, const std::string& v) {
  const std::string y = "if(" + exactCount104(v) + ", assumeNotNull(" + v + "), 0.)";
  const std::string g = "((" + y + " - trunc(" + y + ")) * 4503599627370496)";
  return part == 0   ? "toInt64(trunc(" + y + "))"
         : part == 1 ? "toInt64(trunc(" + g + "))"
                     : "toInt64((" + g + " - trunc(" + g + ")) * 4503599627370496)";
}

// The same, NULL where there is no value.
std::string numberOrNull(const std::string& x) { return "if(" + x + " IS NULL, NULL, " + holdsNumber(x) + ")"; }

}  // namespace

const std::vector<std::string>& AggFunctions() {
  static const auto* names = new std::vector<std::string>{
      "count", "c",    "dc",   "distinct_count", "estdc",  "sum",   "avg",    "mean",   "min",
      "max",   "sumsq", "median", "stdev",       "stdevp", "var",   "varp",   "range",  "mode",
      "first", "latest", "last", "earliest",     "values", "list",  "rate"};
  return *names;
}

std::string_view PercentilePattern() { return kPercentile; }

base::Result<Builder::AggSQL> Builder::aggOver(std::string_view func, std::string_view field,
                                               const spl::ExprPtr& expr, std::string_view alias,
                                               std::string_view over) {
  spl::Agg named{std::string(func), std::string(field), expr, std::string(alias)};
  AggSQL out;
  out.name = named.DefaultName();
  std::string f(func);
  if (f == "c") f = "count";
  if (f == "mean") f = "avg";
  if (f == "distinct_count") f = "dc";

  std::string a;
  Kind k = Kind::kString;
  bool has_arg = true;
  // sum and avg of a time: the time itself, whose milliseconds sum exactly.
  std::string time_sql;
  // A list whose empty value is none (a split of a missing value).
  bool empty_is_none = false;
  // A time's seconds: never -0.
  bool of_time = false;
  if (expr) {
    Compiled x = ORV_TRY(evalExpr(expr.get()));
    a = typedNone(x.sql, x.kind);
    k = x.kind;
    if (k == Kind::kTime) time_sql = a;
    empty_is_none = x.emptyIsNone;
  } else if (!field.empty()) {
    Ref r = ref(field);
    empty_is_none = r.present && r.kind == Kind::kArray && schema_->EmptyIsNone(field);
    // A NULL of no type aggregates to a column ClickHouse fails to sort by
    // a group under a LIMIT ("Size of permutation doesn't match").
    a = r.present ? r.sql : std::string(kTextNull);
    k = r.present ? r.kind : Kind::kString;
    static const std::set<std::string> seconds = {"avg",    "sum",    "max",  "min",
                                                 "first",  "last",   "latest", "earliest",
                                                 "list",   "values", "range", "median"};
    // The engine reads the event's _time as its seconds; any other time
    // (_indextime, a _time renamed) only where it takes numbers.
    static const std::set<std::string> numbers = {"avg", "sum", "max", "min", "range", "median"};
    if (k == Kind::kTime && (f == "sum" || f == "avg")) time_sql = a;
    if (k == Kind::kTime && (field == "_time" ? seconds : numbers).contains(f)) {
      a = numOf(a, Kind::kTime);
      k = Kind::kNumber;
      of_time = true;
    }
  } else {
    has_arg = false;
    if (f != "count") return base::Failf("{} needs a field", func);
  }
  const Ref t = ref("_time");
  auto fin = [&](std::string call) {
    if (!over.empty()) return overCall(call, over);
    return shardAgg(call);
  };
  // A list is no number: the NULL it reads as is typed.
  const std::string n = has_arg ? typedNone(numOf(a, k), Kind::kNumber) : "";
  // Exact sums (sum, avg, the spreads): a sum of `of` over the bound value,
  // and the count of values that are exact counts (`test` of __v).
  auto boundSum = [&](const std::string& of) { return fin("sum(" + boundNumber(n, of) + ")"); };
  auto exactN = [&](const std::string& test) { return fin("countIf(" + boundNumber(n, test) + ")"); };
  // A NULL of no type (null(), a field no row has) aggregates to a column
  // of no type, which ClickHouse fails to sort under a LIMIT: the
  // aggregates that pass their value's type on read a typed one.
  // Over no rows avg and the percentiles of a column that is never NULL give
  // nan or 0; the engine nothing, as over a Nullable one.
  const std::string typed_n = !has_arg                                    ? n
                              : k == Kind::kString                        ? numOf(Listed(a), k)
                              : k == Kind::kDynamic || k == Kind::kArray ? n
                                                                          : "toNullable(" + n + ")";
  // A percentile's pick of a zero is -0 or 0 by its place (the engine's,
  // level times the count) among the values ordered as a key orders them,
  // -0 first, not whichever ClickHouse's selection met: the values before
  // the zeros' end of -0 are those whose 1 / x is below 0. The count and
  // those summed in one aggregate over the value, each bound once.
  auto byPlace = [&](const std::string& q, const std::string& level) {
    if (of_time) return q;
    const std::string counts = fin("sumForEach(arrayElement(arrayMap(__y -> [toUInt64(__y IS NOT NULL), "
                                   "toUInt64(ifNull(1 / __y < 0, 0))], [" + typed_n + "]), 1))");
    const std::string last = "toFloat64(__c[1]) - 1";
    const std::string at = "if(" + level + " < 1, least(floor(" + level + " * toFloat64(__c[1])), " + last + "), " +
                           last + ")";
    return "arrayElement(arrayMap((__q, __c) -> if(__q = 0, if(" + at + " < __c[2], -0., 0.), __q), [" + q + "], [" +
           counts + "]), 1)";
  };
  // Texts for the value functions; an absent dynamic value stays NULL, so
  // the aggregates skip it as the engine's own aggregations do.
  // A list whose empty value is none has no text there.
  const std::string s = !has_arg        ? ""
                        : empty_is_none ? "if(empty(" + a + "), NULL, " + strKeepNull(a, k) + ")"
                                        : strKeepNull(a, k);

  if (f == "count") {
    if (!has_arg) {
      out.sql = fin("count()");
    } else if (k == Kind::kBool) {
      out.sql = fin("countIf(" + a + ")");
    } else if (k == Kind::kDynamic) {
      out.sql = fin("countIf(" + a + " IS NOT NULL)");
    } else if (empty_is_none) {
      out.sql = fin("countIf(notEmpty(" + a + "))");
    } else {
      out.sql = fin("count(" + a + ")");
    }
    // A count is a double, as the engine's numbers are: ClickHouse's
    // unsigned integer has no common type with a float.
    out.sql = "toFloat64(" + out.sql + ")";
    out.kind = Kind::kNumber;
  } else if (f == "dc" || f == "estdc") {
    // Distinct values need no number's display text: ClickHouse's own
    // (toString) is as distinct, and uniqExact reads through it to the value.
    const std::string text =
        empty_is_none ? "if(empty(" + a + "), NULL, " + clickhouseText(a, k) + ")" : clickhouseText(a, k);
    out = {"toFloat64(" + fin("uniqExact(" + text + ")") + ")", Kind::kNumber, out.name};
  } else if ((f == "sum" || f == "avg") && !time_sql.empty()) {
    // Milliseconds sum exactly in Int128, whatever order the rows come in,
    // and the engine divides the same split of that sum.
    const std::string ms = "toInt128(toUnixTimestamp64Milli(" + time_sql + "))";
    const std::string total = exactDouble("ifNull(" + fin("sum(" + ms + ")") + ", toInt128(0))");
    if (f == "sum") {
      out = {"(" + total + " / 1000.)", Kind::kNumber, out.name};
    } else {
      const std::string c = fin("count(" + ms + ")");
      out = {"if(" + c + " = 0, NULL, " + total + " / toFloat64(" + c + ") / 1000.)", Kind::kNumber, out.name};
    }
  } else if (f == "sum" || f == "avg" || (f == "sumsq" && k != Kind::kTime)) {
    // ClickHouse sums no values to NULL; the engine to 0. sumsq sums the
    // squares as floats, as the engine does: the square of an integer
    // (now()) sums past 64 bits.
    const std::string x = "toFloat64(" + n + ")";
    const std::string plain = f == "sum"     ? "ifNull(" + fin("sum(" + n + ")") + ", 0)"
                              : f == "sumsq" ? "ifNull(" + fin("sum(" + x + " * " + x + ")") + ", 0)"
                                             : fin("avg(" + typed_n + ")");
    // Where every value (sumsq: its square, a double) is an exact count of
    // 2^104ths (every value from 2^-52 to 2^62, and 0), its whole part and
    // the two 52-bit words of its fraction sum exactly in Int128 whatever
    // order ClickHouse adds in, and the sum is rounded once, as the
    // engine's. Plain sums of integers: no array a row, no wide conversion
    // of a float.
    const std::string v = f == "sumsq" ? "(__v * __v)" : "__v";
    const std::string wholes = boundSum("toInt128(" + exactPart104(0, v) + ")"),
                      parts = boundSum("toInt128(" + exactPart104(1, v) + ")"),
                      parts2 = boundSum("toInt128(" + exactPart104(2, v) + ")");
    const std::string count = fin("count(" + n + ")");
    std::string total = "toFloat64(bitShiftLeft(toInt256(" + wholes + "), 104) + bitShiftLeft(toInt256(" + parts +
                        "), 52) + toInt256(" + parts2 + ")) / pow(2, 104)";
    if (f == "avg") total += " / toFloat64(" + count + ")";
    out = {"if(" + exactN(exactCount104(v)) + " = " + count + " AND " + count + " > 0, " + total + ", " +
               plain + ")",
           Kind::kNumber, out.name};
  } else if (f == "min" || f == "max") {
    // -0 orders before 0, as a group key does: min over both is -0, max 0,
    // not whichever ClickHouse met first. A pick of 0 leaves no value of
    // the other sign, so 1 / x tells the zeros apart.
    auto signedZero = [&](const std::string& x) {
      const std::string pick = fin(f + "(" + x + ")");
      const bool min = f == "min";
      return "if(" + pick + " = 0, if(" + fin("countIf(1 / " + x + (min ? " < 0)" : " > 0)")) + " > 0, " +
             (min ? "-0., 0.)" : "0., -0.)") + ", " + pick + ")";
    };
    // A multivalue is no number: its text takes part as a text, as the
    // engine compares it, even a list of one number.
    if (k == Kind::kArray) {
      out.sql = fin(f + "(toNullable(" + s + "))");
      out.kind = Kind::kString;
    } else if (k == Kind::kString || k == Kind::kDynamic) {
      // Each call is finished in order: the states are numbered as they come.
      // A field of the events' own is read as its text: a text among its
      // numbers makes the pick a text one, as in the engine.
      const std::string x = k == Kind::kDynamic ? s : a;
      const std::string texts = fin("countIf(" + x + " IS NOT NULL AND " + textToNumber(x) + " IS NULL)");
      const std::string as_num = signedZero(textToNumber(x));
      const std::string as_text = fin(f + "(toNullable(" + x + "))");
      if (k == Kind::kDynamic) {
        // Of numbers only, the engine's pick is a number where the first
        // row's value is one (the events' newest, where the order is
        // theirs), else its text.
        const std::string number = numberOrNull(a);
        const std::string first = !aggPos_.empty() ? fin("argMin(" + number + ", " + aggPos_ + ")")
                                  : t.present && t.kind == Kind::kTime ? fin("argMax(" + number + ", " + t.sql + ")")
                                                                       : fin("any(" + number + ")");
        out.sql = "if(" + texts + " = 0, if(" + first + ", CAST(" + as_num + ", 'Dynamic'), CAST(" + strOf(as_num, Kind::kNumber) +
                  ", 'Dynamic')), CAST(" + as_text + ", 'Dynamic'))";
        out.kind = Kind::kDynamic;
      } else {
        out.sql = "if(" + texts + " = 0, " + strOf(as_num, Kind::kNumber) + ", " + as_text + ")";
        out.kind = Kind::kString;
      }
    } else if (k == Kind::kTime) {
      // Over no rows: nothing, not the type's zero.
      out.sql = fin(f + "(toNullable(" + a + "))");
      out.kind = Kind::kTime;
    } else {
      out.sql = of_time ? "(" + fin(f + "(toNullable(" + n + "))") + " + 0.)" : signedZero("toNullable(" + n + ")");
      out.kind = Kind::kNumber;
    }
  } else if (f == "range") {
    // Over no rows: nothing, as min and max give, not the type's zero.
    const std::string hi = fin("max(toNullable(" + n + "))");
    const std::string lo = fin("min(toNullable(" + n + "))");
    out = {"(" + hi + " - " + lo + " + 0.)", Kind::kNumber, out.name};
  } else if (f == "stdev" || f == "stdevp" || f == "var" || f == "varp") {
    // The stable forms: over values as large as times' seconds the plain
    // ones lose every digit of a small spread.
    const std::string fn = f == "stdev"    ? "stddevSampStable"
                           : f == "stdevp" ? "stddevPopStable"
                           : f == "var"    ? "varSampStable"
                                           : "varPopStable";
    // Too few values: nothing, as the engine gives (the stable forms give
    // a number even then).
    const int least = f == "stdev" || f == "var" ? 2 : 1;
    const bool sample = f == "stdev" || f == "var";
    std::string spread = fin(fn + "(" + n + ")");
    // Even the stable forms lose the last digits of a spread among values
    // as large as a time's seconds, and sum in no fixed order. Where every
    // value is an exact count of 2^104ths below 2^62 (every number from
    // 2^-52 on, and 0), each is a whole part h and its fraction's two
    // 52-bit words l and m, so the sums of h, l, m and their products are
    // exact integers, whatever order ClickHouse adds in, and the spread is
    // reckoned from them in one order of roundings, as the engine's.
    if (k != Kind::kTime) {
      // The count of exact values, then the sums of h, l, m and of their
      // products, each a plain sum of integers (no array a row, no wide
      // conversion of a float); a value of no type (NULL over every row) is
      // a float of none.
      const std::string h = exactPart104(0, "__v"), l = exactPart104(1, "__v"), m = exactPart104(2, "__v");
      std::string sums = "[toInt256(" + exactN(exactCount104("__v")) + ")";
      for (const std::string* w : {&h, &l, &m}) sums += ", toInt256(" + boundSum("toInt128(" + *w + ")") + ")";
      for (const auto& [a, b] : {std::pair{&h, &h}, {&h, &l}, {&h, &m}, {&l, &l}, {&l, &m}, {&m, &m}}) {
        sums += ", " + boundSum("toInt256(toInt128(" + *a + ") * " + *b + ")");
      }
      sums += "]";
      // c, the sums of h, l and m, then of h*h, h*l, h*m, l*l, l*m and m*m:
      // c times each sum of products less the product of the sums.
      auto cross = [](int a, int b, int ab) {
        return fmt::format("(__s[1] * __s[{}] - __s[{}] * __s[{}])", ab, a, b);
      };
      const std::string hh = cross(2, 2, 5), hl = cross(2, 3, 6), hm = cross(2, 4, 7), ll = cross(3, 3, 8),
                        lm = cross(3, 4, 9), mm = cross(4, 4, 10);
      // c^2 times the spread: one integer in 2^104ths while the whole parts'
      // spread leaves room (past it the fractions cannot cancel it, and
      // three roundings do), then the terms below 2^-104 (0 but where a
      // value has bits below 2^-52), each added in this one order.
      const std::string low = fmt::format("(toFloat64({}) / pow(2, 155) + toFloat64({}) / pow(2, 208))", lm, mm);
      const std::string sq = fmt::format(
          "(if(abs(toFloat64({0})) < 1e42, toFloat64(bitShiftLeft({0}, 104) + bitShiftLeft({1}, 53) + "
          "bitShiftLeft({2}, 1) + {3}) / pow(2, 104), toFloat64({0}) + toFloat64({1}) / pow(2, 51) + "
          "toFloat64(bitShiftLeft({2}, 1) + {3}) / pow(2, 104)) + {4})",
          hh, hl, hm, ll, low);
      std::string var = fmt::format("({} / toFloat64(__s[1] * ({})))", sq, sample ? "__s[1] - 1" : "__s[1]");
      if (f == "stdev" || f == "stdevp") var = "sqrt(" + var + ")";
      // Aggregates stand outside the lambda, as its arguments.
      spread = fmt::format(
          "arrayElement(arrayMap((__s, __c, __f) -> if(__s[1] = __c, {}, __f), [{}], [{}], [{}]), 1)",
          var, sums, fin("count(" + n + ")"), spread);
    }
    if (k == Kind::kTime) {
      // Over a time's milliseconds the sums are exact integers, so the
      // spread is the two passes' answer to the last digit.
      const int64_t from = earliest_ == absl::InfinitePast() ? 0 : absl::ToUnixMillis(earliest_);
      const std::string v = fmt::format("toInt256(toUnixTimestamp64Milli({}) - {})", a, from);
      const std::string c = "toInt256(" + fin("count(" + v + ")") + ")";
      const std::string s1 = fin("sum(" + v + ")"), s2 = fin("sum(" + v + " * " + v + ")");
      // The exact c * s2 - s1 * s1 as three parts below 2^53, each an exact
      // double, added in one order: the engine adds the same parts so.
      const std::string d = fmt::format("({} * {} - {} * {})", c, s2, s1, s1);
      const std::string whole =
          "arrayElement(arrayMap(__d -> toFloat64(toInt64(bitShiftRight(__d, 106))) * 81129638414606681695789005144064. + "
          "toFloat64(toInt64(bitAnd(bitShiftRight(__d, 53), 9007199254740991))) * 9007199254740992. + "
          "toFloat64(toInt64(bitAnd(__d, 9007199254740991))), [" +
          d + "]), 1)";
      const std::string var =
          fmt::format("({} / toFloat64(toInt64({} * ({}))) / 1000000)", whole, c, sample ? c + " - 1" : c);
      spread = f == "var" || f == "varp" ? var : "sqrt(" + var + ")";
    }
    out = {fmt::format("if({} < {}, NULL, {})", fin("count(" + n + ")"), least, spread), Kind::kNumber, out.name};
  } else if (f == "sumsq" && k == Kind::kTime) {
    // A time's milliseconds are an integer: their squares sum exactly in
    // Int128 (here, over a window and from shards alike), and the engine
    // splits that sum at 2^53 into two exact doubles as this does.
    const std::string ms = "toInt128(toUnixTimestamp64Milli(" + a + "))";
    const std::string sum = "ifNull(" + fin("sum(" + ms + " * " + ms + ")") + ", toInt128(0))";
    out = {"(" + exactDouble(sum) + " / 1000000.)", Kind::kNumber, out.name};
  } else if (f == "median") {
    out = {byPlace(fin("quantileExact(0.5)(" + typed_n + ")"), "0.5"), Kind::kNumber, out.name};
  } else if (f == "mode") {
    if (aggPos_.empty()) {
      out = {"arrayElement(" + fin("topK(1)(" + s + ")") + ", 1)", Kind::kString, out.name};
    } else {
      // Counted in full, of equal counts the value met first, as the
      // engine picks: each value's count and first row, by value.
      const std::string key = "[ifNull(" + s + ", '')]", has = s + " IS NOT NULL";
      const std::string counts = fin("sumMapIf(" + key + ", [toUInt64(1)], " + has + ")");
      const std::string firsts = fin("minMapIf(" + key + ", [toUInt64(" + aggPos_ + ")], " + has + ")");
      out = {"if(empty(" + counts + ".1), NULL, arrayElement(arraySort((__k, __c, __p) -> (-toInt64(__c), __p), " +
                 counts + ".1, " + counts + ".2, " + firsts + ".2), 1))",
             Kind::kString, out.name};
    }
  } else if (f == "values") {
    out = {"arraySort(" + fin("groupUniqArray(" + Listed(s) + ")") + ")", Kind::kArray, out.name};
  } else if (f == "list") {
    // The first 100 values in the rows' order: groupArray alone keeps the
    // order the threads merge in.
    const std::string v = Listed(s);
    const std::string call = aggPos_.empty()
                                 ? fin("groupArray(100)(" + v + ")")
                                 : "arrayMap(__l -> __l.2, " +
                                       fin("groupArraySortedIf(100)(tuple(" + aggPos_ + ", ifNull(" + v + ", '')), " + v +
                                           " IS NOT NULL)") +
                                       ")";
    out = {call, Kind::kArray, out.name};
  } else if (f == "first" || f == "latest" || f == "last" || f == "earliest") {
    // A multivalue picked is its text, as the engine gives it.
    const bool text = k == Kind::kString;
    // A value of the events picked keeps its kind: a number beside the
    // texts stays one (picked beside its text, by the same row).
    const std::string dynamic = k == Kind::kDynamic ? a : "";
    if (k == Kind::kDynamic || k == Kind::kArray) {
      a = k == Kind::kArray ? s : strKeepNull(a, k);
      k = Kind::kString;
    }
    const bool newest = f == "first" || f == "latest";
    // Over no rows: nothing, not the type's zero (an array has no nothing).
    if (text) {
      a = Listed(a);
    } else if (k != Kind::kArray) {
      a = "toNullable(" + a + ")";
    }
    auto pick = [&](const std::string& v) {
      if (t.present && t.kind == Kind::kTime && !aggPos_.empty()) {
        // Rows of one time (a bin's start) give the first of them, as the
        // engine's stream does; where a row of a value has no time (dedup
        // keepevents blanked it) the engine reads the rows' order alone.
        const std::string by_time = newest ? fin("argMax(" + v + ", tuple(" + t.sql + ", -" + aggPos_ + "))")
                                           : fin("argMin(" + v + ", tuple(" + t.sql + ", " + aggPos_ + "))");
        if (!timeBlanked_) return by_time;
        const std::string untimed = fin("countIf(" + v + " IS NOT NULL AND " + t.sql + " IS NULL)");
        const std::string by_row = fin(std::string(newest ? "argMin(" : "argMax(") + v + ", " + aggPos_ + ")");
        return "if(" + untimed + " > 0, " + by_row + ", " + by_time + ")";
      }
      if (t.present && t.kind == Kind::kTime) {
        return fin(std::string(newest ? "argMax(" : "argMin(") + v + ", " + t.sql + ")");
      }
      if (!aggPos_.empty()) {
        // _time is gone or no longer a time: the first or last row's value.
        return fin(std::string(newest ? "argMin(" : "argMax(") + v + ", " + aggPos_ + ")");
      }
      return fin(std::string(newest ? "any(" : "anyLast(") + v + ")");
    };
    out.sql = pick(a);
    out.kind = k;
    if (!dynamic.empty()) {
      const std::string number = pick(numberOrNull(dynamic));
      // Two picks of one row, but rows of one key may tie: a text picked
      // stays a text whatever the other pick.
      out.sql = "if(" + number + " AND toFloat64OrNull(" + out.sql + ") IS NOT NULL, CAST(toFloat64OrNull(" +
                out.sql + "), 'Dynamic'), CAST(" + out.sql + ", 'Dynamic'))";
      out.kind = Kind::kDynamic;
    }
  } else if (f == "rate") {
    // A _time of another kind (a number, a text, a NULL a step left) is
    // none to rate by, as the engine refuses it whether or not rows come.
    if (!t.present || t.kind != Kind::kTime) return base::Fail("rate needs the _time field");
    const std::string c = n + " IS NOT NULL";
    const std::string u = numOf(t.sql, Kind::kTime);
    const std::string last = fin("argMaxIf(" + n + ", " + t.sql + ", " + c + ")");
    const std::string first = fin("argMinIf(" + n + ", " + t.sql + ", " + c + ")");
    const std::string end = fin("maxIf(" + u + ", " + c + ")");
    const std::string start = fin("minIf(" + u + ", " + c + ")");
    out.sql = "(" + last + " - " + first + ") / nullIf(" + end + " - " + start + ", 0)";
    out.kind = Kind::kNumber;
  } else if (std::string digits; RE2::FullMatch(f, PercentileRE(), nullptr, nullptr, &digits)) {
    const double pct = std::strtod(digits.c_str(), nullptr);
    auto p = num(pct / 100);
    if (pct > 100 || !p) return base::Failf("bad percentile in {}", func);
    out = {byPlace(fin("quantileExact(" + *p + ")(" + typed_n + ")"), *p), Kind::kNumber, out.name};
  } else {
    return base::Failf("the aggregation function {} is not supported yet", func);
  }
  return out;
}

bool Builder::readsRowOrder(const std::vector<spl::Agg>& aggs) const {
  const Ref t = ref("_time");
  const bool timed = t.present && t.kind == Kind::kTime;
  for (const auto& a : aggs) {
    if (a.Func == "list" || a.Func == "mode") return true;
    // After a bin of _time its rows share times: the order breaks the ties.
    if ((!timed || coarseTime_ || timeBlanked_) &&
        (a.Func == "first" || a.Func == "last" || a.Func == "latest" || a.Func == "earliest")) {
      return true;
    }
  }
  return false;
}

bool Builder::orderFree(const std::vector<spl::Agg>& aggs) const {
  // Counts, sums, spreads, percentiles and distinct values come out alike
  // whatever order the rows come in; min and max of a value of one kind too.
  // An event's value picks its kind by its first row, and first, last, list
  // and mode read the order.
  static const std::set<std::string_view> free = {"count", "c",    "dc",    "distinct_count", "estdc",
                                                  "sum",   "sumsq", "avg",  "mean",           "range",
                                                  "stdev", "stdevp", "var", "varp",           "median",
                                                  "values"};
  for (const auto& a : aggs) {
    if (a.Expr && CallsRandom(a.Expr.get())) return false;
    if (free.contains(a.Func) || RE2::FullMatch(a.Func, PercentileRE())) continue;
    if ((a.Func == "min" || a.Func == "max") && !a.Expr) {
      const Ref r = ref(a.Field);
      if (r.kind != Kind::kDynamic) continue;
    }
    return false;
  }
  return true;
}

bool Builder::keepRowOrder(std::string_view cmd, const std::vector<spl::Agg>& aggs) {
  aggPos_.clear();
  if (!tiePos_.empty() && !summaryOpen() && std::find(hidden_.begin(), hidden_.end(), tiePos_) != hidden_.end()) {
    aggPos_ = column(tiePos_);
    tiePos_.clear();
    return true;
  }
  tiePos_.clear();
  if (summaryOpen() || !readsRowOrder(aggs)) return false;
  gatherFirst();
  aggPos_ = column(rowNumber(cmd));
  return true;
}

base::Status Builder::orderedByKind(std::string_view cmd, const std::vector<std::string>& names) const {
  for (const auto& n : names) {
    if (!n.empty() && schema_->Mixed(n)) {
      return base::Fail(base::Error(
          ErrNotPushable, fmt::format("{} orders {}, a field of numbers and texts, by kind in the engine", cmd, n)));
    }
  }
  return base::kOk;
}

base::Status Builder::stats(const spl::StatsCmd& cmd) {
  ORV_CHECK(orderedByKind("stats", cmd.By));
  // Before the hidden columns go: they may hold the rows' order.
  keepRowOrder("stats", cmd.Aggs);
  dropHidden();
  chsql::Schema next;
  std::vector<std::string> keys, group, conds, aggs;
  // An event's field is grouped by its text; the number a group holds, if
  // any, orders it as the engine does (below).
  std::vector<std::pair<std::string, std::string>> numbered;
  for (const auto& name : cmd.By) {
    Ref r = ref(name);
    Kind kind = Kind::kString;
    if (r.present && r.kind == Kind::kDynamic && !multi(r.kind) && !summaryOpen()) {
      const std::string num = fmt::format("__stats_num{}_{}", n_, numbered.size());
      numbered.emplace_back(name, num);
      aggs.push_back(groupNumber(r.sql) + " AS " + q(num));
    }
    if (r.present) {
      // A row without the field is dropped here: the lookup below may
      // keep only its matched rows.
      keepMatched(name);
      conds.push_back(r.sql + " IS NOT NULL");
      std::string key = r.sql;
      kind = r.kind;
      if (multi(r.kind)) {
        key = "arrayJoin(" + valuesOfMulti(r.sql, r.kind) + ")";
        kind = Kind::kString;
      } else if (r.kind == Kind::kDynamic) {
        key = strOf(r.sql, r.kind);
        kind = Kind::kString;
      }
      keys.push_back(key + " AS " + q(name));
    } else {
      keys.push_back("NULL AS " + q(name));
      conds.emplace_back("0");
    }
    group.push_back(q(name));
    next.set(name, kind);
  }
  for (const auto& a : cmd.Aggs) {
    auto x = agg(a);
    if (!x) return base::Wrap(x.error(), "stats");
    if (next.Lookup(x->name)) {
      return base::Failf("stats: the output field {} is produced twice; use AS to name one of them",
                         x->name);
    }
    aggs.push_back(x->sql + " AS " + q(x->name));
    next.set(x->name, x->kind);
  }
  aggPos_.clear();
  const std::string where =
      conds.empty() ? "" : fmt::format("WHERE {}", fmt::join(conds, " AND "));
  std::vector<std::string> ordered;
  for (const auto& name : cmd.By) {
    ordered.push_back(groupOrder(q(name), next.Lookup(name).value_or(Kind::kString)));
  }
  const std::string order =
      ordered.empty() ? "" : fmt::format("ORDER BY {}", fmt::join(ordered, ", "));
  std::string sql;
  if (summaryOpen() && opts_.Summary->Build) {
    for (const auto& name : cmd.By) {
      if (name == "_time") {
        return base::Fail(
            "a summary's stats cannot group by _time; summarize with timechart, or by a span the "
            "summary keeps");
      }
    }
    spl::Span span = ORV_TRY(summarySpan());
    Ref t = ref("_time");
    if (!t.present || t.kind != Kind::kTime) return base::Fail("a summary needs the _time field");
    keys.insert(keys.begin(), bucket(t.sql, span) + " AS `_time`");
    group.insert(group.begin(), "`_time`");
    chsql::Schema keyed;
    keyed.set("_time", Kind::kTime);
    for (const auto& f : next.Fields) keyed.set(f.Name, f.Kind);
    next = std::move(keyed);
    sql = summaryAggregate(keys, group, where, {}, aggs, {order});
  } else if (summaryOpen()) {
    std::vector<std::string> stored;
    for (const auto& name : cmd.By) stored.push_back("`sm`." + q(name) + " AS " + q(name));
    sql = summaryAggregate(keys, group, where, stored, aggs, {order});
  } else {
    sql = aggregate(keys, group, where, aggs, {order});
  }
  for (const auto& [name, num] : numbered) hidden_.push_back(num);
  commit(std::move(sql), std::move(next));
  events_ = false;
  std::vector<OrderKey> o;
  for (const auto& name : cmd.By) o.push_back({name, false, false, true});
  order_ = std::move(o);
  if (!numbered.empty()) orderNumbered(numbered);
  return base::kOk;
}

// Every number of a group has the one value its text names, so max picks
// what any would; unlike any it reads no order, so ClickHouse may drop a
// sort before it that nothing else reads.
std::string Builder::groupNumber(const std::string& x) {
  return shardAgg("maxIf(toFloat64OrNull(toString(" + x + ")), " + holdsNumber(x) + ")");
}

// The engine orders groups comparing two numbers as numbers and a number
// with a text as texts. Where that is an order it is this one: a number
// after the numbers below it, a text after the numbers whose texts are
// below its own, each slot's texts by text.
std::string numberSlot(const std::string& num, const std::string& key, const std::vector<std::string>& within) {
  const std::string part = within.empty() ? "" : fmt::format("PARTITION BY {} ", fmt::join(within, ", "));
  const std::string also = within.empty() ? "" : fmt::format("{}, ", fmt::join(within, ", "));
  return fmt::format(
      "if({0} IS NULL, toInt64(2 * countIf({0} IS NOT NULL) OVER ({2}ORDER BY {1} ASC ROWS BETWEEN UNBOUNDED "
      "PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY {3}{0} IS NULL ORDER BY {0} ASC) - 1))",
      num, key, part, also);
}

// A group of a number holds it as a number, as the engine's group holds its
// first row's value. The number held is a float, which rounds an integer
// past 2^53; the key is that number's text, so an integer's digits are
// read back from it (not -0's: the integer 0 has no sign).
std::string typedKey(const std::string& num, const std::string& key, const std::string& name) {
  const std::string whole = "if(" + num + " IS NULL OR startsWith(" + key + ", '-0'), NULL, toInt64OrNull(" + key + "))";
  return "coalesce(CAST(" + whole + ", 'Dynamic'), CAST(" + num + ", 'Dynamic'), CAST(" + key + ", 'Dynamic')) AS " +
         q(name);
}

// 5 and "5" are one key value wherever it meets another key: a group of
// the text alone (("5", a) beside (5, b)) holds and orders as the number,
// not among the texts after 10.
void Builder::holdKeyNumbers(const std::vector<std::pair<std::string, std::string>>& numbered,
                             size_t keys) {
  // Keyed by the field alone, each group is its text's only one.
  if (keys == 1) return;
  begin();
  std::vector<std::string> held;
  for (const auto& [name, num] : numbered) {
    held.push_back(fmt::format("max({}) OVER (PARTITION BY {}) AS {}", column(num), column(name), q(num)));
  }
  commit(wrap(fmt::format("* REPLACE ({})", fmt::join(held, ", ")), {}), schema_->clone());
}

// Each key keeps a slot in the order (order_: the group's keys).
void Builder::orderNumbered(const std::vector<std::pair<std::string, std::string>>& numbered) {
  holdKeyNumbers(numbered, order_->size());
  begin();
  std::vector<std::string> items;
  std::vector<OrderKey> o;
  for (const auto& k : *order_) {
    auto it = std::find_if(numbered.begin(), numbered.end(), [&](const auto& p) { return p.first == k.Name; });
    if (it != numbered.end()) {
      const std::string slot = fmt::format("__stats_slot{}_{}", n_, it - numbered.begin());
      items.push_back(numberSlot(column(it->second), column(it->first), {}) + " AS " + q(slot));
      hidden_.push_back(slot);
      o.push_back({slot, false, true, true});
    }
    o.push_back(k);
  }
  order_ = std::move(o);
  std::vector<std::string> typed;
  chsql::Schema next = schema_->clone();
  for (const auto& [name, num] : numbered) {
    typed.push_back(typedKey(column(num), column(name), name));
    next.set(name, Kind::kDynamic);
  }
  // Ordered by the final layer, or by the step after that reads the order.
  std::string sql = wrap(fmt::format("* REPLACE ({}), {}", fmt::join(typed, ", "), fmt::join(items, ", ")), {});
  commit(std::move(sql), std::move(next));
}

}  // namespace orvanel::chsql
