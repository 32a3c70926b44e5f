/*
 * Runs the everyday commands, and rex in its extracting and sed forms, over small tables held in
 * memory, then checks cells, columns and error messages. One builds a table of a single column and
 * L a list value, which keeps the cases short. Apply gives back a table directly, for commands
 * that should succeed, while Try returns the Result so that a failure can be inspected. The last
 * tests set the fields of a Rex step by hand, so the pattern reaches it without passing through
 * the command parser.
 */
#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

using testing::Apply;

Value L(std::initializer_list<Value> l) { return Value(Value::List(l)); }

Table One(const std::string& field, std::initializer_list<Value> vs) {
  Table t;
  t.Columns = {field};
  for (const Value& v : vs) t.Rows.push_back(Row{{field, v}});
  return t;
}

// A command refused while its step is built and one that fails while running come back the same
// way, so a test need not know which stage rejects it.
base::Result<Table> Try(const std::string& cmd, Table t) {
  auto step = FromCommand(*testing::Command(cmd), Env{});
  if (!step) return base::Fail(step.error());
  return (*step)->Apply(base::Context::Background(), std::move(t));
}

TEST(Rex, Extract) {
  Table out = Apply("x | rex field=s \"(?<user>\\w+):(?<box>\\S+)\"",
                    One("s", {Value("bob:box1"), Value("nocolon"), Value()}));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"s", "user", "box"}));
  EXPECT_EQ(out.Rows[0].Get("user"), Value("bob"));
  EXPECT_EQ(out.Rows[0].Get("box"), Value("box1"));
  // Has shows that the output is stored in the row even when nothing matched; a null from Get
  // alone would not prove that.
  EXPECT_TRUE(out.Rows[1].Has("user"));
  EXPECT_TRUE(out.Rows[1].Get("user").is_null());

  // max_match=0 collects all matches, so the output is a list even when there are none. With the
  // default, as in the next case, the first match is stored as a plain text.
  out = Apply("x | rex field=s max_match=0 \"a=(?<v>\\d+)\"", One("s", {Value("a=1 a=2"), Value("b")}));
  EXPECT_EQ(out.Rows[0].Get("v"), L({Value("1"), Value("2")}));
  EXPECT_EQ(out.Rows[1].Get("v"), L({}));
  out = Apply("x | rex field=s \"a=(?<v>\\d+)\"", One("s", {Value("a=1 a=2")}));
  EXPECT_EQ(out.Rows[0].Get("v"), Value("1"));
  // Empty matches count, but the places at b and at the end leave only one empty text after xx,
  // not two.
  out = Apply("x | rex field=s max_match=0 \"(?<e>x*)\"", One("s", {Value("axxb")}));
  EXPECT_EQ(out.Rows[0].Get("e"), L({Value(""), Value("xx"), Value("")}));

  // Outputs the row has keep their place, new ones follow in group order,
  // and an output named like the field is cut from the field's own text.
  Table mixed;
  mixed.Columns = {"t", "s"};
  // z is in the row but not in Columns, so it checks that entries no column names keep their place
  // too.
  mixed.Rows.push_back(Row{{"t", Value("old")}, {"s", Value("ab-cd")}, {"z", Value(int64_t{1})}});
  mixed.Rows.push_back(Row{{"t", Value("old")}});
  mixed.Rows.push_back(Row{{"s", Value(int64_t{12})}});
  // The pattern has two branches: s and u are set by the first, t by the second, so a match always
  // leaves at least one group unset.
  out = Apply("x | rex field=s \"(?<s>\\w)\\w*-(?<u>\\w+)|(?<t>\\d)\"", mixed);
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"t", "s", "u"}));
  // Lists the entries in their stored order, which lookups by name would not show.
  auto entries = [](const Row& r) {
    std::vector<std::string> out;
    for (const Entry& e : r.entries()) out.push_back(e.name + "=" + e.value.String());
    return out;
  };
  using Texts = std::vector<std::string>;
  // In ab-cd the first branch takes a for s and cd for u, and the unused t becomes an empty text
  // over "old". The second row has no s to read, so all outputs become null. In the third, the
  // integer is read as the text 12, which has no dash, so the second branch takes 1 for t.
  EXPECT_EQ(entries(out.Rows[0]), (Texts{"t=", "s=a", "z=1", "u=cd"}));
  EXPECT_EQ(entries(out.Rows[1]), (Texts{"t=<nil>", "s=<nil>", "u=<nil>"}));
  EXPECT_EQ(entries(out.Rows[2]), (Texts{"s=", "u=", "t=1"}));

  EXPECT_EQ(Try("x | rex field=s \"(\\w+)\"", One("s", {})).error().message(),
            "rex: the regular expression has no named groups");
  // Extracting from a column the table lacks is an error even without rows, while the sed form at
  // the end of this test lets the table through unchanged.
  EXPECT_EQ(Try("x | rex field=q \"(?<a>x)\"", One("s", {})).error().message(), "rex: field q does not exist");
  // The message quotes the pattern as it was compiled, with the opener already rewritten to
  // (?P<a>.
  EXPECT_EQ(Try("x | rex field=s \"(?<a>x\"", One("s", {})).error().message(), "rex: missing ): (?P<a>x");
  EXPECT_EQ(Try("x | rex field=q mode=sed \"s/a/b/\"", One("s", {Value("a")}))->Rows[0].Get("s"), Value("a"));
}

