#include "internal/exec/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/number.h"
#include "internal/testutil/testutil.h"

namespace orvanel::exec {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value List(std::initializer_list<Value> l) { return Value(Value::List(l)); }
Value At(int64_t ms) { return Value(absl::FromUnixMillis(ms)); }

TEST(Values, ToNumber) {
  struct Case {
    Value v;
    std::optional<double> want;
  };
  const Case cases[] = {
      {Value(), std::nullopt},
      {Value(true), 1},
      {Value(false), 0},
      {Value(int64_t{-7}), -7},
      {Value(2.5), 2.5},
      {Value(" 42 "), 42},
      {Value("\u00a042\u3000"), 42},
      {Value("NaN"), std::nullopt},
      {Value("Inf"), std::nullopt},
      {Value("-infinity"), std::nullopt},
      {Value("1e400"), std::nullopt},
      {Value("1e-400"), 0},
      {Value("1_000"), 1000},
      // A hexadecimal float is none, as SQL reads it.
      {Value("0x1p-2"), std::nullopt},
      {Value("0x_1p-2"), std::nullopt},
      {Value("-0X1P3"), std::nullopt},
      {Value(" +0x1.8p1 "), std::nullopt},
      {Value("0x10"), std::nullopt},
      {Value("0"), 0},
      {Value("-0"), -0.0},
      {Value("1__000"), std::nullopt},
      {Value("_1"), std::nullopt},
      {Value("1,5"), std::nullopt},
      {Value(""), std::nullopt},
      {At(1500), 1.5},
      {At(-1), -0.001},
      {List({Value("1")}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToNumber(c.v), c.want) << Format(c.v);
  }
  // Not a number for sorting either, but a NaN float stays a number.
  EXPECT_TRUE(std::isnan(*ToNumber(Value(kNaN))));
  EXPECT_EQ(*ToNumber(Value(kInf)), kInf);
  // Times: nanoseconds cut to whole milliseconds toward the past.
  EXPECT_EQ(*ToNumber(Value(absl::FromUnixNanos(1999999))), 0.001);
  EXPECT_EQ(*ToNumber(Value(absl::FromUnixNanos(-1))), -0.001);
}

// Plain decimals take a short way; it must give the full parse's double
// bit for bit (rounding, the sign of zero, where it gives up).
TEST(Values, ToNumberDecimals) {
  std::vector<std::string> texts = {"0", "-0", "-0.0", "007", "1.5", "0.1", "0.3", "-2.675", "1.",
                                    ".5", "-", "-.5", "1..2", "123456789012345", "999999999999999.9",
                                    "1234567890123456", "0.000000000000001", "9007199254740993",
                                    "1e3", "12a", "+5", "4.35"};
  uint64_t x = 7;
  for (int i = 0; i < 20000; i++) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string t = std::to_string((x >> 11) % 10000000000000000ULL);
    size_t dot = (x >> 3) % (t.size() + 1);
    if (dot > 0 && dot < t.size()) t.insert(dot, ".");
    if (x & 1) t.insert(0, "-");
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    auto want = base::ParseFloat(t);
    auto got = ToNumber(Value(t));
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!got) continue;
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want)) << t;
    auto sorted = toFloat(Value(t));
    ASSERT_TRUE(sorted) << t;
    EXPECT_EQ(std::bit_cast<uint64_t>(*sorted), std::bit_cast<uint64_t>(*want)) << t;
  }
}

TEST(Values, ToFloat) {
  EXPECT_FALSE(toFloat(Value(" 42")));
  EXPECT_TRUE(std::isnan(*toFloat(Value("NaN"))));
  EXPECT_EQ(*toFloat(Value("Inf")), kInf);
  EXPECT_EQ(*toFloat(Value("-Infinity")), -kInf);
  EXPECT_FALSE(toFloat(Value("1e400")));
  EXPECT_EQ(*toFloat(Value("10")), 10);
}

TEST(Values, Truth) {
  EXPECT_EQ(Truth(Value("0")), false);
  EXPECT_EQ(Truth(Value("abc")), std::nullopt);
  EXPECT_EQ(Truth(Value("true")), std::nullopt);
  EXPECT_EQ(Truth(Value(kNaN)), true);
  EXPECT_EQ(Truth(Value(Value::List{})), std::nullopt);
  EXPECT_EQ(Truth(Value(false)), false);
  EXPECT_EQ(Truth(Value(int64_t{3})), true);
  EXPECT_EQ(Truth(Value()), std::nullopt);
}

