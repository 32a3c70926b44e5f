/*
 * Runs steps over small hand-built tables and compares the resulting columns, rows and values.
 * Most cases go from command text through the testing helper's Apply; others build a step struct
 * and call its Apply, or call SortRows, searchMatch and similar functions directly, where exact
 * options or error messages matter. Each test makes its own tables, because a step takes its table
 * by value and the tests move them in. Columns and row entries are checked separately, since a row
 * may lack a listed column or hold an entry that no column lists.
 */
#include <gtest/gtest.h>

#include "internal/exec/sort.h"
#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

using testing::Apply;

Value I(int64_t n) { return Value(n); }
Value L(std::initializer_list<Value> l) { return Value(Value::List(l)); }

// Sorted, so that the comparison does not depend on the order of a row's entries.
std::vector<std::string> Names(const Row& r) {
  std::vector<std::string> out;
  for (const Entry& e : r.entries()) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SearchTimeFields, KeptColumnsAndRenames) {
  SearchTimeFields st;
  st.Columns = {"_time", "host"};
  // Each operation is given as removal pattern, old name, new name. The first renames onto the
  // kept host, so the row's own "h" must win and user must vanish.
  st.Ops = {{"", "user", "host"}, {"", "src_*", "source_*"}, {"", "dst_*", "dest"}};
  Table t;
  t.Columns = {"_time", "host", "extra"};
  t.Rows.push_back(Row{{"_time", I(1)},
                       {"host", Value("h")},
                       {"user", Value("u")},
                       {"src_ip", Value("1.2.3.4")},
                       {"src_port", I(80)},
                       {"dst_ip", Value("a")},
                       {"dst_port", Value("b")},
                       {"zz", Value()}});
  auto out = st.Apply(base::Context::Background(), std::move(t));
  ASSERT_TRUE(out);
  const Row& r = out->Rows[0];
  EXPECT_EQ(r.Get("host"), Value("h"));
  EXPECT_FALSE(r.Has("user"));
  EXPECT_EQ(r.Get("source_ip"), Value("1.2.3.4"));
  EXPECT_EQ(r.Get("source_port"), I(80));
  EXPECT_EQ(r.Get("dest"), Value("b"));  // the later name in byte order wins
  // Kept columns come first in table order, then the found names sorted. The column extra is gone,
  // as the query does not name it and no row holds it, while zz stays with its null.
  EXPECT_EQ(out->Columns, (std::vector<std::string>{"_time", "host", "dest", "source_ip", "source_port", "zz"}));
  EXPECT_FALSE(out->Events);

  // A removal first: the rename sees only what is left.
  SearchTimeFields rm;
  // Columns is empty here, so every entry is open to the operations: src_port is removed, then
  // src_ip becomes s_ip.
  rm.Ops = {{"src_p*", "", ""}, {"", "src_*", "s_*"}};
  Table t2;
  t2.Rows.push_back(Row{{"src_ip", I(1)}, {"src_port", I(2)}});
  out = rm.Apply(base::Context::Background(), std::move(t2));
  EXPECT_EQ(Names(out->Rows[0]), (std::vector<std::string>{"s_ip"}));
}

TEST(Fields, KeepRemoveAndTable) {
  auto table = [] {
    Table t;
    t.Columns = {"a1", "_time", "host", "b2", "a3"};
    // The row differs from the columns on purpose: host is a column without an entry, hidden an
    // entry without a column.
    t.Rows.push_back(Row{{"a1", I(1)}, {"_time", I(2)}, {"b2", I(3)}, {"a3", I(4)}, {"hidden", I(5)}});
    return t;
  };
  Table out = Apply("x | fields host", table());
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "host"}));
  EXPECT_TRUE(out.Rows[0].Has("host"));  // absent-valued
  EXPECT_TRUE(out.Rows[0].Get("host").is_null());
  EXPECT_EQ(out.Rows[0].size(), 2u);
  out = Apply("x | table host", table());
  // Unlike fields above, table does not bring _time along.
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"host"}));
  out = Apply("x | table b*, a*", table());
  // The order of the patterns decides, then the order of the columns within a pattern.
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"b2", "a1", "a3"}));
  // A plain name no column has is a column all the same; a pattern is not.
  out = Apply("x | table nosuch, a1, no*", table());
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"nosuch", "a1"}));
  EXPECT_TRUE(out.Rows[0].Get("nosuch").is_null());
  out = Apply("x | fields nosuch", table());
  // Outside events an unknown plain name is dropped by fields; with the flag set just below, the
  // same command keeps it.
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time"}));
  Table events = table();
  events.Events = true;
  out = Apply("x | fields nosuch", std::move(events));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "nosuch"}));
  out = Apply("x | fields - a*", table());
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "host", "b2"}));
  // Not matched by a*, yet gone, since rows are rebuilt from the listed columns.
  EXPECT_FALSE(out.Rows[0].Has("hidden"));
}