TEST(Rex, Sed) {
  struct Case {
    std::string sed;
    Value in, want;
  };
  // Without the g flag only the first match is replaced. In a replacement \0 is the whole match
  // and \9, with a single group, gives nothing. The y form maps characters and not bytes, so the
  // two-byte é turns into one e. An integer cell is edited as text, so 42 becomes the text 52.
  const Case cases[] = {
      {"s/(\\d+)/<\\1>/g", Value("a1b22"), Value("a<1>b<22>")},
      {"s/(\\d+)/<\\1>/", Value("a1b22"), Value("a<1>b22")},
      {"s/x/$/", Value("axbx"), Value("a$bx")},
      {"s/X/y/i", Value("axb"), Value("ayb")},
      {"y/abc/xyz/", Value("aabbcc"), Value("xxyyzz")},
      {"s/4/5/", Value(int64_t{42}), Value("52")},
      {"s/(a)/\\\\\\&\\0\\9/", Value("a"), Value("\\&a")},
      {"y/é/e/", Value("café"), Value("cafe")},
  };
  for (const auto& c : cases) {
    // The second row is null in each case and must stay null.
    Table out = Apply("x | rex field=s mode=sed \"" + c.sed + "\"", One("s", {c.in, Value()}));
    EXPECT_EQ(out.Rows[0].Get("s"), c.want) << c.sed;
    EXPECT_TRUE(out.Rows[1].Get("s").is_null());
  }
  // A group reference takes one digit, so \12 is group 1 followed by a literal 2, and the braces
  // keep the two apart. A dollar sign is doubled to stay literal, the backslash before x is
  // dropped, and one at the very end is kept.
  EXPECT_EQ(sedReplacement("\\12$\\x\\"), "${1}2$$x\\");
  EXPECT_EQ(Try("x | rex field=s mode=sed \"s/(/x/\"", One("s", {Value("a")})).error().message(),
            "rex mode=sed: missing ): (");
}

TEST(Everyday, TailReverse) {
  // Makes a new table for each command, so no case depends on what an earlier one did to the rows.
  auto nums = [] {
    Table t;
    t.Columns = {"n"};
    for (int i = 1; i <= 5; i++) t.Rows.push_back(Row{{"n", Value(int64_t{i})}});
    return t;
  };
  Table out = Apply("x | tail 2", nums());
  ASSERT_EQ(out.Rows.size(), 2u);
  EXPECT_EQ(out.Rows[0].Get("n"), Value(int64_t{5}));
  EXPECT_EQ(out.Rows[1].Get("n"), Value(int64_t{4}));
  EXPECT_EQ(Apply("x | tail 0", nums()).Rows.size(), 0u);
  // Asking for more rows than there are gives all five, still with the last one first.
  EXPECT_EQ(Apply("x | tail 9", nums()).Rows[0].Get("n"), Value(int64_t{5}));
  EXPECT_EQ(Apply("x | reverse", nums()).Rows[4].Get("n"), Value(int64_t{1}));
}

