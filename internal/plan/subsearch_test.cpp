/*
 * Checks subsearch resolution and the step builder without an engine. Feeding supplies canned
 * tables through the subsearch callback, and FakeLookups plays the lookup resolver. Most results
 * are compared as printed text, so these tests also depend on the wording of the printer, the
 * Describe methods and the error messages. Tables are handed out in call order, which makes the
 * order in which subsearches run part of what is tested.
 */
#include "internal/plan/subsearch.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/spl/parse.h"
#include "internal/spl/printer.h"

namespace orvanel::plan {
namespace {

using exec::Row;
using exec::Table;
using exec::Value;

Table Rows(std::vector<std::string> cols, std::vector<Row> rows) {
  Table t;
  t.Columns = std::move(cols);
  t.Rows = std::move(rows);
  return t;
}

// Options whose subsearches give the tables in turn, noting the pipelines.
Options Feeding(std::vector<Table> tables, std::vector<std::string>* ran) {
  Options o;
  // The tables and the cursor are shared, so copies of the Options go on from the same place
  // instead of starting over.
  auto shared = std::make_shared<std::vector<Table>>(std::move(tables));
  auto next = std::make_shared<size_t>(0);
  o.RunSubsearch = [shared, next, ran](const spl::Pipeline& p, const SubsearchLimits&) -> base::Result<Table> {
    if (ran) ran->push_back(spl::Format(p));
    // Running out of tables is an error, which also serves as the failing subsearch in the step
    // tests.
    if (*next >= shared->size()) return base::Fail("no more tables");
    return (*shared)[(*next)++];
  };
  return o;
}

// Both outcomes come back as text, a failure with "error: " in front, so one comparison covers
// either.
std::string Resolved(const std::string& q, const Options& o) {
  auto p = spl::Parse(q);
  EXPECT_TRUE(p) << q;
  auto r = resolveSubsearches(o, *p);
  if (!r) return "error: " + r.error().message();
  return spl::Format(*r);
}

TEST(Subsearch, ExprOf) {
  // _time has a value in the first row only and must not show up in the terms of either.
  Table two = Rows({"host", "user", "_time"},
                   {Row{{"host", Value("web1")}, {"user", Value("ann")}, {"_time", Value(int64_t{1})}},
                    Row{{"host", Value("web2")}, {"user", Value("bob")}}});
  EXPECT_EQ(spl::FormatSearch(*ExprOf(two)),
            "((host=\"web1\" AND user=\"ann\") OR (host=\"web2\" AND user=\"bob\"))");
  EXPECT_EQ(spl::FormatSearch(*ExprOf(Rows({"host"}, {Row{{"host", Value("a")}}}))), "host=\"a\"");
  // A row with nothing but underscore columns leaves no alternative, and the empty OR prints as
  // "()".
  EXPECT_EQ(spl::FormatSearch(*ExprOf(Rows({"_raw"}, {Row{{"_raw", Value("x")}}}))), "()");
  EXPECT_EQ(spl::FormatSearch(*ExprOf(Rows({"search"}, {Row{{"search", Value(" NOT () ")}}}))), "()");
  // Blank search text matches everything, unlike the "NOT ()" above.
  EXPECT_EQ(spl::FormatSearch(*ExprOf(Rows({"search"}, {Row{{"search", Value("  ")}}}))), "*");
  EXPECT_EQ(ExprOf(Rows({"search"}, {Row{{"search", Value("a | b")}}})).error().message(),
            "the subsearch returned search text with a pipe in it");
  EXPECT_TRUE(ExprOf(Rows({"search"}, {Row{{"search", Value("(")}}})).error().message().starts_with(
      "the subsearch returned search text that does not parse: "));
  // A list value becomes one comparison with a newline in it, not one for each item.
  EXPECT_EQ(spl::FormatSearch(*ExprOf(Rows({"v"}, {Row{{"v", Value(Value::List{Value("a"), Value("b")})}}}))),
            "v=\"a\\nb\"");
}

TEST(Subsearch, Resolution) {
  // Three tables for three brackets: two hosts become an OR, the quoted web* stays a literal, and
  // the table without rows becomes false().
  std::vector<std::string> ran;
  Options o = Feeding({Rows({"host"}, {Row{{"host", Value("web1")}}, Row{{"host", Value("web2")}}}),
                       Rows({"host"}, {Row{{"host", Value("web*")}}}), Rows({"host"}, {})},
                      &ran);
  EXPECT_EQ(Resolved("error [search x | fields host] | where isnotnull([search y]) | eval ok=[search z]", o),
            "search (error AND (host=\"web1\" OR host=\"web2\")) | where isnotnull((host = \"web*\")) | eval ok = false()");
  EXPECT_EQ(ran.size(), 3u);
  // The same star arrives here inside search text, unquoted, and so turns into LIKE. 42 becomes a
  // number and inf stays a string.
  Options unq = Feeding({Rows({"search"}, {Row{{"search", Value("host=web* OR n=42 OR n=inf")}}})}, nullptr);
  EXPECT_EQ(Resolved("x | where [search y]", unq),
            "search x | where ((host LIKE \"web%\") OR (n = 42) OR (n = \"inf\"))");
  Options bad = Feeding({Rows({"search"}, {Row{{"search", Value("(")}}})}, nullptr);
  EXPECT_TRUE(Resolved("x | where [search y]", bad).starts_with(
      "error: subsearch: the subsearch returned search text that does not parse: "));
  EXPECT_EQ(Resolved("x [search y]", Options{}), "error: subsearch: subsearches cannot run here");
}

TEST(Subsearch, TenThousandRowsInAWhere) {
  std::vector<Row> rows;
  // The resolved condition is a chain of 10000 comparisons, nested to the left, which both the
  // resolver and the filter must get through.
  for (int i = 0; i < 10000; i++) rows.push_back(Row{{"user", Value("u" + std::to_string(i))}});
  Options o = Feeding({Rows({"user"}, std::move(rows))}, nullptr);
  auto p = spl::Parse("x | where [search y]");
  auto r = resolveSubsearches(o, *p);
  ASSERT_TRUE(r) << r.error().message();
  // Command 0 is the search for x, so the where is command 1.
  const auto& where = dynamic_cast<const spl::WhereCmd&>(*r->Commands[1]);
  Table t;
  t.Columns = {"user"};
  // These are u0, u200 and so on up to u19800. Only those below u10000 are in the subsearch, which
  // makes 50, and nobody is not among them.
  for (int i = 0; i < 100; i++) t.Rows.push_back(Row{{"user", Value("u" + std::to_string(i * 200))}});
  t.Rows.push_back(Row{{"user", Value("nobody")}});
  // It starts as a failure, so a run that never assigned a result would not pass.
  base::Result<Table> out = base::Fail("not run");
  std::thread th([&] {
    exec::Where w(where.Expr, exec::Env{});
    out = w.Apply(base::Context::Background(), std::move(t));
  });
  // The thread writes out and takes t, so neither may be touched before the join.
  th.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Rows.size(), 50u);  // u0, u200, ..., u9800
}

// Builds a step for the last command only; what comes before just makes the query parse. A failure
// gives null and puts the message in err when that is set. The parsed query is gone on return, so
// a step must not point into it.
exec::StepPtr StepOf(const std::string& q, const Options& o, std::string* err = nullptr) {
  auto p = spl::Parse(q);
  EXPECT_TRUE(p) << q;
  auto s = step(o, *p->Commands.back(), exec::Env{});
  if (!s) {
    if (err) *err = s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

TEST(Step, SubsearchFedCommands) {
  Table right = Rows({"user", "dept"}, {Row{{"user", Value("u1")}, {"dept", Value("d1")}}});
  std::vector<std::string> ran;
  // Join and append take one table each and union takes two, so all four are used up and the
  // appendcols further down is the one that fails.
  Options o = Feeding({right, right, right, right}, &ran);
  auto join = StepOf("x | join user [search y]", o);
  EXPECT_EQ(join->Describe(), "join type=inner user [1 rows]");
  Table left = Rows({"user"}, {Row{{"user", Value("u1")}}, Row{{"user", Value("u2")}}});
  auto out = join->Apply(base::Context::Background(), left);
  ASSERT_TRUE(out);
  // The inner join keeps u1 and drops u2, which has no partner on the right.
  EXPECT_EQ(out->Rows.size(), 1u);
  EXPECT_EQ(StepOf("x | append [search y]", o)->Describe(), "append [1 rows]");
  EXPECT_EQ(StepOf("x | union [search a] [search b]", o)->Describe(), "union [1 rows] [1 rows]");
  EXPECT_EQ(ran.size(), 4u);
  std::string err;
  EXPECT_EQ(StepOf("x | appendcols [search y]", o, &err), nullptr);
  EXPECT_EQ(err, "appendcols: no more tables");
  EXPECT_EQ(StepOf("x | lookup users user", o, &err), nullptr);
  EXPECT_EQ(err, "lookup: no lookups are available here");
  EXPECT_EQ(StepOf("x | inputlookup append=true users", o, &err), nullptr);
  EXPECT_EQ(err, "inputlookup: no lookups are available here");
  // There is no callback here, so the inner join fails and both command names appear in the
  // message.
  EXPECT_EQ(StepOf("x | appendpipe [join user [search y]]", Options{}, &err), nullptr);
  EXPECT_EQ(err, "appendpipe: join: subsearches cannot run here");
  // Sort has no second table, so it can be built from empty options.
  EXPECT_EQ(StepOf("x | sort host", Options{})->Describe(), "sort 10000 +host");
}

class FakeLookups final : public Lookups {
 public:
  base::Result<LookupRef> Resolve(std::string_view name) override {
    if (name != "users") return base::Failf("no such lookup: {}", name);
    LookupRef r;
    r.Name = "users";
    r.Fields = {"uid", "name"};
    r.Def = def;
    // The reader captures this, so the fake has to outlive each LookupRef it gives out; the
    // options hold it by shared pointer.
    r.Read = [this]() -> base::Result<lookup::Table> {
      lookup::Table t{"users", {"uid", "name"}, {}, def};
      for (int i = 0; i < 12; i++) t.Rows.push_back({"u" + std::to_string(i), "n" + std::to_string(i)});
      return t;
    };
    return r;
  }
  std::optional<lookup::Definition> def;
};

TEST(Step, Lookups) {
  Options o;
  auto fake = std::make_shared<FakeLookups>();
  o.Lookups = fake;
  // Without an OUTPUT clause the step gives each field that is not a key, here only name.
  auto s = StepOf("x | lookup users uid AS user", o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Describe(), "lookup users uid AS user OUTPUT name");
  // Rows 5 to 11 of the 12 remain, so max=10 cuts nothing off and 7 come out, u5 first.
  auto app = StepOf("x | inputlookup append=true start=5 max=10 users", o);
  auto out = app->Apply(base::Context::Background(), Table{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Rows.size(), 7u);
  EXPECT_EQ(out->Rows[0].Get("uid"), Value("u5"));
  // A start past the end gives an empty table, not an error.
  out = StepOf("x | inputlookup append=true start=20 users", o)->Apply(base::Context::Background(), Table{});
  EXPECT_EQ(out->Rows.size(), 0u);
  std::string err;
  EXPECT_EQ(StepOf("x | lookup other uid", o, &err), nullptr);
  EXPECT_EQ(err, "lookup: no such lookup: other");
  EXPECT_EQ(StepOf("x | lookup users uid", Options{}, &err), nullptr);
  EXPECT_EQ(err, "lookup: no lookups are available here");

  LookupRef ref;
  ref.Name = "users";
  ref.Table = "lookup_users";
  // Without a definition, nothing speaks against using the lookup in SQL, so the reason is empty.
  EXPECT_EQ(lookupDef(ref).InProcess, "");
  ref.Def = lookup::Definition{};
  ref.Def->MaxMatches = 2;
  EXPECT_EQ(lookupDef(ref).InProcess, "the lookup gives more than one match");
  ref.Def->MaxMatches = 0;
  ref.Def->MinMatches = 1;
  ref.Def->DefaultMatch = "none";
  EXPECT_EQ(lookupDef(ref).Default, "none");

  Table res = Rows({"_time", "host", "_key", "count"},
                   {Row{{"host", Value(Value::List{Value("a"), Value("b")})}, {"count", Value(int64_t{3})}}});
  // The name is cleaned to "out", _time is dropped and _key is kept. The row has no _key value, so
  // its cell is an empty string.
  auto lt = LookupOf("Out.csv", res);
  ASSERT_TRUE(lt);
  EXPECT_EQ(lt->Name, "out");
  EXPECT_EQ(lt->Fields, (std::vector<std::string>{"host", "_key", "count"}));
  EXPECT_EQ(lt->Rows[0], (lookup::Row{"a\nb", "", "3"}));
  // With only underscore columns there is nothing else to keep, so both stay.
  EXPECT_EQ(LookupOf("o", Rows({"_time", "_raw"}, {}))->Fields, (std::vector<std::string>{"_time", "_raw"}));
}

}  // namespace
}  // namespace orvanel::plan