TEST(Rename, MovesAndMerges) {
  Table t;
  t.Columns = {"b", "a"};
  t.Rows.push_back(Row{{"a", I(1)}, {"b", I(2)}});
  t.Rows.push_back(Row{{"b", I(3)}});
  Table out = Apply("x | rename a AS b", std::move(t));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"b"}));
  // Where a row has both names, the renamed value replaces the old b. The next row has no a and
  // keeps its b.
  EXPECT_EQ(out.Rows[0].Get("b"), I(1));
  EXPECT_FALSE(out.Rows[0].Has("a"));
  EXPECT_EQ(out.Rows[1].Get("b"), I(3));

  Table u;
  u.Columns = {"a", "c"};
  u.Rows.push_back(Row{{"a", I(1)}, {"c", I(2)}});
  // Renaming a field to itself must neither drop the value nor move the column.
  out = Apply("x | rename a AS a", std::move(u));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(out.Rows[0].Get("a"), I(1));
}

TEST(Sort, OrderLimitAndAbsent) {
  auto table = [] {
    Table t;
    t.Columns = {"k", "i"};
    for (const Value& v : {Value("10"), Value(), Value("9"), Value("b"), Value("9"), Value(int64_t{2})}) {
      // The size is read before the push, so i numbers the rows from 0 and later shows where each
      // one went.
      t.Rows.push_back(Row{{"k", v}, {"i", I(static_cast<int64_t>(t.Rows.size()))}});
    }
    return t;
  };
  auto order = [](const Table& t) {
    std::vector<int64_t> out;
    for (const Row& r : t.Rows) out.push_back(r.Get("i").integer());
    return out;
  };
  // Absent sorts first, then 2, 9, 9 and 10 by number, though most are texts, and b last. The
  // equal nines are rows 2 and 4 and stay in that order.
  EXPECT_EQ(order(Apply("x | sort k", table())), (std::vector<int64_t>{1, 5, 2, 4, 0, 3}));
  // Descending reverses the keys but not the ties: row 2 still precedes row 4.
  EXPECT_EQ(order(Apply("x | sort -k", table())), (std::vector<int64_t>{3, 0, 2, 4, 5, 1}));
  // The first two rows of the sorted order, not the first two of the input sorted.
  EXPECT_EQ(order(Apply("x | sort 2 k", table())), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(Apply("x | sort 0 k", table()).Rows.size(), 6u);
}

TEST(Sort, MixedKeysKeepEveryRow) {
  // Numbers, numeric and other texts, NaN and absent values: compare is no
  // strict weak order here, the sort must still end and keep all rows.
  const size_t n = 100000;
  std::vector<Row> rows;
  rows.reserve(n);
  uint64_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    // A fixed seed and wrapping unsigned arithmetic give the same rows on each run. The cases
    // below use the higher bits, because the low bits of such a generator repeat after short
    // periods.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    Value v;
    switch ((x >> 33) % 6) {
      case 0: v = Value(std::to_string((x >> 40) % 1000)); break;
      // Texts that start with a digit but are no numbers make cycles possible: if numbers compare
      // by value and the rest as text, 2 < 10, 10 < 1a and 1a < 2 all hold.
      case 1: v = Value("1a" + std::to_string((x >> 40) % 7)); break;
      case 2: v = Value(static_cast<int64_t>((x >> 40) % 1000)); break;
      case 3: v = Value("NaN"); break;
      case 4: v = Value(); break;
      default: v = Value(std::string(2000, 'z')); break;
    }
    rows.push_back(Row{{"k", v}, {"i", I(static_cast<int64_t>(i))}});
  }
  ASSERT_TRUE(SortRows(base::Context::Background(), rows, {{"k", false}}));
  ASSERT_EQ(rows.size(), n);
  std::vector<bool> seen(n);
  for (const Row& r : rows) seen[r.Get("i").integer()] = true;
  // With the row count already checked, n distinct marks prove that no row was lost or doubled.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n));
  // Equal rows keep their order: the absent values come first, in input order.
  int64_t last = -1;
  for (const Row& r : rows) {
    if (!r.Get("k").is_null()) break;
    EXPECT_GT(r.Get("i").integer(), last);
    last = r.Get("i").integer();
  }
}

