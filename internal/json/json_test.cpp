/*
 * Checks the JSON library against expected text recorded in a table and against its own output on
 * generated values. Of() loads the table rows for one kind, and the tests that use them compare
 * results and most error messages with the row's columns by position. The generated tests draw
 * values from a seeded generator and check that two routes agree: encode and parse again, write
 * directly or through a Value tree, cut out a leading value or parse it alone. Rec, Drawn and
 * Alarm are records registered through the ORV_JSON macros, so that Marshal, Unmarshal and
 * AppendTo can be run on them.
 */
#include "internal/json/json.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace orvanel::json {
namespace {

// Turns pairs of hex digits back into bytes, so "0a22" gives a newline and a quote. An empty
// string gives an empty string, and a leftover single digit is ignored.
std::string Unhex(const std::string& h) {
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty string.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Cases written by testdata/gen.go from Go's encoding/json.
std::vector<std::vector<std::string>> Of(const std::string& kind) {
  // A row is a kind, then hex fields, all separated by tabs. Hex lets a field hold tabs, newlines
  // and arbitrary bytes without breaking the row apart.
  std::filesystem::path dir = testutil::SourcePath("internal/json");
  std::ifstream in(dir / "testdata" / "cases.txt");
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f, k;
    std::getline(ss, k, '\t');
    if (k != kind) continue;
    while (std::getline(ss, f, '\t')) fields.push_back(Unhex(f));
    // getline yields nothing after a final tab, so an empty last column would vanish. With "str",
    // a tab, "61" and another tab, the loop finds only "a"; this adds the empty second field,
    // keeping the callers' fixed indexes such as c[1] in range.
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    out.push_back(std::move(fields));
  }
  // Without this, an unreadable file or a misspelt kind would give no rows, and the callers' loops
  // would pass without checking anything.
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

// Keeps failure messages readable: at most 80 bytes of the input, quoted so that control bytes
// show.
std::string Short(const std::string& s) { return base::Quote(s.substr(0, 80)); }

TEST(JSONString, EscapesAsGo) {
  for (const auto& c : Of("str")) {
    EXPECT_EQ(QuoteString(c[0], true), c[1]) << Short(c[0]);
    EXPECT_EQ(QuoteString(c[0], false), c[2]) << Short(c[0]);
  }
}

TEST(JSONValue, ParseAndEncodeAsGo) {
  // Columns: input, expected error, then the encodings with HTML escaping, without it, with prefix
  // and two-space indent, and with tab indent. A non-empty error column means the input must be
  // refused, and the later columns are not looked at.
  for (const auto& c : Of("value")) {
    auto v = Parse(c[0]);
    if (!c[1].empty()) {
      ASSERT_FALSE(v.has_value()) << Short(c[0]);
      EXPECT_EQ(v.error().message(), c[1]) << Short(c[0]);
      EXPECT_TRUE(base::Is(v.error(), kErrSyntax));
      EXPECT_FALSE(Valid(c[0]));
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference v.
    ASSERT_TRUE(v.has_value()) << Short(c[0]) << ": " << v.error().message();
    EXPECT_TRUE(Valid(c[0]));
    // Keys are sorted in these encodings, so this test says nothing about member order;
    // KeepsOrderAndExactNumbers covers that.
    EXPECT_EQ(Encode(*v, {.escape_html = true, .sort_keys = true}), c[2]) << Short(c[0]);
    EXPECT_EQ(Encode(*v, {.sort_keys = true}), c[3]) << Short(c[0]);
    // "skip" in the first indented column leaves out both indented comparisons for the row.
    if (c[4] == "skip") continue;
    EXPECT_EQ(Encode(*v, {.prefix = ">", .indent = "  ", .escape_html = true, .sort_keys = true}), c[4])
        << Short(c[0]);
    EXPECT_EQ(Encode(*v, {.indent = "\t", .escape_html = true, .sort_keys = true}), c[5]) << Short(c[0]);
  }
}

TEST(JSONText, CompactIndentValidAsGo) {
  // Columns: input, compact text, compact error, indented text, indent error, and "true" when the
  // input is valid. Compact and Indent have separate error columns, so a row may expect one to
  // succeed and the other to fail.
  for (const auto& c : Of("text")) {
    auto compact = Compact(c[0]);
    auto indented = Indent(c[0], "", "  ");
    if (c[2].empty()) {
      ASSERT_TRUE(compact.has_value()) << c[0];
      EXPECT_EQ(*compact, c[1]);
    } else {
      ASSERT_FALSE(compact.has_value()) << c[0];
      EXPECT_EQ(compact.error().message(), c[2]);
    }
    if (c[4].empty()) {
      ASSERT_TRUE(indented.has_value()) << c[0];
      EXPECT_EQ(*indented, c[3]);
    } else {
      // Only the failure itself is checked here; unlike Compact's, the message is not compared.
      ASSERT_FALSE(indented.has_value()) << c[0];
    }
    EXPECT_EQ(Valid(c[0]), c[5] == "true") << c[0];
  }
}

TEST(JSONValue, KeepsOrderAndExactNumbers) {
  // Numbers must come back as they were spelled: 1.50 keeps its zero, -0.0e+0 its sign and
  // exponent, and the 23-digit integer every digit.
  auto v = Parse(R"({"z":1,"a":12345678901234567890123,"m":-0.0e+0,"x":[1.50]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), R"({"z":1,"a":12345678901234567890123,"m":-0.0e+0,"x":[1.50]})");
  // The integer is kept as text but does not fit 64 bits, so AsInt64 reports nothing instead of a
  // rounded or wrapped number.
  EXPECT_EQ(v->Find("a")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("z")->AsInt64(), 1);
  EXPECT_EQ(v->FindFold("Z"), v->Find("z"));
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).number_text(), "18446744073709551615");
  // The lowest int64 is written as a subtraction because 9223372036854775808 on its own does not
  // fit the signed type.
  EXPECT_EQ(Value(int64_t{-9223372036854775807 - 1}).AsInt64(), int64_t{-9223372036854775807 - 1});
  EXPECT_EQ(Value(0.1).number_text(), "0.1");
  // These two pin the exponent form: a plus sign for large numbers, and no padding zero for small
  // ones, so 1e-7 and not 1e-07.
  EXPECT_EQ(Value(1e21).number_text(), "1e+21");
  EXPECT_EQ(Value(1e-7).number_text(), "1e-7");
  // A leading zero is not allowed by the JSON number grammar, so such text must not get into a
  // Value.
  EXPECT_THROW(Value::Number("01"), std::invalid_argument);

  Value o = Value::NewObject();
  o.Set("b", 1);
  o.Set("a", "x");
  o.Set("b", true);  // replaced in place
  EXPECT_THROW(o.Push(nullptr), std::logic_error);  // not an array
  EXPECT_EQ(Encode(o), R"({"b":true,"a":"x"})");
  EXPECT_TRUE(o.Remove("b"));
  EXPECT_FALSE(o.Remove("b"));
  EXPECT_EQ(Encode(o), R"({"a":"x"})");
}

TEST(JSONValue, SortKeysAtEveryLevel) {
  auto v = Parse(R"({"b":[{"z":1,"a":2}],"a":{"y":{},"x":null}})");
  ASSERT_TRUE(v.has_value());
  // Sorts a copy, leaving *v in its parsed order for the comparisons below.
  Value sorted = *v;
  SortKeys(&sorted);
  EXPECT_EQ(Encode(sorted), R"({"a":{"x":null,"y":{}},"b":[{"a":2,"z":1}]})");
  detail::EncodeState st;
  EXPECT_EQ(Encode(detail::ToValueImpl(*v, kSortKeys, st)), Encode(sorted));
  // With no flags the tree must keep the parsed order, which shows that the sorting above came
  // from kSortKeys alone.
  EXPECT_EQ(Encode(detail::ToValueImpl(*v, 0, st)), Encode(*v));
  std::map<std::string, Value> m{{"k", *v}};
  EXPECT_EQ(Encode(detail::ToValueImpl(m, kSortKeys, st)), "{\"k\":" + Encode(sorted) + "}");
}

TEST(JSONValue, DeepInputDoesNotOverflow) {
  // Far too many open brackets must end in an ordinary error, not exhaust the call stack. The
  // second half shows that 10000 levels are still accepted, and that Encode copes with a value
  // that deep.
  std::string deep(200000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "invalid character '[' exceeded max depth");
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto w = Parse(ok);
  ASSERT_TRUE(w.has_value());
  std::string text = Encode(*w);
  EXPECT_EQ(text, ok);
}

TEST(JSONValue, ManyMembersLastValueWins) {
  std::string in = "{";
  // Each round ends with a comma, so the two repeated keys can be appended directly after k99.
  for (int i = 0; i < 100; ++i) in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  in += "\"k5\":\"again\",\"k50\":\"again\"}";
  auto v = Parse(in);
  ASSERT_TRUE(v.has_value());
  // The input has 102 members but only 100 distinct keys. A repeated key replaces the value and
  // keeps its first position, so k50 is still at index 50.
  EXPECT_EQ(v->size(), 100u);
  EXPECT_EQ(v->Find("k5")->AsString(), "again");
  EXPECT_EQ(v->Find("k50")->AsString(), "again");
  EXPECT_EQ(v->members()[50].first, "k50");
}

// Random documents, strings with any bytes: what was stored reads back equal
// and encodes to the same bytes again.
TEST(JSONValue, EncodedTextReadsBackIdentically) {
  // A fixed seed, so that each run draws from the same sequence of numbers.
  std::mt19937 rng(7);
  // Ordinary text, characters that need escaping, and byte sequences that are not valid UTF-8.
  // Since pieces are joined at random, a broken sequence can land next to any other piece.
  const std::string pieces[] = {"a", "\xff", "\xc3", "\xc3\x83", "<", "&", "\n", "\x01", "\"",
                                "\\", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xed\xa0\x80", " "};
  auto random_string = [&] {
    std::string s;
    for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // A std::function because the lambda calls itself.
  std::function<Value(int)> random_value = [&](int depth) -> Value {
    // Below depth 3 only the four scalar cases can be drawn. The root is at depth 0, so at most
    // four containers are nested and the recursion ends.
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return Value(static_cast<double>(rng()) / 7.0);
      case 3: return random_string();
      case 4: {
        Value a = Value::NewArray();
        for (int n = rng() % 4; n > 0; --n) a.Push(random_value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::NewObject();
        for (int n = rng() % 4; n > 0; --n) o.Set(random_string(), random_value(depth + 1));
        return o;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    Value v = random_value(0);
    // Runs each value through plain output and through indented, HTML-escaped output.
    for (const EncodeOptions& opts : {EncodeOptions{}, EncodeOptions{.indent = " ", .escape_html = true}}) {
      // Bad UTF-8 is written as \ufffd and reads back as U+FFFD itself (as in
      // Go), so the text is stable from the first read on.
      auto stored = Parse(Encode(v, opts));
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      std::string text = Encode(*stored, opts);
      auto back = Parse(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
      EXPECT_EQ(*back, *stored);
      EXPECT_EQ(Encode(*back, opts), text);
      // Removing the whitespace from the text must give what Encode writes without an indent. Both
      // sides need the same escape_html setting, or characters such as < would be spelled
      // differently.
      EXPECT_EQ(*Compact(text, opts.escape_html), Encode(*back, {.escape_html = opts.escape_html}));
    }
  }
}

struct Inner {
  int64_t a = 0;
  std::string b;
  bool operator==(const Inner&) const = default;
};
ORV_JSON_NAMED(Inner, "main.Inner", F("a", &Inner::a), F("b", &Inner::b, kOmitEmpty))

// The Go struct Rec of testdata/gen.go.
struct Rec {
  // The defaults here and in tags and in are not empty, so a decode that wrongly clears a field
  // missing from the input shows up in the encoded text.
  std::string name = "def";
  int64_t age = 0;
  int8_t small = 0;
  uint32_t u = 0;
  uint64_t big = 0;
  double f = 0;
  float f32 = 0;
  bool ok = false;
  std::optional<std::vector<std::string>> roles;  // nil, empty and full apart
  std::vector<std::string> tags = {"t"};
  std::optional<std::string> note;
  std::optional<int64_t> opt;
  std::optional<std::map<std::string, int64_t>> m;
  std::map<int64_t, std::string> im;
  Inner in{7, ""};
  std::optional<std::vector<Inner>> ins;
  std::optional<Inner> pin;
  Value raw;
  base::ParsedTime t;
  std::chrono::nanoseconds d{0};
  std::optional<std::vector<uint8_t>> bytes;
  int64_t s = 0;
  std::string mixed;
};
ORV_JSON_NAMED(Rec, "main.Rec", F("name", &Rec::name), F("age", &Rec::age, kOmitEmpty),
               F("small", &Rec::small), F("u", &Rec::u), F("big", &Rec::big), F("f", &Rec::f),
               F("f32", &Rec::f32), F("ok", &Rec::ok), F("roles", &Rec::roles),
               F("tags", &Rec::tags, kOmitEmpty), F("note", &Rec::note, kOmitEmpty),
               F("opt", &Rec::opt), F("m", &Rec::m), F("im", &Rec::im, kOmitEmpty),
               F("in", &Rec::in), F("ins", &Rec::ins), F("pin", &Rec::pin, kOmitEmpty),
               F("raw", &Rec::raw, kOmitEmpty), F("t", &Rec::t), F("d", &Rec::d),
               F("bytes", &Rec::bytes), F("s", &Rec::s, kAsString),
               F("MixedCase", &Rec::mixed))

TEST(JSONRecord, DecodeAndEncodeAsGo) {
  for (const auto& c : Of("record")) {
    // A fresh record for each row, so nothing decoded earlier carries over.
    Rec r;
    auto st = Unmarshal(c[0], &r);
    if (c[1].empty()) {
      EXPECT_TRUE(st.has_value()) << c[0] << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c[0];
      EXPECT_EQ(st.error().message(), c[1]) << c[0];
    }
    // Runs after a failed Unmarshal too, so the row also fixes what the record holds after an
    // error. A Marshal that fails becomes the word "error", which the table uses for the same
    // outcome.
    EXPECT_EQ(Marshal(r, {.escape_html = true}).value_or("error"), c[2]) << c[0];
    EXPECT_EQ(Marshal(r).value_or("error"), c[3]) << c[0];
    if (c[3] != "error") {
      // Starting from "[" shows that AppendTo adds to the string and does not overwrite it.
      std::string direct = "[";
      AppendTo(&direct, r);
      EXPECT_EQ(direct, "[" + c[3]) << c[0];
    }
    EXPECT_EQ(Marshal(r, {.indent = "  ", .escape_html = true}).value_or("error"), c[4]) << c[0];
  }
}

TEST(JSONRecord, TopLevelTypeErrorsAsGo) {
  auto cases = Of("top");
  // The rows are matched to target types by position: an integer, a vector, then a map. A row
  // added to the table needs its own check here.
  ASSERT_EQ(cases.size(), 3u);
  int64_t n = 0;
  EXPECT_EQ(Unmarshal(cases[0][0], &n).error().message(), cases[0][2]);
  std::vector<Inner> sl;
  EXPECT_EQ(Unmarshal(cases[1][0], &sl).error().message(), cases[1][2]);
  std::map<std::string, Inner> m;
  EXPECT_EQ(Unmarshal(cases[2][0], &m).error().message(), cases[2][2]);
}

// Maps and floats written straight: drawn records of them give the bytes
// their tree gives, the failing numbers (NaN, the infinities) included.
struct Drawn {
  double d = 0;
  float f = 0;
  std::map<std::string, std::string> texts;
  std::map<std::string, double> numbers;
  std::optional<std::map<std::string, std::map<std::string, int64_t>>> nested;
  std::map<std::string, std::string> omitted;
  std::map<std::string, Value> values;
  std::vector<double> list;
  std::map<std::string, std::string> nulled;
};
// texts, omitted and nulled have the same type but different flags, so an empty map is tried
// plain, with kOmitEmpty and with kNullIfEmpty.
ORV_JSON(Drawn, F("d", &Drawn::d), F("f", &Drawn::f), F("texts", &Drawn::texts), F("numbers", &Drawn::numbers),
         F("nested", &Drawn::nested), F("omitted", &Drawn::omitted, kOmitEmpty), F("values", &Drawn::values),
         F("list", &Drawn::list), F("nulled", &Drawn::nulled, kNullIfEmpty))

std::string treeText(const Drawn& r) {
  // The reference route: builds the whole Value tree first, then encodes it. directText writes the
  // same record without calling for a tree.
  detail::EncodeState st;
  return Encode(detail::ToValueImpl(r, 0u, st));
}

std::string directText(const Drawn& r) {
  std::string out;
  AppendTo(&out, r);
  return out;
}

TEST(JSONRecord, GeneratedMapsAndFloatsWriteAsTheirTree) {
  // gen supplies the seed and, through More(n), decides how many cases run. The seed is printed on
  // failure so that the case can be drawn again.
  auto gen = testutil::GenFromEnv(283, 400);
  std::mt19937_64 rng(gen.seed);
  const std::string pieces[] = {"", "a", "5", "\xff", "\xc3\x83", "<", "&", "\n", "\x01", "\"", "\\",
                                "\xe2\x80\xa8", "\xf0\x9f\x98\x80", " ", "agent_id"};
  const double numbers[] = {0.0, -0.0, 5, 0.1, 1e21, 1e-7, 123456789.125, -3.5e300, 5e-324,
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1767470000.123};
  auto text = [&] {
    std::string s;
    for (int n = rng() % 4; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // Two draws in three come from the list of edge cases, the rest are arbitrary large quotients.
  auto number = [&] { return rng() % 3 ? numbers[rng() % std::size(numbers)] : static_cast<double>(rng()) / 7.0; };
  for (int n = 0; gen.More(n); ++n) {
    Drawn r;
    r.d = number();
    r.f = static_cast<float>(number());
    for (int k = rng() % 4; k > 0; --k) r.texts[text()] = text();
    for (int k = rng() % 3; k > 0; --k) r.numbers[text()] = number();
    // Three states get drawn: absent, present but empty, and filled. The first two differ in the
    // optional, so they must not be confused.
    if (rng() % 2) {
      r.nested.emplace();
      for (int k = rng() % 3; k > 0; --k) (*r.nested)[text()][text()] = static_cast<int64_t>(rng() % 100) - 50;
    }
    for (int k = rng() % 2; k > 0; --k) r.omitted[text()] = text();
    // Eighths are exact in binary, so these numbers run from 0 to 124.875 without rounding.
    for (int k = rng() % 3; k > 0; --k) r.values[text()] = rng() % 2 ? Value(text()) : Value(static_cast<double>(rng() % 1000) / 8);
    for (int k = rng() % 2; k > 0; --k) r.nulled[text()] = text();
    for (int k = rng() % 3; k > 0; --k) r.list.push_back(number());
    if (directText(r) == treeText(r)) continue;
    // Shrunk: members dropped and scalars zeroed while the texts still differ.
    auto differs = [](const Drawn& c) { return directText(c) != treeText(c); };
    // Removes one entry at a time and keeps it out if the texts still differ. Otherwise that entry
    // is needed for the failure, so it is put back and stepped over. The copy is taken first
    // because erase destroys the entry.
    auto dropEach = [&](auto& m) {
      for (auto it = m.begin(); it != m.end();) {
        auto keep = *it;
        it = m.erase(it);
        if (!differs(r)) it = m.insert(it, keep), ++it;
      }
    };
    dropEach(r.texts);
    dropEach(r.numbers);
    dropEach(r.omitted);
    dropEach(r.values);
    dropEach(r.nulled);
    // The same idea for a whole field: the comma expression clears it, then tests, and the saved
    // value is restored if the difference went away. nested and list are dropped whole or not at
    // all.
    if (auto was = r.nested; r.nested && (r.nested.reset(), !differs(r))) r.nested = was;
    if (double was = r.d; (r.d = 0, !differs(r))) r.d = was;
    if (float was = r.f; (r.f = 0, !differs(r))) r.f = was;
    if (auto was = r.list; (r.list.clear(), !differs(r))) r.list = was;
    FAIL() << "seed " << gen.seed << ", case " << n << ":\n  direct " << directText(r) << "\n  tree   "
           << treeText(r);
  }
}

TEST(JSONRecord, NaNHasNoForm) {
  Rec r;
  // One number without a JSON form must fail the whole Marshal, even though the other fields are
  // fine.
  r.f = std::numeric_limits<double>::quiet_NaN();
  auto text = Marshal(r);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
  EXPECT_TRUE(base::Is(text.error(), kErrUnsupported));
}

TEST(JSONRecord, NullIfEmptyAndTimes) {
  // An empty vector is [] by default and an empty optional is null; kNullIfEmpty, at the end of
  // the test, makes the empty containers null as well.
  Value v = ToValue(std::vector<Inner>{});
  EXPECT_EQ(Encode(v), "[]");
  EXPECT_EQ(Encode(ToValue(std::optional<Inner>())), "null");
  EXPECT_EQ(Encode(ToValue(base::kZeroTime)), "\"0001-01-01T00:00:00Z\"");
  absl::Time t;
  ASSERT_TRUE(FromValue(Value("2024-05-01T10:00:00.25+02:00"), &t).has_value());
  // The +02:00 offset is converted, so 10:00 is printed as 08:00 UTC, and the fraction keeps only
  // the digits it needs.
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2024-05-01T08:00:00.25Z");
  EXPECT_EQ(FromValue(Value("soon"), &t).error().message(),
            "parsing time \"soon\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"soon\" as \"2006\"");
  detail::EncodeState st;
  EXPECT_EQ(Encode(detail::ToValueImpl(std::vector<int>{}, kNullIfEmpty, st)), "null");
  EXPECT_EQ(Encode(detail::ToValueImpl(std::map<std::string, int>{}, kNullIfEmpty, st)), "null");
}

// A type with its own text form.
enum class Level { kLow, kHigh };
Value ToJSON(Level l) { return l == Level::kLow ? "low" : "high"; }
// Accepts exactly the two names ToJSON writes. For other text it returns an error and leaves *l as
// it was.
base::Status FromJSON(const Value& v, Level* l) {
  if (v.AsString() == "low") {
    *l = Level::kLow;
  } else if (v.AsString() == "high") {
    *l = Level::kHigh;
  } else {
    return base::Fail("unknown level " + base::Quote(v.AsString()));
  }
  return {};
}
// Decides what kOmitEmpty drops for this type. In Alarm, kLow therefore disappears from level but
// is written as "low" for other, which has no such flag.
bool IsEmptyJSON(Level l) { return l == Level::kLow; }

struct Alarm {
  Level level = Level::kLow;
  Level other = Level::kLow;
};
ORV_JSON(Alarm, F("level", &Alarm::level, kOmitEmpty), F("other", &Alarm::other))

TEST(JSONRecord, CustomTypes) {
  Alarm a;
  EXPECT_EQ(*Marshal(a), R"({"other":"low"})");
  // A null for other must not fail the decode, and other stays kLow.
  ASSERT_TRUE(Unmarshal(R"({"level":"high","other":null})", &a).has_value());
  EXPECT_EQ(a.level, Level::kHigh);
  EXPECT_EQ(*Marshal(a), R"({"level":"high","other":"low"})");
  std::string direct;
  // Emptiness is judged for each element, so only the second alarm loses its level.
  AppendTo(&direct, std::vector<Alarm>{a, Alarm{}});
  EXPECT_EQ(direct, R"([{"level":"high","other":"low"},{"other":"low"}])");
  auto st = Unmarshal(R"({"level":"mid"})", &a);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown level \"mid\"");
}

TEST(FirstValueEnd, StopsAfterTheFirstValue) {
  // The result counts from the start of the text, leading spaces included: the first case ends at
  // 16, just past the closing brace, and the ] inside the string closes nothing. Input that ends
  // before its value does gives the full length, as in the 5 for an unfinished object.
  const std::pair<std::string_view, size_t> cases[] = {
      {R"( {"a": [1, "]"]} tail)", 16}, {"[1] [2]", 3}, {R"("x\"y"z)", 6}, {"12 34", 2},
      {"true,false", 4}, {"{\"a\":", 5}, {"", 0}, {"   ", 3},
  };
  for (const auto& [text, end] : cases) EXPECT_EQ(FirstValueEnd(text), end) << text;
}

// A number or word ends where its grammar does, whatever follows (a decoder
// reads 12 from "12]"); one cut short is not ended, so Parse refuses it.
TEST(FirstValueEnd, ANumberOrWordEndsWithItsGrammar) {
  // A complete number stops before the next byte: "01" ends at 1, as nothing but a fraction or
  // exponent may follow a leading zero. An incomplete one takes in the byte that breaks it: "1.x"
  // gives 3, so Parse sees "1.x" and fails, and does not mistake it for 1.
  const std::pair<std::string_view, size_t> cases[] = {
      {"12]", 2},       {"12}", 2},     {"12abc", 2},  {"12:", 2},  {"-0.5e+3x", 7}, {"01", 1},
      {"1E5e", 3},      {"truex", 4},   {"null]", 4},  {"false\"", 5}, {"1.", 2},     {"1.x", 3},
      {"-", 1},         {"-x", 2},      {"1e+", 3},    {"tru", 3},  {"nul]", 4},
  };
  for (const auto& [text, end] : cases) EXPECT_EQ(FirstValueEnd(text), end) << text;
}

// Any value the tree writes, followed by a byte that cannot go on with it,
// ends where the value does and reads back as that value.
TEST(FirstValueEnd, GeneratedValuesEndBeforeWhatFollows) {
  auto gen = testutil::GenFromEnv(283, 2000);
  std::mt19937_64 rng(gen.seed);
  const std::string_view words[] = {"true", "false", "null", "0", "-0", "5", "\"5\"", "\"\"", "\"a\\\"]\"",
                                    "[]", "{}", "[1,\"]\"]", "{\"a\":{\"b\":[2]}}"};
  // None of these bytes can extend a generated value. Digits, a dot or an e must stay out of the
  // list: "5" followed by "." would be an unfinished number, not a 5 with something after it.
  const char stops[] = {']', '}', ',', ':', 'a', 'x', '"', '[', '{', ' ', '\n', '\\', '\xff', '/'};
  // One to four digits. With lead set the first is 1 to 9, as an integer part may not start with
  // zero; fractions and exponents may.
  auto digits = [&](bool lead) {
    std::string s(1, static_cast<char>((lead ? '1' : '0') + rng() % (lead ? 9 : 10)));
    for (int k = rng() % 4; k > 0; --k) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  auto number = [&] {
    std::string s = rng() % 3 ? "" : "-";
    s += rng() % 4 ? digits(true) : "0";
    if (rng() % 2) s += "." + digits(false);
    // Exponents can reach 9999, far outside a double, and Parse must still accept them.
    if (rng() % 3 == 0) s += std::string(1, "eE"[rng() % 2]) + std::string(rng() % 2 ? "" : rng() % 2 ? "+" : "-") + digits(false);
    return s;
  };
  for (int n = 0; gen.More(n); ++n) {
    std::string value = rng() % 2 ? number() : std::string(words[rng() % std::size(words)]);
    std::string tail(1, stops[rng() % std::size(stops)]);
    for (int k = rng() % 4; k > 0; --k) tail += stops[rng() % std::size(stops)];
    // Parsing the value without its tail gives the expected result and proves that the generator
    // made valid JSON.
    auto want = Parse(value);
    ASSERT_TRUE(want) << value;
    std::string text = value + tail;
    size_t end = FirstValueEnd(text);
    auto got = Parse(std::string_view(text).substr(0, end));
    // Both must hold: the end is exactly the value's length, and the slice encodes to the same
    // text as the value alone.
    if (end == value.size() && got && Encode(*got) == Encode(*want)) continue;
    // The shortest repro: the value and the one byte after it.
    FAIL() << "seed " << gen.seed << ", case " << n << ": FirstValueEnd(" << base::Quote(value + tail[0])
           << ") is " << FirstValueEnd(value + tail[0]) << ", the value is " << value.size() << " bytes";
  }
}

}  // namespace
}  // namespace orvanel::json
