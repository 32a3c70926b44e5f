#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

using testing::Apply;

Value I(int64_t n) { return Value(n); }
Value At(int64_t s) { return Value(absl::FromUnixSeconds(1700000000 + s)); }

TEST(Fieldsummary, Rows) {
  Table t;
  t.Columns = {"f", "_raw", "l", "g", "e"};
  for (const char* v : {"1", "2", "2", "x"}) t.Rows.push_back(Row{{"f", Value(v)}, {"_raw", Value("r")}});
  t.Rows[0].Set("l", Value(Value::List{Value("a"), Value("b")}));
  t.Rows[1].Set("g", Value("<b>"));
  t.Rows[2].Set("e", Value());
  Table out = Apply("x | fieldsummary", t);
  ASSERT_EQ(out.Rows.size(), 3u);
  const Row& f = out.Rows[0];
  EXPECT_EQ(f.Get("field"), Value("f"));
  EXPECT_EQ(f.Get("count"), I(4));
  EXPECT_EQ(f.Get("distinct_count"), I(3));
  EXPECT_EQ(f.Get("numeric_count"), I(3));
  EXPECT_EQ(f.Get("min"), Value(1.0));
  EXPECT_EQ(f.Get("max"), Value(2.0));
  EXPECT_EQ(Format(f.Get("mean")), "1.6666666666666667");
  EXPECT_EQ(Format(f.Get("stdev")), "0.5773502691896257");
  EXPECT_EQ(f.Get("values"), Value(R"([{"value":"2","count":2},{"value":"1","count":1},{"value":"x","count":1}])"));
  EXPECT_EQ(out.Rows[1].Get("values"), Value(R"([{"value":"\u003cb\u003e","count":1}])"));
  EXPECT_TRUE(out.Rows[1].Get("mean").is_null());
  EXPECT_EQ(out.Rows[2].Get("count"), I(1));
  out = Apply("x | fieldsummary maxvals=1 f", t);
  EXPECT_EQ(out.Rows[0].Get("values"), Value(R"([{"value":"2","count":2}])"));
  EXPECT_EQ(out.Columns.size(), 10u);
  EXPECT_EQ(Apply("x | fieldsummary", Table{}).Columns.size(), 10u);
}

Table Events(std::initializer_list<std::tuple<int64_t, const char*, const char*>> rows) {
  Table t;
  t.Columns = {"_time", "_raw", "host", "user"};
  for (const auto& [s, h, u] : rows) {
    Row r{{"_time", At(s)}, {"_raw", Value("e" + std::to_string(s))}};
    if (*h) r.Set("host", Value(h));
    if (*u) r.Set("user", Value(u));
    t.Rows.push_back(std::move(r));
  }
  return t;
}

TEST(Transaction, Grouping) {
  Table out = Apply("x | transaction host", Events({{60, "a", ""}, {30, "a", ""}, {0, "a", ""}, {10, "", ""}}));
  ASSERT_EQ(out.Rows.size(), 1u);
  EXPECT_EQ(out.Rows[0].Get("_time"), At(0));
  EXPECT_EQ(out.Rows[0].Get("_raw"), Value("e0\ne30\ne60"));
  EXPECT_EQ(out.Rows[0].Get("duration"), Value(60.0));
  EXPECT_EQ(out.Rows[0].Get("eventcount"), I(3));
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "_raw", "host", "user", "duration", "eventcount"}));

  EXPECT_EQ(Apply("x | transaction host, user", Events({{0, "a", ""}, {1, "", "x"}})).Rows.size(), 2u);
  EXPECT_EQ(Apply("x | transaction host, user connected=false", Events({{0, "a", ""}, {1, "", "x"}})).Rows.size(), 1u);
  EXPECT_EQ(Apply("x | transaction host, user", Events({{0, "a", "x"}, {1, "a", "y"}})).Rows.size(), 2u);
  EXPECT_EQ(Apply("x | transaction host maxpause=1m", Events({{0, "a", ""}, {50, "a", ""}})).Rows.size(), 1u);
  EXPECT_EQ(Apply("x | transaction host maxpause=1m", Events({{0, "a", ""}, {61, "a", ""}})).Rows.size(), 2u);
  EXPECT_EQ(Apply("x | transaction host maxspan=5m", Events({{0, "a", ""}, {300, "a", ""}})).Rows.size(), 1u);
  out = Apply("x | transaction host maxevents=2", Events({{0, "a", ""}, {1, "a", ""}, {2, "a", ""}, {3, "a", ""}, {4, "a", ""}}));
  ASSERT_EQ(out.Rows.size(), 3u);
  EXPECT_EQ(out.Rows[0].Get("eventcount"), I(1));
  EXPECT_EQ(out.Rows[1].Get("eventcount"), I(2));
  EXPECT_EQ(Apply("x | transaction", Table{}).Columns,
            (std::vector<std::string>{"_time", "_raw", "duration", "eventcount"}));
}

TEST(Transaction, StartEndAndMerge) {
  Table t;
  t.Columns = {"_time", "_raw", "user", "v"};
  int64_t s = 0;
  for (const char* raw : {"login", "action", "logout", "action"}) {
    t.Rows.push_back(Row{{"_time", At(s++)}, {"_raw", Value(raw)}, {"user", Value("u")}});
  }
  Table out = Apply("x | transaction user startswith=\"login\" endswith=\"logout\"", t);
  ASSERT_EQ(out.Rows.size(), 1u);
  EXPECT_EQ(out.Rows[0].Get("eventcount"), I(3));
  out = Apply("x | transaction user startswith=\"login\" endswith=\"logout\" keepevicted=true", t);
  ASSERT_EQ(out.Rows.size(), 2u);
  EXPECT_EQ(out.Rows[0].Get("closed_txn"), I(0));
  EXPECT_EQ(out.Rows[1].Get("closed_txn"), I(1));

  Table m;
  m.Columns = {"_time", "host", "v", "n"};
  int64_t k = 0;
  for (const char* v : {"b", "a", "b"}) m.Rows.push_back(Row{{"_time", At(k++)}, {"host", Value("h")}, {"v", Value(v)}, {"n", I(5)}});
  out = Apply("x | transaction host", m);
  EXPECT_EQ(out.Rows[0].Get("v"), Value(Value::List{Value("a"), Value("b")}));
  EXPECT_EQ(out.Rows[0].Get("n"), I(5));
  out = Apply("x | transaction host mvlist=true", m);
  EXPECT_EQ(out.Rows[0].Get("v"), Value(Value::List{Value("b"), Value("a"), Value("b")}));

  Table text_time;
  text_time.Columns = {"_time"};
  text_time.Rows.push_back(Row{{"_time", Value("12.5")}});
  text_time.Rows.push_back(Row{{"_time", Value("NaN")}});
  EXPECT_EQ(Apply("x | transaction", text_time).Rows.size(), 1u);
  text_time.Rows.push_back(Row{{"_time", Value("soon")}});
  auto step = FromCommand(*testing::Command("x | transaction"), Env{});
  EXPECT_EQ((*step)->Apply(base::Context::Background(), text_time).error().message(),
            "transaction needs events, each with a _time");
  step = FromCommand(*testing::Command("x | transaction host, user maxspan=5m"), Env{});
  EXPECT_EQ((*step)->Describe(), "transaction host, user maxspan=5m");
}

}  // namespace
}  // namespace orvanel::exec