TEST(Sort, OrderHelper) {
  std::vector<int> v{3, 1, 2, 1};
  auto order = SortedOrder(v.size(), [&](uint32_t a, uint32_t b) { return v[a] < v[b]; });
  // The result lists input positions, not ranks: the ones at 1 and 3 come first in input order,
  // then the 2 at position 2 and the 3 at position 0.
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 2, 0}));
}

TEST(FillNull, Values) {
  struct Case {
    std::string value;
    Value want;
  };
  // Only an optional minus, digits and a fraction with digits make a number, so +3, 1e3 and 1.
  // stay text. The twenty nines exceed int64 and are read as a double, which rounds to 1e20.
  const Case cases[] = {
      {"0", I(0)},          {"1.50", Value(1.5)},  {"-3", I(-3)},          {"+3", Value("+3")},
      {"1e3", Value("1e3")}, {"x", Value("x")},     {"99999999999999999999", Value(1e20)},
      {"1.", Value("1.")},
  };
  for (const auto& c : cases) {
    FillNull f;
    f.Value = c.value;
    f.Fields = {"a"};
    Table t;
    t.Rows.push_back(Row{});
    auto out = f.Apply(base::Context::Background(), std::move(t));
    EXPECT_EQ(out->Rows[0].Get("a"), c.want) << c.value;
  }
  FillNull f;
  f.Value = "";
  f.Fields = {"a"};
  Table t;
  t.Rows.push_back(Row{});
  EXPECT_EQ(f.Apply(base::Context::Background(), std::move(t))->Rows[0].Get("a"), Value(""));

  Table u;
  u.Columns = {"x"};
  // The first row has a value for new although no column lists it; the fill must add the column
  // and leave that value.
  u.Rows.push_back(Row{{"x", L({})}, {"new", Value("keep")}});
  u.Rows.push_back(Row{{"x", Value("v")}});
  Table out = Apply("x | fillnull value=z x new", std::move(u));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"x", "new"}));
  // The empty list is filled from the inside and remains a list.
  EXPECT_EQ(out.Rows[0].Get("x"), L({Value("z")}));
  EXPECT_EQ(out.Rows[0].Get("new"), Value("keep"));
  EXPECT_EQ(out.Rows[1].Get("new"), Value("z"));
}

TEST(MvExpand, Lists) {
  Table t;
  t.Columns = {"v"};
  t.Rows.push_back(Row{{"v", L({I(1), I(2), I(3), I(4), I(5)})}, {"o", I(9)}});
  t.Rows.push_back(Row{{"v", L({})}});
  t.Rows.push_back(Row{{"v", Value("a b")}});
  Table out = Apply("x | mvexpand v limit=2", std::move(t));
  // Two rows from the five elements under the limit, one from the empty list and one from the
  // plain text.
  ASSERT_EQ(out.Rows.size(), 4u);
  EXPECT_EQ(out.Rows[0].Get("v"), I(1));
  EXPECT_EQ(out.Rows[1].Get("v"), I(2));
  // Fields beside the expanded one are repeated in each copy.
  EXPECT_EQ(out.Rows[1].Get("o"), I(9));
  EXPECT_TRUE(out.Rows[2].Has("v"));
  EXPECT_TRUE(out.Rows[2].Get("v").is_null());
  EXPECT_EQ(out.Rows[3].Get("v"), Value("a b"));
}