TEST(Everyday, Makemv) {
  // The three rows are the three kinds of cell: a text is split, a null becomes an empty list, and
  // a list is left as it is.
  Table out = Apply("x | makemv delim=\",\" s", One("s", {Value("a,,b"), Value(), L({Value("q")})}));
  EXPECT_EQ(out.Rows[0].Get("s"), L({Value("a"), Value("b")}));
  EXPECT_EQ(out.Rows[1].Get("s"), L({}));
  EXPECT_EQ(out.Rows[2].Get("s"), L({Value("q")}));
  out = Apply("x | makemv delim=\",\" allowempty=true s", One("s", {Value("a,,b")}));
  EXPECT_EQ(out.Rows[0].Get("s"), L({Value("a"), Value(""), Value("b")}));
  out = Apply("x | makemv tokenizer=\"(\\d+)\" s", One("s", {Value("x1y22")}));
  EXPECT_EQ(out.Rows[0].Get("s"), L({Value("1"), Value("22")}));
  out = Apply("x | makemv tokenizer=\"\\d\" s", One("s", {Value("x1y22")}));
  EXPECT_EQ(out.Rows[0].Get("s"), L({Value("1"), Value("2"), Value("2")}));
}

TEST(Everyday, DeltaAccum) {
  auto xs = [] { return One("x", {Value(int64_t{5}), Value(), Value("8"), Value(10.0)}); };
  Table out = Apply("x | delta x", xs());
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"x", "delta(x)"}));
  EXPECT_TRUE(out.Rows[0].Get("delta(x)").is_null());
  EXPECT_TRUE(out.Rows[1].Get("delta(x)").is_null());
  // The null row between 5 and 8 is passed over, so the difference is 8 - 5 and not null.
  EXPECT_EQ(out.Rows[2].Get("delta(x)"), Value(3.0));
  EXPECT_EQ(out.Rows[3].Get("delta(x)"), Value(2.0));
  out = Apply("x | delta x AS d p=2", xs());
  EXPECT_EQ(out.Rows[3].Get("d"), Value(5.0));

  auto ys = [] { return One("x", {Value(int64_t{1}), Value("text"), Value(int64_t{2})}); };
  out = Apply("x | accum x AS total", ys());
  EXPECT_EQ(out.Rows[0].Get("total"), Value(1.0));
  EXPECT_TRUE(out.Rows[1].Get("total").is_null());
  EXPECT_EQ(out.Rows[2].Get("total"), Value(3.0));
  out = Apply("x | accum x", ys());
  // Summing in place must not wipe a cell that has no number, whereas the separate output above is
  // null there.
  EXPECT_EQ(out.Rows[1].Get("x"), Value("text"));
  EXPECT_EQ(out.Rows[2].Get("x"), Value(3.0));
}

TEST(Everyday, Totals) {
  // The first row adds 1 and the text "2" but not the 100 under _c, so its total is 3. The second
  // has no number outside _c, so its total is null.
  auto table = [] {
    Table t;
    t.Columns = {"a", "b", "_c", "name"};
    t.Rows.push_back(Row{{"a", Value(int64_t{1})}, {"b", Value("2")}, {"_c", Value(int64_t{100})}});
    t.Rows.push_back(Row{{"a", Value("x")}, {"_c", Value(int64_t{1})}});
    return t;
  };
  Table out = Apply("x | addtotals", table());
  EXPECT_EQ(out.Rows[0].Get("Total"), Value(3.0));
  EXPECT_TRUE(out.Rows[1].Has("Total"));
  EXPECT_TRUE(out.Rows[1].Get("Total").is_null());
  out = Apply("x | addtotals col=true labelfield=name", table());
  ASSERT_EQ(out.Rows.size(), 3u);
  // The added row sums each column over the rows: a counts 1 and skips the text x, and Total sums
  // the row totals made just before. _c stays null there as well.
  EXPECT_EQ(out.Rows[2].Get("a"), Value(1.0));
  EXPECT_EQ(out.Rows[2].Get("Total"), Value(3.0));
  EXPECT_EQ(out.Rows[2].Get("name"), Value("Total"));
  EXPECT_TRUE(out.Rows[2].Get("_c").is_null());
  out = Apply("x | addcoltotals", table());
  EXPECT_FALSE(hasColumn(out.Columns, "Total"));
  EXPECT_EQ(out.Rows.size(), 3u);
  // The label was not written in the command, so the description shows the default one, in quotes.
  EXPECT_EQ((*FromCommand(*testing::Command("x | addcoltotals labelfield=name a"), Env{}))->Describe(),
            "addcoltotals labelfield=name label=\"Total\" a");
}

