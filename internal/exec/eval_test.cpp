/*
 * Evaluates expressions over single rows and checks the values and error messages that come back,
 * then drives the evaluator through the Where and eval steps over whole tables. EvalText parses a
 * text and returns the evaluator's Result; V unwraps that Result, so the table of rules can
 * compare plain values. Tests of errors read the message from the Result instead, and some build
 * the syntax tree by hand to reach operators or shapes that are awkward to write as text.
 */
#include "internal/exec/eval.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

using testing::Expr;

// The evaluator holds only pointers to env and row, and both live through the call. The result is
// a Value rather than an Operand, so nothing in it refers back to a defaulted row, which is gone
// once the caller's full expression ends.
base::Result<Value> EvalText(const std::string& text, const Row& row = {}) {
  auto e = Expr(text);
  Env env;
  evaluator ev(&env, &row);
  return ev.eval(e.get());
}

// A failed evaluation is recorded but does not stop the test: the marker text comes back in place
// of a value, so a table-driven loop goes on to its next case.
Value V(const std::string& text, const Row& row = {}) {
  auto v = EvalText(text, row);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : Value("<error>");
}

TEST(Evaluator, Rules) {
  // x and y are left out on purpose, so they read as the absent value in the cases below. The time
  // is 1500 ms, read as 1.5 seconds, which is why t * 2 gives 3.
  Row row{{"ten", Value("10")},
          {"nine", Value("9.0")},
          {"n", Value(int64_t{4})},
          {"ab", Value(Value::List{Value("a"), Value("b")})},
          {"t", Value(absl::FromUnixMillis(1500))}};
  struct Case {
    std::string expr;
    Value want;
  };
  // Quoting a literal picks the kind of comparison: ten > "9" compares texts, where "10" sorts
  // before "9", while ten > 9 compares numbers. AND and OR give a value despite an absent side
  // when the other side decides: 0 AND y is false, 1 AND y stays absent. A list satisfies = when
  // one of its values does, but != only when none equals the operand. The remainder takes the sign
  // of its left side, so -7 % 2 is -1.
  const Case cases[] = {
      {"x + 1", Value()},
      {"x . \"a\"", Value("a")},
      {"x = 1", Value()},
      {"NOT (x = 1)", Value()},
      {"5 / 0", Value()},
      {"5 % 0", Value()},
      {"-7 % 2", Value(-1.0)},
      {"7.5 % 2", Value(1.5)},
      {"2 * 3", Value(6.0)},
      {"\"a\" + \"b\"", Value()},
      {"\"a\" . 1", Value("a1")},
      {"ten > \"9\"", Value(false)},
      {"ten > 9", Value(true)},
      {"ten = 10.0", Value(true)},
      {"ten > nine", Value(true)},
      // A multivalue compares value by value, as SQL does.
      {"ab = \"a,b\"", Value(false)},
      {"ab = \"b\"", Value(true)},
      {"ab > \"a\"", Value(true)},
      {"ab != \"a\"", Value(false)},
      {"ab != \"c\"", Value(true)},
      {"0 AND y", Value(false)},
      {"1 OR y", Value(true)},
      {"1 AND y", Value()},
      {"0 OR y", Value()},
      {"\"abc\" AND 1", Value()},
      {"\"abc\" LIKE \"a%\"", Value(true)},
      {"\"abc\" LIKE \"A%\"", Value(false)},
      {"\"a_c\" LIKE \"a\\\\_c\"", Value(true)},
      {"\"abc\" LIKE \"a\\\\_c\"", Value(false)},
      {"\"a\nb\" LIKE \"a%\"", Value(true)},
      {"\"café\" LIKE \"caf_\"", Value(true)},
      {"\"café\" LIKE \"caf%\"", Value(true)},
      {"\"a.c\" LIKE \"a.c\"", Value(true)},
      {"\"abc\" LIKE \"a.c\"", Value(false)},
      {"\"ab\\\\\" LIKE \"ab\\\\\"", Value(true)},
      {"x LIKE \"%\"", Value()},
      {"n + 1", Value(5.0)},
      {"t * 2", Value(3.0)},
      {"-n", Value(-4.0)},
      {"-\"abc\"", Value()},
      {"NOT 0", Value(true)},
      {"NOT \"abc\"", Value()},
      {"1 < 2 AND 2 < 3", Value(true)},
      {"\"10\" < \"9\"", Value(true)},
      {"n = \"4\"", Value(true)},
  };
  for (const auto& c : cases) EXPECT_EQ(V(c.expr, row), c.want) << c.expr;
}

