/*
 * Checks the values, lists and column order that spath gives for JSON and XML, and the periods and
 * errors of timewrap. Documents go into the _raw column through Docs, and testing::Apply runs a
 * written command over the table, so path syntax is exercised together with the step. PathOf
 * narrows this to one document, one path and the single cell o. The decoding helpers and
 * spathFlatten are also called directly, where a whole command would hide the detail.
 */
#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

Value L(std::initializer_list<Value> l) { return Value(Value::List(l)); }

Table Docs(std::initializer_list<Value> vs) {
  Table t;
  t.Columns = {"_raw"};
  for (const Value& v : vs) t.Rows.push_back(Row{{"_raw", v}});
  return t;
}

// The path is pasted into the command without quotes, so it must be one the command parser reads
// bare.
Value PathOf(const std::string& doc, const std::string& path) {
  Table out = testing::Apply("x | spath output=o path=" + path, Docs({Value(doc)}));
  return out.Rows[0].Get("o");
}

TEST(Spath, JSONPaths) {
  const std::string ab = R"({"a":{"b":[1,2]}})";
  // An array reached without {} comes back whole, as its compact text; with {} its elements become
  // a list of texts.
  EXPECT_EQ(PathOf(ab, "a.b"), Value("[1,2]"));
  EXPECT_EQ(PathOf(ab, "a.b{}"), L({Value("1"), Value("2")}));
  EXPECT_EQ(PathOf(ab, "a.b{1}"), Value("2"));
  EXPECT_TRUE(PathOf(ab, "a.b{5}").is_null());
  EXPECT_TRUE(PathOf(ab, "a.c").is_null());
  // An empty array under {} is an empty list, which differs from the null of a path that leads
  // nowhere.
  EXPECT_EQ(PathOf(R"({"a":{"b":[]}})", "a.b{}"), L({}));
  EXPECT_EQ(PathOf(R"({"m":"x\"y","n":1.50,"e":"","z":null})", "m"), Value("x\"y"));
  // The last zero shows that the number's own digits are kept and not reformatted.
  EXPECT_EQ(PathOf(R"({"m":"x\"y","n":1.50,"e":"","z":null})", "n"), Value("1.50"));
  EXPECT_EQ(PathOf(R"({"m":"x\"y","n":1.50,"e":"","z":null})", "e"), Value(""));
  EXPECT_TRUE(PathOf(R"({"m":"x\"y","n":1.50,"e":"","z":null})", "z").is_null());
  // JSON positions count from 0, while the XML ones below count from 1.
  EXPECT_EQ(PathOf(R"([{"a":1},{"a":2}])", "{0}"), Value("{\"a\":1}"));
  EXPECT_EQ(PathOf(R"({"a":[{"b":1},{"b":2}]})", "a{}.b"), L({Value("1"), Value("2")}));
  // A key step does not reach through an array; that takes a{}.b, as above.
  EXPECT_TRUE(PathOf(R"({"a":[{"b":1}]})", "a.b").is_null());
  // Compacting removes the blanks but leaves the escape as it was written.
  EXPECT_EQ(PathOf(R"({"o":{ "k" : "\u00e9" }})", "o"), Value("{\"k\":\"\\u00e9\"}"));
}

TEST(Spath, JSONAutomatic) {
  // The first two rows yield fields. The array, the integer and the plain text must pass through
  // without any and without an error.
  Table t = Docs({Value(R"({"user":{"name":"ann","roles":["a","b"]},"n":null})"),
                  Value(R"({"zeta":1,"c":{"d":[[1,2],[3]]},"a":[{"b":1},{"b":2}]})"), Value("[1,2]"),
                  Value(int64_t{5}), Value("not json")});
  // No row holds zz; it shows that an existing column stays ahead of the sorted new ones.
  t.Columns.push_back("zz");
  Table out = testing::Apply("x | spath", std::move(t));
  EXPECT_EQ(out.Rows[0].Get("user.name"), Value("ann"));
  EXPECT_EQ(out.Rows[0].Get("user.roles{}"), L({Value("a"), Value("b")}));
  EXPECT_FALSE(out.Rows[0].Has("n"));
  EXPECT_EQ(out.Rows[1].Get("c.d{}{}"), L({Value("1"), Value("2"), Value("3")}));
  EXPECT_EQ(out.Rows[1].Get("a{}.b"), L({Value("1"), Value("2")}));
  EXPECT_EQ(out.Rows[2].size(), 1u);
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_raw", "zz", "a{}.b", "c.d{}{}", "user.name",
                                                   "user.roles{}", "zeta"}));
}

