/*
 * Builds lookup steps by hand over small in-memory tables and checks the fields they write. One
 * test covers the plain index path, the other the path with a definition: several matches,
 * defaults, time limits and the sourcetype condition.
 */
#include <gtest/gtest.h>

#include "internal/exec/steps.h"

namespace orvanel::exec {
namespace {

// The rows cover a user that matches, one that doesn't, and one without the user field whose name
// is empty.
Table Users() {
  Table t;
  t.Columns = {"user", "name"};
  t.Rows.push_back(Row{{"user", Value("u1")}, {"name", Value("old")}});
  t.Rows.push_back(Row{{"user", Value("u9")}, {"name", Value("keep")}});
  t.Rows.push_back(Row{{"name", Value("")}});
  return t;
}

// The key pairs the table's uid with the row's user, so the two names can't be swapped unnoticed.
Lookup Step(lookup::Table lt, bool outputnew = false) {
  Lookup s;
  s.LookupTable = std::make_shared<const lookup::Table>(std::move(lt));
  s.Keys = {{"uid", "user"}};
  s.Outputs = {{"name", "name"}, {"dept", "dept"}};
  s.OutputNew = outputnew;
  return s;
}

TEST(LookupStep, Plain) {
  // Two rows share u1, and the first, Ann, must win. The empty uid matches the row that has no
  // user, since a missing field is looked up as empty text.
  lookup::Table lt{"users", {"uid", "name", "dept"}, {{"u1", "Ann", "d1"}, {"u1", "Second", "d2"}, {"", "Nobody", "dx"}}, std::nullopt};
  Lookup s = Step(lt);
  EXPECT_EQ(s.Describe(), "lookup users uid AS user OUTPUT name, dept");
  auto out = s.Apply(base::Context::Background(), Users());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Rows[0].Get("name"), Value("Ann"));
  EXPECT_FALSE(out->Rows[1].Has("name"));  // OUTPUT clears an unmatched row's field
  EXPECT_EQ(out->Rows[2].Get("name"), Value("Nobody"));
  EXPECT_EQ(out->Columns, (std::vector<std::string>{"user", "name", "dept"}));
  Lookup n = Step(lt, true);
  out = n.Apply(base::Context::Background(), Users());
  EXPECT_EQ(out->Rows[0].Get("name"), Value("old"));
  EXPECT_EQ(out->Rows[1].Get("name"), Value("keep"));
  EXPECT_EQ(out->Rows[2].Get("name"), Value("Nobody"));
  Lookup bad = Step(lt);
  bad.Outputs = {{"nosuch", "x"}};
  EXPECT_EQ(bad.Apply(base::Context::Background(), Users()).error().message(), "lookup users has no field nosuch");
}

TEST(LookupStep, Defined) {
  lookup::Definition d;
  // Room for three matches and a minimum of two: u1 finds Ann and Bo, while u9 finds none and gets
  // the default twice.
  d.MaxMatches = 3;
  d.MinMatches = 2;
  d.DefaultMatch = "guest";
  lookup::Table lt{"users", {"uid", "name", "dept"}, {{"u1", "Ann", "d1"}, {"u1", "Bo", "d2"}, {"u2", "Cy", "d3"}}, d};
  auto out = Step(lt).Apply(base::Context::Background(), Users());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Rows[0].Get("name"), Value(Value::List{Value("Ann"), Value("Bo")}));
  EXPECT_EQ(out->Rows[1].Get("name"), Value(Value::List{Value("guest"), Value("guest")}));

  lookup::Definition tm;
  tm.TimeField = "t";
  tm.MaxMatches = 5;
  // For a row at 4600, the entry at 1000 is exactly 3600 seconds older and still counts, and the
  // one at 5000 lies in the future and doesn't. The latest comes first in the list.
  tm.MaxOffsetSecs = 3600;
  lookup::Table timed{"ips", {"uid", "name", "t"}, {{"u1", "early", "1000"}, {"u1", "late", "4600"}, {"u1", "future", "5000"}}, tm};
  Table rows;
  rows.Columns = {"user", "_time"};
  rows.Rows.push_back(Row{{"user", Value("u1")}, {"_time", Value(absl::FromUnixSeconds(4600))}});
  // Without _time a timed lookup matches nothing, so no name is written.
  rows.Rows.push_back(Row{{"user", Value("u1")}});
  Lookup ts = Step(timed);
  ts.Outputs = {{"name", "name"}};
  out = ts.Apply(base::Context::Background(), rows);
  EXPECT_EQ(out->Rows[0].Get("name"), Value(Value::List{Value("late"), Value("early")}));
  EXPECT_FALSE(out->Rows[1].Has("name"));

  Lookup st = Step(lt);
  st.Sourcetype = "nginx";
  Table typed = Users();
  // The capital letter makes the sourcetype differ, so the row must keep its old name even though
  // u1 is in the table.
  typed.Rows[0].Set("sourcetype", Value("Nginx"));
  out = st.Apply(base::Context::Background(), typed);
  EXPECT_EQ(out->Rows[0].Get("name"), Value("old"));
}

}  // namespace
}  // namespace orvanel::exec