// A false left side settles the value of an AND but does not hide an error on the right: 0 AND
// nosuch(1) still fails.
TEST(Evaluator, Errors) {
  struct Case {
    std::string expr, msg;
  };
  const Case cases[] = {
      {"0 AND nosuch(1)", "the eval function nosuch() is not supported yet"},
      {"[search x | return y]", "a [subsearch] in an expression is only read in eval and where, where the planner runs it"},
  };
  for (const auto& c : cases) {
    auto v = EvalText(c.expr);
    ASSERT_FALSE(v) << c.expr;
    EXPECT_EQ(v.error().message(), c.msg);
  }
  // The trees evaluated here read neither a field nor the environment, so null pointers are
  // enough.
  evaluator ev(nullptr, nullptr);
  EXPECT_EQ(ev.eval(nullptr).error().message(), "unknown expression <nil>");
  spl::Binary bad("^", std::make_shared<spl::NumLit>("1", 1), std::make_shared<spl::NumLit>("2", 2));
  EXPECT_EQ(ev.eval(bad).error().message(), "unknown operator ^");
}

TEST(Evaluator, Args) {
  // The n arguments share one literal node, which is enough because these checks look at how many
  // there are.
  auto call = [](const std::string& f, int n) {
    std::vector<spl::ExprPtr> a(n, std::make_shared<spl::NumLit>("1", 1));
    return spl::Call(f, a);
  };
  evaluator ev(nullptr, nullptr);
  // The wording follows the bounds: equal bounds name one number, a max of -1 gives "at least",
  // and differing bounds give a range.
  EXPECT_EQ(ev.args(call("if", 2), 3, 3).error().message(), "if() takes 3 argument(s), got 2");
  EXPECT_EQ(ev.args(call("max", 0), 1, -1).error().message(),
            "max() takes at least 1 argument(s), got 0");
  EXPECT_EQ(ev.args(call("substr", 1), 2, 3).error().message(),
            "substr() takes 2 to 3 arguments, got 1");
  EXPECT_EQ(ev.args(call("substr", 3), 2, 3)->size(), 3u);
  // The literal's source text is returned, not its number, so the trailing zero of 1.50 survives.
  EXPECT_EQ(*constString("f", std::make_shared<spl::NumLit>("1.50", 1.5).get()), "1.50");
  EXPECT_EQ(*constString("f", std::make_shared<spl::StrLit>("x").get()), "x");
  EXPECT_EQ(constString("round", std::make_shared<spl::FieldRef>("x").get()).error().message(),
            "round() needs a literal string here, not an expression");
  EXPECT_EQ(num1(Value("4"), [](double x) { return x * 2; }), Value(8.0));
  // 1 / 0 is infinite here, and a result that is not finite becomes the absent value.
  EXPECT_EQ(num1(Value(0.0), [](double x) { return 1 / x; }), Value());
  EXPECT_EQ(num1(Value("x"), [](double x) { return x; }), Value());
}

TEST(Evaluator, FieldValues) {
  EXPECT_EQ(fieldValue(Value(int64_t{3})), Value(3.0));
  // 1500999999 ns is cut down to 1500 ms, not rounded up to 1501, hence 1.5. In the list below, a
  // null item turns into an empty text, so the list keeps its length.
  EXPECT_EQ(fieldValue(Value(absl::FromUnixNanos(1500999999))), Value(1.5));
  EXPECT_EQ(fieldValue(Value(Value::List{Value(int64_t{1}), Value()})),
            Value(Value::List{Value("1"), Value("")}));
  EXPECT_EQ(fieldValue(Value(Value::Map{{"a", Value(int64_t{1})}})), Value("map[a:1]"));
  // Neither side was written as a quoted literal, so both texts are read as numbers and 10 is
  // greater than 9.0; as texts the order would be the reverse.
  auto c = compareValues(Value("10"), Value("9.0"), false);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(compareValues(Value(), Value(1.0), false), std::nullopt);
  EXPECT_EQ(compareValues(Value("x"), Value(1.0), false), std::nullopt);
}