TEST(Spath, InputAndOutputColumns) {
  Table t;
  t.Columns = {"other"};
  t.Rows.push_back(Row{{"other", Value("{}")}});
  Table out = testing::Apply("x | spath output=o path=a", t);
  // Without the _raw column the table comes back as it was, with no o added.
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"other"}));
  out = testing::Apply("x | spath output=o path=a", Docs({Value(int64_t{3})}));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_raw", "o"}));
  Table wipe = Docs({Value(int64_t{3})});
  // The input is a number, so nothing can be extracted, yet the old o must still be cleared.
  wipe.Rows[0].Set("o", Value("old"));
  out = testing::Apply("x | spath output=o path=a", std::move(wipe));
  EXPECT_TRUE(out.Rows[0].Get("o").is_null());
  // With no output given, the column takes the path itself as its name.
  out = testing::Apply("x | spath path=a.b", Docs({Value(R"({"a":{"b":7}})")}));
  EXPECT_EQ(out.Rows[0].Get("a.b"), Value("7"));
}

TEST(Spath, XML) {
  // The second b has an id but no text, so a.b{} finds one value where a.b{}{@id} finds two.
  const std::string doc = "<a><b id='1'>x &amp; y</b><b id='2'/></a>";
  EXPECT_EQ(PathOf(doc, "a.b"), Value("x & y"));
  EXPECT_EQ(PathOf(doc, "a.b{}"), L({Value("x & y")}));
  EXPECT_EQ(PathOf(doc, "a.b{@id}"), Value("1"));
  EXPECT_EQ(PathOf(doc, "a.b{}{@id}"), L({Value("1"), Value("2")}));
  EXPECT_EQ(PathOf(doc, "a.b{2}{@id}"), Value("2"));
  EXPECT_TRUE(PathOf(doc, "a.b{0}").is_null());
  EXPECT_EQ(PathOf("<a><a>1</a></a>", "a"), Value("<a>1"));
  // The digit after < keeps this from being XML, and it is no JSON object either, so the path
  // gives null.
  EXPECT_TRUE(PathOf("<13>Oct 11 host app: hi", "a").is_null());

  Table out = testing::Apply("x | spath", Docs({Value("<e id='7'><u>ann</u><u>bob</u><x/></e>"),
                                                Value("<e><![CDATA[ raw ]]></e>"),
                                                Value("<?xml version='1.0'?><!-- c --><r> a &lt; b </r>")}));
  EXPECT_EQ(out.Rows[0].Get("e{@id}"), Value("7"));
  EXPECT_EQ(out.Rows[0].Get("e.u"), L({Value("ann"), Value("bob")}));
  EXPECT_FALSE(out.Rows[0].Has("e.x"));
  // Blanks inside CDATA are data and stay; in the next row the ordinary text is trimmed and its
  // reference decoded.
  EXPECT_EQ(out.Rows[1].Get("e"), Value(" raw "));
  EXPECT_EQ(out.Rows[2].Get("r"), Value("a < b"));
  EXPECT_EQ(decodeXML("&#x41;&unknown;&"), "A&unknown;&");
  // The expected text holds a zero byte from &#0;, so it is built with its length; sizeof counts
  // the closing zero too, hence the minus one.
  const char want[] = "A\0&#xD800;&#x110000;a & b;&nbsp;";
  EXPECT_EQ(decodeXML("&#65;&#0;&#xD800;&#x110000;a & b;&nbsp;"), std::string(want, sizeof want - 1));
  EXPECT_EQ(xmlText("  <![CDATA[ <x> ]]>  "), " <x> ");
  EXPECT_EQ(xmlText(" a <b/> "), "a <b/>");
}