TEST(Values, Texts) {
  Value list = List({Value("a"), Value(), Value(int64_t{3})});
  EXPECT_EQ(ToString(list), "a,,3");
  EXPECT_EQ(Format(list), "a\n\n3");
  EXPECT_EQ(ToString(Value()), std::nullopt);
  struct Case {
    Value v;
    std::string format;
  };
  const Case cases[] = {
      {Value(100.0), "100"},
      {Value(0.5), "0.5"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1e-7), "0.0000001"},
      {Value(-0.0), "-0"},
      {Value(kNaN), "NaN"},
      {Value(kInf), "+Inf"},
      {Value(-kInf), "-Inf"},
      {Value(int64_t{-7}), "-7"},
      {Value(true), "true"},
      {Value(absl::FromUnixMillis(1709622489123) + absl::Nanoseconds(999999)),
       "2024-03-05T07:08:09.123Z"},
      {Value(Value::Map{{"b", Value(1e6)},
                        {"a", List({Value("x"), Value()})},
                        {"c", Value(Value::Map{{"d", Value(1e-5)}, {"e", Value(int64_t{2})}})}}),
       "map[a:[x <nil>] b:1e+06 c:map[d:1e-05 e:2]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.v), c.format);
  EXPECT_EQ(ToString(At(1500)), "1.5");
  EXPECT_EQ(ToString(At(2000)), "2");
  EXPECT_EQ(Format(At(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Normalize(Value(true)), Value(1.0));
  EXPECT_EQ(Normalize(Value("x")), Value("x"));
}

TEST(Values, Compare) {
  struct Case {
    Value a, b;
    int want;
  };
  const Case cases[] = {
      {Value(), Value(), 0},
      {Value(), Value(int64_t{1}), -1},
      {Value("a"), Value(), 1},
      {Value(int64_t{2}), Value("10"), -1},
      {Value("9"), Value("10"), -1},
      {Value("b"), Value("a"), 1},
      {Value(int64_t{5}), Value("abc"), -1},
      {Value(kNaN), Value(int64_t{5}), 1},
      {Value("NaN"), Value("+Inf"), 1},
      {Value(kNaN), Value("nan"), 0},
      {Value("NaN"), Value("abc"), -1},
      {Value(true), Value(0.5), 1},
      {At(2000), Value(int64_t{2}), 0},
      {Value("ab"), Value("abc"), -1},
      // Every number before every other text, as SQL's ORDER BY: the empty
      // text and a text below a number's own text too.
      {Value(""), Value(int64_t{5}), 1},
      {Value("5x"), Value(int64_t{9}), 1},
      {Value(" 5"), Value("10"), 1},
      {Value(int64_t{5}), Value("5"), 0},
      {Value("0e6"), Value(-0.0), 0},
      // Lists as SQL orders arrays: value by value, a beginning first.
      {Value(std::vector<Value>{}), Value(std::vector<Value>{Value("")}), -1},
      {Value(std::vector<Value>{}), Value(""), -1},
      {Value(std::vector<Value>{Value("10")}), Value(std::vector<Value>{Value("9")}), -1},
      {Value(std::vector<Value>{Value("a"), Value("b")}), Value(std::vector<Value>{Value("a\tb")}), -1},
      {Value(std::vector<Value>{Value("a"), Value("\t")}), Value(std::vector<Value>{Value("a"), Value("b")}), -1},
      {Value(std::vector<Value>{Value("abc")}), Value("abc"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.want) << Format(c.a) << " vs " << Format(c.b);
    EXPECT_EQ(compare(c.b, c.a), -c.want) << Format(c.b) << " vs " << Format(c.a);
  }
}

// Values as a field of real events holds them: numbers and their texts,
// texts that sort below and above a number's own, the empty text, blanks,
// the words ClickHouse reads as numbers, times, booleans and lists.
Value DrawValue(std::mt19937_64& rng) {
  static const char* const texts[] = {"",    "5",   "10",  "9",   "-1",  "2.5",  "abc", "B",   "ä",  " 5",
                                      "5x",  "1a",  "0e6", "NaN", "nan", "Inf",  "-inf", "1_000", "0x10", "."};
  switch (rng() % 8) {
    case 0: return Value();
    case 1: return Value(static_cast<int64_t>(rng() % 21) - 5);
    case 2: return Value(static_cast<double>(rng() % 41) / 4 - 3);
    case 3: return Value(rng() % 2 == 0);
    case 4: return At(static_cast<int64_t>(rng() % 4) * 500);
    case 5: return Value(kNaN);
    case 6: {
      std::vector<Value> l;
      for (size_t n = rng() % 3; n > 0; n--) l.push_back(Value(texts[rng() % 20]));
      return Value(std::move(l));
    }
    default: return Value(texts[rng() % 20]);
  }
}

// sort's order must be a strict weak order whatever a field mixes, or a
// sort's answer depends on the order the rows came in.
TEST(Values, CompareIsAStrictWeakOrderOnAnyMix) {
  const auto gen = testutil::GenFromEnv(7, 40);
  const uint64_t seed = gen.seed;
  std::mt19937_64 rng(seed);
  for (int round = 0; gen.More(round); round++) {
    std::vector<Value> v;
    for (int i = 0; i < 24; i++) v.push_back(DrawValue(rng));
    const size_t n = v.size();
    auto show = [&](std::initializer_list<size_t> at) {
      std::string out;
      for (size_t i : at) out += (out.empty() ? "" : ", ") + Format(v[i]) + " (" + std::to_string(int(v[i].kind())) + ")";
      return out + " (seed " + std::to_string(seed) + ")";
    };
    for (size_t a = 0; a < n; a++) {
      ASSERT_EQ(compare(v[a], v[a]), 0) << show({a});
      for (size_t b = 0; b < n; b++) {
        ASSERT_EQ(compare(v[a], v[b]), -compare(v[b], v[a])) << show({a, b});
        for (size_t c = 0; c < n; c++) {
          const int ab = compare(v[a], v[b]), bc = compare(v[b], v[c]), ac = compare(v[a], v[c]);
          // Before is transitive, and so is being equal.
          if (ab < 0 && bc < 0) {
            ASSERT_LT(ac, 0) << show({a, b, c});
          }
          if (ab == 0 && bc == 0) {
            ASSERT_EQ(ac, 0) << show({a, b, c});
          }
        }
      }
    }
  }
}

TEST(Values, GlobMatch) {
  EXPECT_FALSE(globMatch("a*a", "a"));
  EXPECT_TRUE(globMatch("*", ""));
  EXPECT_TRUE(globMatch("", ""));
  EXPECT_FALSE(globMatch("", "a"));
  EXPECT_FALSE(globMatch("ab", "AB"));
  EXPECT_TRUE(globMatch("a*b*c", "aXbYbc"));
  EXPECT_FALSE(globMatch("a*b*c", "acb"));
  EXPECT_TRUE(globMatch("*err*", "disk error"));
  // Many stars over a long text stay linear.
  std::string text(100000, 'a');
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*a*a*b", text));
}

TEST(Rows, EntriesAndColumns) {
  Row r;
  r.Set("a", Value(int64_t{1}));
  r.Set("b", Value());
  EXPECT_TRUE(r.Has("b"));
  EXPECT_FALSE(r.Has("c"));
  EXPECT_TRUE(r.Get("c").is_null());
  r.Set("a", Value("x"));
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.Get("a"), Value("x"));
  EXPECT_TRUE(r.Remove("b"));
  EXPECT_FALSE(r.Remove("b"));

  Table t{{"a"}, {}, false};
  addColumn(t, "a");
  addColumn(t, "b");
  EXPECT_EQ(t.Columns, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> cols{"x", "y", "x", "z", "y"};
  EXPECT_EQ(dedupe(cols), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(sortedKeys(std::vector<std::string>{"b", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(matchAny(std::vector<std::string>{"q", "x*"}, "xy"));
  EXPECT_EQ(withColumn({"a"}, "a").size(), 1u);
  EXPECT_TRUE(isNumeric(At(0)));
  EXPECT_FALSE(isNumber(At(0)));
}

// The millisecond text of a time is the format's, whatever the time: now
// and its neighbours to the nanosecond, before 1970 with parts of a
// millisecond, the ends of days, of leap years and of the four-digit
// years, past them, and the infinite times.
TEST(Values, MilliUTCIsTheFormats) {
  const auto gen = testutil::GenFromEnv(283, 20000);
  std::mt19937_64 rng(gen.seed);
  const absl::Time edges[] = {absl::UnixEpoch(),
                              absl::FromCivil(absl::CivilSecond(2024, 2, 29, 23, 59, 59), absl::UTCTimeZone()),
                              absl::FromCivil(absl::CivilSecond(1000, 1, 1, 0, 0, 0), absl::UTCTimeZone()),
                              absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone()),
                              absl::FromCivil(absl::CivilSecond(999, 12, 31, 23, 59, 59), absl::UTCTimeZone()),
                              absl::FromCivil(absl::CivilSecond(10000, 1, 1, 0, 0, 0), absl::UTCTimeZone()),
                              absl::FromUnixMillis(1700000000000)};
  auto check = [](absl::Time t) -> std::string {
    std::string want = absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", t, absl::UTCTimeZone());
    std::string got = MilliUTC(t);
    if (got == want) return "";
    return fmt::format("MilliUTC({}) = {}, the format gives {}",
                       absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", t, absl::UTCTimeZone()), got, want);
  };
  for (absl::Time t : {absl::InfiniteFuture(), absl::InfinitePast()}) EXPECT_EQ(check(t), "");
  for (uint64_t c = 0; gen.More(c); c++) {
    const absl::Time base = edges[rng() % std::size(edges)];
    absl::Duration d;
    switch (rng() % 4) {
      case 0: d = absl::Nanoseconds(static_cast<int64_t>(rng() % 4000000000) - 2000000000); break;
      case 1: d = absl::Milliseconds(static_cast<int64_t>(rng() % 200000) - 100000); break;
      case 2: d = absl::Seconds(static_cast<int64_t>(rng() % 200000000) - 100000000); break;
      default: d = absl::Hours(static_cast<int64_t>(rng() % 20000000) - 10000000) + absl::Nanoseconds(rng() % 1000000000);
    }
    if (std::string bad = check(base + d); !bad.empty()) {
      FAIL() << "seed " << gen.seed << ", case " << c << ": " << bad;
    }
  }
}

// A place guessed from the row before must never change what Find and Set
// do, over rows as a table holds them: mostly one order of fields, some rows
// lacking fields, some in another order (appended, joined), names of one
// length and first byte, the empty name. Each name keeps its place along
// the rows, as a step going row by row keeps it.
TEST(Rows, PlacedFindAndSetAgreeWithTheScan) {
  const auto gen = testutil::GenFromEnv(283, 400);
  std::mt19937_64 rng(gen.seed);
  static const char* const names[] = {"count", "comnt", "host", "hose", "", "_time", "c", "user"};
  struct Op {
    size_t name;
    bool set;
  };
  // The row, the ops on it, and which differed first ("" when none).
  auto run = [](const std::vector<Row>& rows, const std::vector<std::vector<Op>>& ops) -> std::string {
    std::vector<size_t> at(std::size(names), 0);
    for (size_t i = 0; i < rows.size(); i++) {
      Row placed = rows[i], scanned = rows[i];
      for (const Op& op : ops[i]) {
        const char* n = names[op.name];
        if (op.set) {
          Value v(static_cast<int64_t>(i * 100 + op.name));
          placed.Set(n, v, at[op.name]);
          scanned.Set(n, v);
        } else {
          const Value* a = placed.Find(n, at[op.name]);
          const Value* b = scanned.Find(n);
          if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) {
            return fmt::format("row {}: Find(\"{}\") differs", i, n);
          }
        }
        const auto x = placed.entries(), y = scanned.entries();
        bool same = x.size() == y.size();
        for (size_t e = 0; same && e < x.size(); e++) same = x[e].name == y[e].name && x[e].value == y[e].value;
        if (!same) return fmt::format("row {}: Set(\"{}\") differs", i, n);
      }
    }
    return "";
  };
  auto show = [](const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) {
      out += "  {";
      for (const Entry& e : r.entries()) out += fmt::format(" \"{}\"", e.name);
      out += " }\n";
    }
    return out;
  };
  for (uint64_t c = 0; gen.More(c); c++) {
    std::vector<size_t> layout(std::size(names));
    for (size_t k = 0; k < layout.size(); k++) layout[k] = k;
    std::shuffle(layout.begin(), layout.end(), rng);
    std::vector<Row> rows;
    std::vector<std::vector<Op>> ops;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; i++) {
      std::vector<size_t> order = layout;
      if (rng() % 4 == 0) std::shuffle(order.begin(), order.end(), rng);
      Row r;
      for (size_t k : order) {
        if (rng() % 5 != 0) r.Set(names[k], Value(static_cast<int64_t>(k)));
      }
      rows.push_back(std::move(r));
      std::vector<Op> o;
      for (size_t k = rng() % 4; k > 0; k--) o.push_back({static_cast<size_t>(rng() % std::size(names)), rng() % 2 == 0});
      ops.push_back(std::move(o));
    }
    std::string bad = run(rows, ops);
    if (bad.empty()) continue;
    // Shrunk: rows dropped while it still fails.
    for (size_t i = rows.size(); i-- > 0;) {
      auto r2 = rows;
      auto o2 = ops;
      r2.erase(r2.begin() + static_cast<ptrdiff_t>(i));
      o2.erase(o2.begin() + static_cast<ptrdiff_t>(i));
      if (std::string b = run(r2, o2); !b.empty()) rows = std::move(r2), ops = std::move(o2), bad = b;
    }
    FAIL() << "seed " << gen.seed << ", case " << c << ": " << bad << " over\n" << show(rows);
  }
}

}  // namespace
}  // namespace orvanel::exec