TEST(Everyday, Rewrites) {
  Table t;
  t.Columns = {"host", "tags", "n"};
  t.Rows.push_back(Row{{"host", Value("web1")}, {"tags", L({Value("a"), Value("b")})}, {"n", Value(int64_t{3})}});
  t.Rows.push_back(Row{{"host", Value("db1")}});
  t.Rows.push_back(Row{{"n", Value(int64_t{30})}});
  Table out = Apply("x | regex host!=\"^web\"", t);
  // The third row has no host at all and still passes the != filter, along with db1; the = filter
  // drops it.
  EXPECT_EQ(out.Rows.size(), 2u);
  out = Apply("x | regex host=\"^web\"", t);
  EXPECT_EQ(out.Rows.size(), 1u);
  out = Apply("x | nomv tags", t);
  EXPECT_EQ(out.Rows[0].Get("tags"), Value("a\nb"));
  out = Apply("x | strcat host \"-\" n hn", t);
  EXPECT_EQ(out.Rows[0].Get("hn"), Value("web1-3"));
  out = Apply("x | rangemap field=n low=0-9 high=10-99", t);
  // 3 falls within 0-9 and 30 within 10-99. The row without n is not checked.
  EXPECT_EQ(out.Rows[0].Get("range"), Value("low"));
  EXPECT_EQ(out.Rows[2].Get("range"), Value("high"));
  out = Apply("x | convert num(n) AS m", t);
  EXPECT_EQ(out.Rows[0].Get("m"), Value(3.0));
  // Only host fits h*, so the template is expanded once, into host_len = len(host), and web1 has 4
  // characters.
  out = Apply("x | foreach h* [eval <<FIELD>>_len = len(<<FIELD>>)]", t);
  EXPECT_EQ(out.Rows[0].Get("host_len"), Value(4.0));
  Env env;
  // The three times differ, so a mix-up between them would show in info_max_time, which must be
  // the latest time.
  env.Earliest = absl::FromUnixSeconds(10);
  env.Latest = absl::FromUnixSeconds(20);
  env.Now = absl::FromUnixSeconds(30);
  out = Apply("x | addinfo", t, env);
  EXPECT_EQ(out.Rows[0].Get("info_max_time"), Value(20.0));
  // This is refused while the step is built, before the table is looked at.
  EXPECT_EQ(Try("x | makeresults", t).error().message(), "makeresults is only allowed as the first command");
}

}  // namespace
}  // namespace orvanel::exec

namespace orvanel::exec {
namespace {

// Only real (?<name> openers become groups: not after a backslash, not inside a class.
TEST(Rex, NamedGroupOpeners) {
  struct Case {
    const char* re;
    const char* text;
    const char* a;  // nullptr: no named group
  } cases[] = {
      {R"(\(?<a>)", "P<a>", nullptr},
      {R"(\\(?<a>x))", "\\x", "x"},
      {R"([(?<x>])", "x", nullptr},
      {R"([\]](?<a>x))", "]x", "x"},
      {R"((?<a>x))", "x", "x"},
  };
  for (const auto& c : cases) {
    // A new step for each case, so nothing kept from one pattern can reach the next.
    Rex r;
    r.Field = "s";
    r.Regex = c.re;
    auto out = r.Apply(base::Context::Background(), One("s", {Value(std::string(c.text))}));
    if (!c.a) {
      ASSERT_FALSE(out) << c.re;
      EXPECT_EQ(out.error().message(), "rex: the regular expression has no named groups") << c.re;
      continue;
    }
    ASSERT_TRUE(out) << c.re;
    EXPECT_EQ(out->Rows[0].Get("a"), Value(std::string(c.a))) << c.re;
  }
}

// Inside \Q...\E an opener is literal text, matched as written.
TEST(Rex, QuotedSpanIsLiteral) {
  Rex r;
  r.Field = "s";
  // The span up to \E matches the characters (?<a> themselves, and only then does a real group b
  // take the x.
  r.Regex = R"(\Q(?<a>\E(?<b>x))";
  auto out = r.Apply(base::Context::Background(), One("s", {Value(std::string("q(?<a>x"))}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Rows[0].Get("b"), Value(std::string("x")));
  // Columns gains b alone, which shows that the quoted opener was not counted as a group named a.
  EXPECT_EQ(out->Columns, (std::vector<std::string>{"s", "b"}));
}

}  // namespace
}  // namespace orvanel::exec