TEST(Spath, DeepDocuments) {
  // Nesting this deep would be likely to exhaust the call stack of a recursive reader. The row
  // counts check that the step finishes, not which values it finds.
  std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; i++) deep_object += "{\"a\":";
  deep_object += "1" + std::string(100000, '}');
  std::string deep_xml;
  for (int i = 0; i < 50000; i++) deep_xml += "<a>";
  deep_xml += "x";
  for (int i = 0; i < 50000; i++) deep_xml += "</a>";
  Table out = testing::Apply("x | spath", Docs({Value(deep_array), Value(deep_object), Value(deep_xml)}));
  EXPECT_EQ(out.Rows.size(), 3u);
  out = testing::Apply("x | spath output=o path=a.a.a", Docs({Value(deep_array), Value(deep_object)}));
  EXPECT_EQ(out.Rows.size(), 2u);
  std::map<std::string, Value::List> values;
  std::vector<std::string> names;
  // Each level adds {} to the name, so the one leaf sits under x followed by 5000 pairs.
  std::string nested = std::string(5000, '[') + "1" + std::string(5000, ']');
  spathFlatten("x", nested, &values, &names);  // within the reader's depth limit: one leaf
  EXPECT_EQ(names.size(), 1u);
}

TEST(Timewrap, Periods) {
  Env env;
  // The search ends at midnight on 21 May, so with 1d the latest day is 20 May and the one before
  // it is 19 May.
  env.Latest = absl::FromCivil(absl::CivilSecond(2024, 5, 21, 0, 0, 0), absl::UTCTimeZone());
  env.Now = env.Latest + absl::Hours(5);
  auto at = [](int d, int h) {
    return Value(absl::FromCivil(absl::CivilSecond(2024, 5, d, h, 0, 0), absl::UTCTimeZone()));
  };
  auto table = [&] {
    Table t;
    // No row holds _hidden, and the expected columns below leave it out.
    t.Columns = {"_time", "count", "_hidden"};
    t.Rows.push_back(Row{{"_time", at(19, 10)}, {"count", Value(int64_t{1})}});
    t.Rows.push_back(Row{{"_time", at(20, 10)}, {"count", Value(int64_t{2})}});
    t.Rows.push_back(Row{{"_time", at(21, 0)}, {"count", Value(int64_t{3})}});  // at the end: out
    t.Rows.push_back(Row{{"_time", at(20, 0)}, {"count", Value(int64_t{4})}});  // one span back: period 0
    return t;
  };
  Table out = testing::Apply("x | timewrap 1d", table(), env);
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "count_1day_before", "count_latest_day"}));
  // The two 10:00 rows fall at the same place in their days and share a row; 00:00 on the 20th
  // makes the other.
  ASSERT_EQ(out.Rows.size(), 2u);
  EXPECT_EQ(out.Rows[0].Get("_time"), at(20, 0));
  EXPECT_EQ(out.Rows[0].Get("count_latest_day"), Value(int64_t{4}));
  EXPECT_EQ(out.Rows[1].Get("_time"), at(20, 10));
  EXPECT_EQ(out.Rows[1].Get("count_latest_day"), Value(int64_t{2}));
  EXPECT_EQ(out.Rows[1].Get("count_1day_before"), Value(int64_t{1}));
  out = testing::Apply("x | timewrap 1d series=short", table(), env);
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "count_s1", "count_s0"}));
  out = testing::Apply("x | timewrap 1d series=exact", table(), env);
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "count_2024-05-19", "count_2024-05-20"}));
  out = testing::Apply("x | timewrap 2h", table(), env);
  // Counted back from the end, the rows lie 38, 24 and 14 hours away. Each starts a 2-hour span,
  // and these end 36, 22 and 12 hours before it, which gives the names, oldest first.
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "count_36hours_before", "count_22hours_before",
                                                   "count_12hours_before"}));
  out = testing::Apply("x | timewrap 1d align=now", table(), env);
  EXPECT_TRUE(hasColumn(out.Columns, "count_latest_day"));
  EXPECT_EQ(out.Rows.size(), 2u);  // 10:00 and 00:00 of the day before the end

  auto bad = FromCommand(*testing::Command("x | timewrap 1mon"), env);
  EXPECT_EQ(bad.error().message(),
            "timewrap: 1mon is a calendar span; use seconds, minutes, hours, days or weeks");
  // This command builds without error; the missing _time shows only when Apply sees the table's
  // columns, whereas 1mon is refused by FromCommand.
  auto step = FromCommand(*testing::Command("x | timewrap 1d"), env);
  Table no_time;
  no_time.Columns = {"count"};
  EXPECT_EQ((*step)->Apply(base::Context::Background(), no_time).error().message(),
            "timewrap needs the _time field; it follows timechart");
}

}  // namespace
}  // namespace orvanel::exec
