/*
 * Runs head and dedup from their command text over small tables and checks which rows survive,
 * mostly by the texts of one column. Two further checks take the step built from a command and
 * compare its description, so options are followed from parsing to printing.
 */
#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

using testing::Apply;

// A null value still gets its row, so gaps in the column can be tested.
Table Xs(std::initializer_list<Value> vs, const std::string& f = "x") {
  Table t;
  t.Columns = {f};
  for (const Value& v : vs) t.Rows.push_back(Row{{f, v}});
  return t;
}

std::vector<std::string> Texts(const Table& t, const std::string& f) {
  std::vector<std::string> out;
  for (const Row& r : t.Rows) out.push_back(Format(r.Get(f)));
  return out;
}

Value I(int64_t n) { return Value(n); }

TEST(Head, CountsAndWhile) {
  EXPECT_EQ(Apply("x | head 0", Xs({I(1), I(2)})).Rows.size(), 0u);
  EXPECT_EQ(Apply("x | head 9", Xs({I(1), I(2)})).Rows.size(), 2u);
  // Builds a new table for each use, so no case depends on what an earlier one did to its rows.
  auto xs = [] { return Xs({I(1), I(3), I(7), I(2)}); };
  EXPECT_EQ(Texts(Apply("x | head (x<5)", xs()), "x"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Texts(Apply("x | head (x<5) keeplast=true", xs()), "x"), (std::vector<std::string>{"1", "3", "7"}));
  // The gap is the second row. By default it ends the run after one row; with null=true it passes,
  // and the run ends at 9 after three.
  auto gap = Xs({I(1), Value(), I(2), I(9)});
  EXPECT_EQ(Apply("x | head (x<5)", gap).Rows.size(), 1u);
  EXPECT_EQ(Apply("x | head (x<5) null=true", gap).Rows.size(), 3u);
  EXPECT_EQ(Texts(Apply("x | head 2 (x<5)", Xs({I(1), I(2), I(3)})), "x"), (std::vector<std::string>{"1", "2"}));
}

TEST(Dedup, Options) {
  // Gives hosts a, a, none, b, a with i from 0 to 4. The empty name is not set at all, so row 2
  // lacks the field.
  auto hosts = [] {
    Table t;
    t.Columns = {"host", "i"};
    int64_t i = 0;
    for (const char* h : {"a", "a", "", "b", "a"}) {
      Row r{{"i", I(i++)}};
      if (*h) r.Set("host", Value(h));
      t.Rows.push_back(std::move(r));
    }
    return t;
  };
  EXPECT_EQ(Texts(Apply("x | dedup host", hosts()), "i"), (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(Texts(Apply("x | dedup 2 host", hosts()), "i"), (std::vector<std::string>{"0", "1", "3"}));
  // Row 4 is kept because b came between it and the earlier a rows.
  EXPECT_EQ(Texts(Apply("x | dedup host consecutive=true", hosts()), "i"), (std::vector<std::string>{"0", "3", "4"}));
  Table ke = Apply("x | dedup host keepevents=true", hosts());
  EXPECT_EQ(ke.Rows.size(), 5u);
  EXPECT_TRUE(ke.Rows[1].Get("host").is_null());
  EXPECT_EQ(Texts(Apply("x | dedup host keepempty=true", hosts()), "i"), (std::vector<std::string>{"0", "2", "3"}));
  EXPECT_EQ(Apply("x | dedup nosuch", hosts()).Rows.size(), 0u);
  EXPECT_EQ(Apply("x | dedup nosuch keepempty=true", hosts()).Rows.size(), 5u);
  // Sorted by falling i, the first a is row 4 and the first b is row 3.
  EXPECT_EQ(Texts(Apply("x | dedup host sortby -i", hosts()), "i"), (std::vector<std::string>{"4", "3"}));
  Table xy;
  xy.Columns = {"x", "y"};
  // Both rows join to "abc", so the group key must keep the field boundaries.
  xy.Rows.push_back(Row{{"x", Value("a")}, {"y", Value("bc")}});
  xy.Rows.push_back(Row{{"x", Value("ab")}, {"y", Value("c")}});
  EXPECT_EQ(Apply("x | dedup x, y", xy).Rows.size(), 2u);
  auto step = FromCommand(*testing::Command("x | dedup 2 host keepevents=true consecutive=true sortby -_time, +u"), Env{});
  EXPECT_EQ((*step)->Describe(), "dedup 2 host keepevents=true consecutive=true sortby -_time, +u");
  step = FromCommand(*testing::Command("x | head (x<5) keeplast=true null=true"), Env{});
  EXPECT_EQ((*step)->Describe(), "head (x < 5) keeplast null");
}

}  // namespace
}  // namespace orvanel::exec