TEST(EvalStep, AssignsInOrder) {
  Table t;
  t.Columns = {"x"};
  t.Rows.push_back(Row{{"x", Value("5")}});
  t.Rows.push_back(Row{{"x", Value("0")}});
  // Later assignments see earlier ones, so b finds a already set.
  Table out = Apply("x | eval a=1, b=a+1, ok=x>1, none=nosuchfield+1", std::move(t));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"x", "a", "b", "ok", "none"}));
  EXPECT_EQ(out.Rows[0].Get("b"), Value(2.0));
  // A comparison gives the number 1 or 0, and the text 5 is compared with 1 as a number.
  EXPECT_EQ(out.Rows[0].Get("ok"), Value(1.0));
  EXPECT_EQ(out.Rows[1].Get("ok"), Value(0.0));
  // An expression over an unknown field still leaves an entry in the row.
  EXPECT_TRUE(out.Rows[1].Has("none"));
  // The new column appears even when there are no rows to assign to.
  EXPECT_TRUE(Apply("x | eval a=1", Table{}).Columns == std::vector<std::string>{"a"});
}

TEST(WhereStep, KeepsTrueRows) {
  Table t;
  t.Columns = {"x"};
  for (const char* s : {"yes", "1", "0", "2"}) t.Rows.push_back(Row{{"x", Value(s)}});
  Table out = Apply("x | where x", std::move(t));
  ASSERT_EQ(out.Rows.size(), 2u);
  EXPECT_EQ(out.Rows[0].Get("x"), Value("1"));
}

// Builds the table without setting its Events flag. By default _raw is listed as a column, whether
// or not the rows hold it.
Table Events(std::vector<Row> rows, std::vector<std::string> columns = {"_raw"}) {
  Table t;
  t.Columns = std::move(columns);
  t.Rows = std::move(rows);
  return t;
}

size_t Matches(const std::string& search, const Row& row) {
  auto c = testing::Command("x | search " + search);
  // The reference cast throws if the text did not parse to a search command, so a wrong test
  // string cannot pass unnoticed.
  const auto& s = dynamic_cast<const spl::SearchCmd&>(*c);
  std::vector<std::string> cols{"_raw"};
  auto m = searchMatch(s.Expr.get(), row, cols);
  EXPECT_TRUE(m) << search << ": " << m.error().message();
  // An error also reads as false, but the expectation above has then already failed the test.
  return m && *m;
}

