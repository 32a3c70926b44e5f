// rex, sed, the guarded search-time steps, spath, fieldsummary, lookup and
// iplocation: their errors and the SQL forms the goldens cannot spell.
#include <gtest/gtest.h>

#include "internal/chsql/builder.h"
#include "internal/chsql/numbers_test.h"
#include "internal/chsql/golden_test.h"
#include "internal/chsql/internal_builder.h"
#include "internal/spl/spl.h"

namespace orvanel::chsql {
namespace {

using testing::BuildSQL;
using testing::FixtureOptions;

// The search's commands after the first, pushed in turn; the first error.
base::Status PushText(Builder& b, std::string_view query) {
  // The builder outlives the parsed query, which is gone on return. Commands pushed before a
  // failure stay in the builder, so callers can inspect it afterwards.
  auto p = spl::Parse(query);
  if (!p) return std::unexpected(p.error());
  // The query must begin with a search: the cast to a reference throws on any other command.
  ORV_CHECK(b.Base(dynamic_cast<const spl::SearchCmd&>(*p->Commands[0])));
  for (size_t i = 1; i < p->Commands.size(); i++) ORV_CHECK(b.Push(*p->Commands[i]));
  return base::kOk;
}

// Sets the pattern alone; with the field left at its default, the extraction reads `_raw`.
std::shared_ptr<const spl::RexCmd> RexOf(std::string_view pattern) {
  auto r = std::make_shared<spl::RexCmd>();
  r->Regex = std::string(pattern);
  return r;
}

// Returns the first assignment by value, since the parsed command dies here. The text must parse,
// as the result is not checked.
spl::Assign AssignOf(std::string_view text) {
  auto p = spl::Parse("| eval " + std::string(text));
  return dynamic_cast<const spl::EvalCmd&>(*p->Commands.at(0)).Assigns.at(0);
}

TEST(Rex, Errors) {
  struct Case {
    std::string query, error;
  };
  // In the first case the table command closes the schema, so a missing field is an error. In the
  // last, (?<=x) is a lookbehind and not a group name, so it reaches the regular expression
  // library, which rejects it.
  const Case cases[] = {
      {"a | table host | rex field=nosuch \"(?<x>a)\"", "rex: field nosuch does not exist"},
      {"a | rex \"(\\d+)-(\\w+)\"", "rex: the regular expression has no named groups"},
      {"a | rex \"(?<=x)(?<y>a)\"", "rex: invalid perl operator: (?<"},
  };
  for (const auto& c : cases) {
    Builder b = New(FixtureOptions());
    auto st = PushText(b, c.query);
    ASSERT_FALSE(st) << c.query;
    EXPECT_EQ(st.error().message(), c.error) << c.query;
    // These are the user's mistakes, not refusals that hand the command to the in-process engine.
    EXPECT_FALSE(base::Is(st.error(), ErrNotPushable)) << c.query;
  }
  // A sed over a field no level can name changes nothing, not even the nesting.
  Builder b = New(FixtureOptions());
  ASSERT_TRUE(PushText(b, "a | table host"));
  const std::string before = b.FinishWith(0, 0);
  auto sed = spl::Parse("| rex field=nosuch mode=sed \"s/a/b/\"");
  ASSERT_TRUE(b.Push(*sed->Commands[0]));
  EXPECT_EQ(b.FinishWith(0, 0), before);
}

TEST(Rex, GuardedForms) {
  Builder b = New(FixtureOptions());
  // Gives n a number column before the extraction writes it, while w exists only among the event's
  // fields. The SQL below must therefore keep the two old values in different ways.
  ASSERT_TRUE(PushText(b, "a | eval n = len(_raw)"));
  GuardedRex g;
  g.RexCmd = RexOf("(?<n>\\d+)-(?<w>\\w+)");
  g.Sourcetype = "plain";
  EXPECT_EQ(g.Name(), "rex");
  ASSERT_TRUE(b.Push(g));
  GuardedEval e;
  // No column is named code, so the calculation reads it from the event's fields.
  e.Assign = AssignOf("code = code + 1");
  e.Sourcetype = "plain";
  EXPECT_EQ(e.Name(), "eval");
  ASSERT_TRUE(b.Push(e));
  // n was a number and is a string now: rows of other sourcetypes keep their old value as text
  // beside the extracted text.
  EXPECT_EQ(b.Schema().String(),
            "_time:time _raw:string host:string source:string sourcetype:string index:string "
            "_indextime:time n:string w:string code:string +fields");
  const std::string sql = b.FinishWith(0, 0);
  // A row of another sourcetype gets an empty list, whose length of 0 selects the old value in the
  // columns below. The group opener (?<n> is respelled (?P<n>.
  EXPECT_NE(sql.find("WITH if(t2.`sourcetype` = 'plain', extractGroups(t2.`_raw`, "
                     "'(?P<n>\\\\d+)-(?P<w>\\\\w+)'), []) AS __rex\n"),
            std::string::npos)
      << sql;
  // The calculation shares the extraction's level: it reads neither of the
  // fields the extraction writes.
  EXPECT_NE(sql.find(testing::Numbers("SELECT * EXCEPT (`n`), if(length(__rex) = 0, NTXT(t2.`n`), __rex[1]) AS `n`, "
                                      "if(length(__rex) = 0, if(t2.`fields`.`w` IS NULL, NULL, "
                                      "DTXT(t2.`fields`.`w`)), __rex[2]) AS `w`, "
                                      "if(t2.`sourcetype` = 'plain', NTXT((DNUM("
                                      "t2.`fields`.`code`) + 1.)), if(t2.`fields`.`code` IS NULL, NULL, "
                                      "DTXT(t2.`fields`.`code`))) AS `code`\n")),
            std::string::npos)
      << sql;
  // A compile error of the expression is the compiler's own.
  GuardedEval bad;
  bad.Assign = AssignOf("x = nosuchfn(1)");
  bad.Sourcetype = "plain";
  auto st = b.Push(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the eval function nosuchfn() is not supported yet");
}

}  // namespace
}  // namespace orvanel::chsql

namespace orvanel::chsql {
namespace {

TEST(Lookup, Outcomes) {
  struct Case {
    std::string query, error;
    // An ordinary error leaves both this and in_process at their defaults; a refusal sets both,
    // and the loop checks them for each case.
    bool refused = false;
    std::string in_process;
  };
  const Case cases[] = {
      {"a | lookup nosuch user", "lookup: there is no lookup named nosuch"},
      {"a | lookup users uid", "lookup users has no field uid"},
      {"a | lookup users user OUTPUT email", "lookup users has no field email"},
      // Keys are checked before outputs.
      {"a | lookup users uid OUTPUT email", "lookup users has no field uid"},
      {"a | lookup users_csv user", "not pushable: lookup: the lookup has no ClickHouse table", true,
       "an in-process lookup"},
      {"a | lookup users_wild user",
       "not pushable: lookup: the lookup has wildcard or CIDR fields", true, "an in-process lookup"},
  };
  for (const auto& c : cases) {
    // A new builder for each case, because a refusal sticks to the one it happened in.
    Builder b = New(FixtureOptions());
    auto st = PushText(b, c.query);
    ASSERT_FALSE(st) << c.query;
    EXPECT_EQ(st.error().message(), c.error) << c.query;
    EXPECT_EQ(base::Is(st.error(), ErrNotPushable), c.refused) << c.query;
    EXPECT_EQ(b.InProcess(), c.in_process) << c.query;
  }
  // Every later command follows the refusal.
  Builder later = New(FixtureOptions());
  EXPECT_FALSE(PushText(later, "a | lookup users_csv user"));
  auto t = spl::Parse("| table user");
  // The message names the new command but gives the first refusal's reason.
  EXPECT_EQ(later.Push(*t->Commands.at(0)).error().message(),
            "not pushable: table: follows an in-process lookup");
  // Having no lookup source at all is a different error from asking a source for an unknown name.
  Options none = FixtureOptions();
  none.Lookup = nullptr;
  Builder b = New(none);
  EXPECT_EQ(PushText(b, "a | lookup users user").error().message(),
            "lookup: no lookups are available here");
}

TEST(Lookup, BaseAndGuard) {
  Builder b = New(FixtureOptions());
  // A definition with fields but no table, as a lookup kept only as a file would have.
  LookupDef csv{.Name = "users", .Fields = {"user"}};
  EXPECT_EQ(b.BaseLookup(csv, 0, 0).error().message(),
            "inputlookup: the lookup has no ClickHouse table");
  // The same builder takes a second base, so the failed call above must have left it usable.
  ASSERT_TRUE(b.BaseLookup(*testing::FixtureLookup("users"), 0, 0));
  EXPECT_FALSE(b.Events());
  EXPECT_EQ(b.Schema().String(), "user:string fullname:string level:string");
  // The rows are ordered by `__row`, which is neither selected nor part of the schema.
  EXPECT_EQ(b.FinishWith(100, 0),
            "SELECT `user`, `fullname`, `level`\nFROM `chsql_it`.`lookup_users`\nORDER BY `__row`");

  // The guard reads the sourcetype and the old value through the join's alias.
  Builder g = New(FixtureOptions());
  ASSERT_TRUE(PushText(g, "a"));
  auto p = spl::Parse("| lookup users user OUTPUT level");
  GuardedLookup gl;
  // Shares ownership with the parsed query; the cast would give null for any other command.
  gl.LookupCmd = std::dynamic_pointer_cast<const spl::LookupCmd>(p->Commands.at(0));
  gl.Sourcetype = "syslog";
  EXPECT_EQ(gl.Name(), "lookup");
  ASSERT_TRUE(g.Push(gl));
  const std::string sql = g.FinishWith(0, 0);
  // Where the guard does not hold the event's own value stays, as it is.
  EXPECT_NE(sql.find("SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(j1.`sourcetype` = 'syslog', "
                     "CAST(if(`__m` = 1, `__o0`, NULL), 'Dynamic'), j1.`fields`.`level`) AS `level`\n"),
            std::string::npos)
      << sql;
  // `__lk0` exists for the join alone, and the EXCEPT above drops it again.
  EXPECT_NE(sql.find(") AS l1 USING (`__lk0`)"), std::string::npos) << sql;
}

TEST(Iplocation, Errors) {
  Options o = FixtureOptions();
  // First no GeoIP source at all, then one that is there but fails.
  o.GeoIP = nullptr;
  Builder b = New(o);
  EXPECT_EQ(PushText(b, "a | iplocation src").error().message(),
            "iplocation needs a GeoIP database, and none is loaded; an administrator loads one "
            "under Settings, Lookups, GeoIP");
  o.GeoIP = []() -> base::Result<GeoIPDef> { return base::Fail("iplocation: the dictionary is gone"); };
  Builder f = New(o);
  ASSERT_TRUE(PushText(f, "a"));
  const std::string before = f.FinishWith(0, 0);
  auto p = spl::Parse("| iplocation src");
  // The source's own message comes through with no prefix added.
  EXPECT_EQ(f.Push(*p->Commands.at(0)).error().message(), "iplocation: the dictionary is gone");
  // A push that fails must leave the query exactly as it was, with no level half begun.
  EXPECT_EQ(f.FinishWith(0, 0), before);
}

}  // namespace
}  // namespace orvanel::chsql

namespace orvanel::chsql {
namespace {

TEST(Spath, Refusal) {
  Builder b = New(FixtureOptions());
  // After table the event's fields are gone, so names found in the document have nowhere to go but
  // new columns, which SQL must know in advance.
  ASSERT_TRUE(PushText(b, "a | table _raw"));
  auto p = spl::Parse("| spath | table _raw");
  auto st = b.Push(*p->Commands.at(0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotPushable));
  EXPECT_EQ(st.error().message(), "not pushable: spath: its fields can only become columns in-process here");
  EXPECT_EQ(b.InProcess(), "spath without a path after the events' fields are gone");
  // A table command has its own SQL; it is refused here only because it follows the spath.
  EXPECT_EQ(b.Push(*p->Commands.at(1)).error().message(),
            "not pushable: table: follows spath without a path after the events' fields are gone");
  // After a name is taken away the document may give it back, row by row.
  for (const char* before : {"fields - host", "rename source AS host"}) {
    // Here the events' fields are still open, so the reason differs from the one above: host was
    // removed or overwritten, and a document holding a host could bring it back for some rows
    // only.
    Builder g = New(FixtureOptions());
    ASSERT_TRUE(PushText(g, std::string("a | ") + before)) << before;
    auto sp = spl::Parse("| spath");
    ASSERT_FALSE(g.Push(*sp->Commands.at(0))) << before;
    EXPECT_EQ(g.InProcess(), "spath without a path after a rename or fields took names away") << before;
  }
  // With a path the command has its SQL after table too.
  Builder t = New(FixtureOptions());
  ASSERT_TRUE(PushText(t, "a | table _raw | spath output=x path=a.b{2}"));
  // The output is named in the command, so the column is known before any row is read.
  EXPECT_EQ(t.Schema().String(), "_raw:string x:string");
}

TEST(Spath, Translations) {
  auto steps = spl::ParseSpathPath("a{}.b{1}");
  ASSERT_TRUE(steps);
  // a{} takes all elements, which makes the result an array. Path indexes count from 0 and
  // ClickHouse's from 1, so b{1} reads [2]. A list too short for that gives 'null', which the
  // filter then drops, and strings lose their JSON quotes.
  const Compiled j = jsonPath("t", *steps);
  EXPECT_EQ(j.kind, Kind::kArray);
  EXPECT_EQ(j.sql,
            "arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), "
            "arrayFilter(__j -> JSONType(__j) != 'Null', arrayMap(__j -> if(length("
            "JSONExtractArrayRaw(__j, 'b')) > 1, JSONExtractArrayRaw(__j, 'b')[2], 'null'), "
            "JSONExtractArrayRaw(t, 'a'))))");
  // The index moves from 0 to 1 here too. Empty texts are dropped before it is applied, and an
  // index past the end gives NULL instead of an empty string.
  EXPECT_EQ(xmlPath("t", *spl::ParseSpathPath("a{0}")).sql,
            "arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> " + xmlText("__x.2") +
                ", CAST([], 'Array(Tuple(String, String))'))), 1)");
}

TEST(Fieldsummary, Names) {
  Options o = FixtureOptions();
  // Stands in for the probe of the stored events: three names for the pattern *, and user for
  // anything else.
  o.Paths = [](std::string_view, std::string_view pattern) -> base::Result<std::vector<std::string>> {
    if (pattern == "*") return std::vector<std::string>{"user", "req.ms", "x"};
    return std::vector<std::string>{"user"};
  };
  Builder b = New(o);
  ASSERT_TRUE(PushText(b, "a | eval x = 1"));
  spl::FieldsummaryCmd all;
  // The schema's columns come first, then the probed names in sorted order. x is both a column and
  // a probed name and is listed once; _raw is left out unless asked for.
  EXPECT_EQ(*b.fieldsummaryNames(all),
            (std::vector<std::string>{"_time", "host", "source", "sourcetype", "index", "_indextime",
                                      "x", "req.ms", "user"}));
  spl::FieldsummaryCmd some;
  some.Fields = {"us*", "status", "_raw", "nosuch{}"};
  // _raw is listed first though asked for third. status stays although the probe does not report
  // it, being a plain name, while nosuch{} adds nothing.
  EXPECT_EQ(*b.fieldsummaryNames(some), (std::vector<std::string>{"_raw", "user", "status"}));
  o.Paths = [](std::string_view, std::string_view) -> base::Result<std::vector<std::string>> {
    return base::Fail("the probe was stopped");
  };
  Builder f = New(o);
  // The probe's error is prefixed with the command and the pattern being resolved.
  EXPECT_EQ(PushText(f, "a | fieldsummary").error().message(),
            "fieldsummary: the fields * names: the probe was stopped");
}

}  // namespace
}  // namespace orvanel::chsql

namespace orvanel::chsql {
namespace {

// Only real (?<name> openers become groups: not after a backslash, not inside a class.
TEST(Rex, NamedGroupOpeners) {
  // In the second case the two backslashes are one escaped backslash, so the parenthesis after
  // them is a real opener. In the fourth the escaped bracket does not end the class; the one after
  // it does, and the group follows outside.
  struct Case {
    const char* re;
    const char* sql;  // the pattern as the SQL spells it; nullptr: no named group
  } cases[] = {
      {R"(\(?<a>)", nullptr},
      {R"(\\(?<a>x))", R"('\\\\(?P<a>x)')"},
      {R"([(?<x>])", nullptr},
      {R"([\]](?<a>x))", R"('[\\]](?P<a>x)')"},
      {R"((?<a>x))", R"('(?P<a>x)')"},
  };
  for (const auto& c : cases) {
    Builder b = New(FixtureOptions());
    ASSERT_TRUE(PushText(b, "a | table _raw")) << c.re;
    // Built by hand so that the pattern reaches the builder as written, without the query
    // language's own quoting and escapes.
    spl::RexCmd r;
    r.Field = "_raw";
    r.Regex = c.re;
    auto st = b.Push(r);
    if (!c.sql) {
      ASSERT_FALSE(st) << c.re;
      EXPECT_EQ(st.error().message(), "rex: the regular expression has no named groups") << c.re;
      continue;
    }
    ASSERT_TRUE(st) << c.re << ": " << st.error().message();
    // Searches for the whole SQL literal, quotes included, in which each backslash of the pattern
    // is doubled.
    EXPECT_NE(b.FinishWith(0, 0).find(c.sql), std::string::npos) << c.re << "\n" << b.FinishWith(0, 0);
  }
}

}  // namespace
}  // namespace orvanel::chsql