// The planner joins subsearch rows into one OR chain of up to 10,000 terms,
// nested from the left; it must evaluate on an ordinary thread's stack.
spl::ExprPtr OrChain(int n, const std::string& field) {
  spl::ExprPtr e;
  for (int i = 0; i < n; i++) {
    spl::ExprPtr cmp = std::make_shared<spl::Binary>(
        "=", std::make_shared<spl::FieldRef>(field), std::make_shared<spl::StrLit>(std::to_string(i)));
    // The chain so far becomes the left operand, so n = 3 gives ((0 OR 1) OR 2) and the first term
    // lies deepest. With n = 0 the result is a null pointer.
    e = e ? std::make_shared<spl::Binary>("OR", e, cmp) : cmp;
  }
  return e;
}

TEST(Evaluator, LongOrChainOnAThread) {
  spl::ExprPtr chain = OrChain(10000, "user");
  Table t;
  t.Columns = {"user"};
  // The users are 0, 1000, ..., 19000. The chain's terms stop at 9999, so the first ten match, and
  // the row with nobody matches no term.
  for (int i = 0; i < 20; i++) t.Rows.push_back(Row{{"user", Value(std::to_string(i * 1000))}});
  t.Rows.push_back(Row{{"user", Value("nobody")}});
  // Starting from a failure makes the check below fail if the thread never assigns a result.
  base::Result<Table> out = base::Fail("not run");
  std::thread th([&] {
    Where w(chain, Env{});
    out = w.Apply(base::Context::Background(), std::move(t));
  });
  // The thread writes out and moves from t by reference, so it must be joined before out is read.
  th.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Rows.size(), 10u);  // 0, 1000, ..., 9000
  // The first error of a chain is that of the first failing link.
  auto bad = std::make_shared<spl::Binary>(
      "OR", OrChain(5000, "user"),
      std::make_shared<spl::Call>("nosuch", std::vector<spl::ExprPtr>{}));
  evaluator ev(nullptr, nullptr);
  EXPECT_EQ(ev.eval(*bad).error().message(), "the eval function nosuch() is not supported yet");
}

// The step reads each row once, but its answer is that of running each
// assignment over every row before the next: later assignments see the
// earlier ones' fields, and of two failures the earlier assignment's is
// reported even when the later one fails on an earlier row.
TEST(EvalStep, AssignmentsActInTheirOrder) {
  Table t;
  t.Columns = {"m", "p"};
  auto row = [](Value m, const char* p) { return Row{{"m", std::move(m)}, {"p", Value(p)}}; };
  t.Rows = {row(Value(Value::List{Value("ab"), Value("c")}), "b"),
            row(Value(Value::List{Value("x")}), "b"), row(Value(Value::List{Value("one")}), "n")};
  // Row 0 takes "ab" from the list, which matches "b", so hit is 1 and the third assignment makes
  // "ab1". Row 1 takes "x", which does not match, and ends as "x0". The third assignment reuses
  // the column first, so it appears once in Columns.
  Table ok =
      testing::Apply("| eval first = mvindex(m, 0), hit = match(first, p), first = first . hit", t);
  ASSERT_EQ(ok.Rows.size(), 3u);
  EXPECT_EQ(ok.Rows[0].Get("first"), Value("ab1"));
  EXPECT_EQ(ok.Rows[1].Get("first"), Value("x0"));
  EXPECT_EQ(ok.Columns, (std::vector<std::string>{"m", "p", "first", "hit"}));

  // Row 1 breaks only match(), and row 2 breaks replace() in the earlier assignment. Going row by
  // row meets the match() failure first, yet replace() must be the one reported.
  t.Rows[1].Set("p", Value("("));
  t.Rows[2].Set("p", Value("["));
  auto step = FromCommand(
      *testing::Command("| eval first = replace(\"x\", if(p = \"[\", p, \"x\"), \"y\"), hit = match(m, p)"), Env{});
  ASSERT_TRUE(step);
  auto out = (*step)->Apply(base::Context::Background(), t);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().substr(0, 10), "replace():");
  // Without the last row replace() no longer fails, so the match() error from row 1 comes through.
  t.Rows.pop_back();
  out = (*step)->Apply(base::Context::Background(), t);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().substr(0, 8), "match():");
}

}  // namespace
}  // namespace orvanel::exec