TEST(SearchStep, Terms) {
  struct Case {
    std::string search, raw;
    bool want;
  };
  // A plain word must stand alone: error is found in user_error, where the underscore separates,
  // but not in errors or terror. The dotted address is found even inside longer digits. Both
  // sigmas fold together, and so do the two forms of sharp s, but ß never becomes ss, and the
  // Kelvin sign does not match an ASCII k.
  const Case cases[] = {
      {"Error", "an error occurred", true},
      {"Error", "user_error", true},
      {"error", "errors", false},
      {"error", "terror", false},
      {"error", "Error: disk", true},
      {"10.0.0.1", "from 110.0.0.15", true},
      {"err*", "an ERROR", true},
      {"\"*\"", "x", true},
      {"\"disk error\"", "a DISK ERROR here", true},
      {"café", "le CAFÉ", true},
      // Folded a character at a time; ASCII by its case alone, as the SQL's
      // lower-cased _raw has it.
      {"οδος", "ΟΔΟΣ 9", true},
      {"\"user=ΣΟΦΙΑ\"", "user=σοφια", true},
      {"μs*", "took 12µS", true},
      {"straẞe", "Straße", true},
      {"strasse", "Straße", false},
      {"kelvin", "300 \u212Aelvin", false},
      {"istanbul", "İstanbul", false},
      {"ıstanbul", "ISTANBUL", false},
      {"NOT error", "fine", true},
      {"error OR warn", "a warn", true},
      {"error warn", "a warn", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.search, Row{{"_raw", Value(c.raw)}}), c.want) << c.search << " / " << c.raw;
  }
  // A bare * keeps rows without _raw; a quoted * needs a _raw value.
  Table t = Events({Row{{"a", I(1)}}}, {"a"});
  EXPECT_EQ(Apply("x | search *", std::move(t)).Rows.size(), 1u);
  // One step serves two tables: without a _raw column it reports an error, while with the column
  // listed but no value in the row it just matches nothing.
  auto step = FromCommand(*testing::Command("x | search \"*\""), Env{});
  auto out = (*step)->Apply(base::Context::Background(), Events({Row{{"a", I(1)}}}, {"a"}));
  EXPECT_EQ(out.error().message(), "the term \"*\" needs _raw, which is no longer in the results");
  out = (*step)->Apply(base::Context::Background(), Events({Row{{"a", I(1)}}}));
  EXPECT_EQ(out->Rows.size(), 0u);
  EXPECT_TRUE(hasToken("a-b", "b"));
  EXPECT_FALSE(hasToken("ab", "b"));
  // The first b belongs to bb, so the scan has to go on past a failed hit to the last one.
  EXPECT_TRUE(hasToken("bb b", "b"));
}

TEST(SearchStep, Comparisons) {
  // The same five is stored as integer, double and two texts, to show that the stored type and
  // spelling matter to equality.
  Row r{{"status", I(200)},
        {"code5", I(5)},
        {"f5", Value(5.0)},
        {"t5", Value("5")},
        {"t50", Value("5.0")},
        {"name", Value("Bob")},
        {"bill", Value("bill")},
        {"flag", Value(true)},
        {"tags", L({Value("a"), Value("x")})},
        {"empty", L({})},
        {"n", Value("10")},
        {"city", Value("ΟΔΟΣ")},
        {"temp", Value("300\u212A")},
        {"_time", Value(absl::FromUnixSeconds(10))}};
  struct Case {
    std::string search;
    bool want;
  };
  // A missing field fails != as well as =. On a list = needs one equal element and != needs none,
  // so tags!=x is false; an empty list fails !=. The text 5.0 does not equal 5. Ordering goes by
  // number when both sides are numeric, else by text, which puts 10 before abc.
  const Case cases[] = {
      {"missing!=200", false}, {"tag!=x", false},     {"tags!=x", false},    {"tags!=q", true},
      {"empty!=x", false},     {"tags=x", true},      {"code5=5", true},     {"f5=5", true},
      {"t5=5", true},          {"t50=5", false},      {"name=bob", true},    {"name=b*", true},
      {"bill=b*", true},       {"flag=TRUE", false},  {"flag=true", true},   {"flag=1", true},
      {"n>9", true},           {"n>abc", false},      {"n<abc", true},       {"status>=200", true},
      {"status<200", false},   {"host IN (a, b)", false}, {"name IN (x, BOB)", true},
      {"city=οδος", true},     {"city=οδ*ς", true},   {"city!=ΟΔΟς", false}, {"city IN (x, οδοσ)", true},
      {"temp=300k", false},    {"temp=300\u212A", true}, {"temp=*k", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.search, r), c.want) << c.search;
  auto c = testing::Command("x | search _time>5");
  // The row does hold _time, so the error comes from the field's name and not from a missing
  // value.
  auto m = searchMatch(dynamic_cast<const spl::SearchCmd&>(*c).Expr.get(), r, {});
  EXPECT_EQ(m.error().message(), "comparing _time in search is not supported; use earliest= and latest=");
  // Called directly, so the operator reaches the comparison without going through the parser.
  EXPECT_EQ(cmpValue("f", "~", "1", Value("1")).error().message(), "unknown comparison ~");
}

}  // namespace
}  // namespace orvanel::exec
