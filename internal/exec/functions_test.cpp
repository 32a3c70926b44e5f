/*
 * Parses eval expressions from text, runs them through the evaluator over a row, and compares the
 * displayed result with an expected text. Values, missing values, lists and errors are reduced to
 * one string, so a single table can cover them alike. A seeded random test then sets two readings
 * of substr against each other and shrinks an input on which they part. The last test covers what
 * a fixed table can't: the clock taken from the environment and the range of random numbers.
 */
#include <cmath>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "internal/exec/eval.h"
#include "internal/exec/functions.h"
#include "internal/exec/testing_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::exec {
namespace {

// The default row and environment are temporaries that live until the caller's full expression
// ends, so the pointers given to the evaluator stay valid through eval(). The parsed expression is
// held in a local for the same reason: eval() gets only a raw pointer to it.
base::Result<Value> EvalFn(const std::string& text, const Row& row = {}, const Env& env = {}) {
  auto e = testing::Expr(text);
  evaluator ev(&env, &row);
  return ev.eval(e.get());
}

// The value's kind and display text, "absent" for no value.
std::string Show(const base::Result<Value>& v) {
  // The error has to be tested first, since the lines below read the value through v.
  if (!v) return "error: " + v.error().message();
  if (v->is_null()) return "absent";
  if (v->is_list()) {
    std::string out = "[";
    // Elements go through Format and are parted by a bar, so an empty element still shows:
    // splitting "a,b,,c" at commas gives [a|b||c]. The brackets tell a list of one, [3], from the
    // plain value 3.
    for (size_t i = 0; i < v->list().size(); i++) out += (i ? "|" : "") + Format(v->list()[i]);
    return out + "]";
  }
  return Format(*v);
}

TEST(Functions, Table) {
  // The elements of x3 are texts, so x3 > 2 holds only if numeric text compares as a number. The
  // day field is one day plus 3661 seconds, which is 1 h 1 min 1 s, hence 1+01:01:01. The 1.50 in
  // j shows whether a number keeps its spelling. The names x, y, nothing and nosuch are left out
  // of the row on purpose: cases use them as missing values.
  Row row{{"x3", Value(Value::List{Value("1"), Value("3"), Value("5")})},
          {"three", Value(3.0)},
          {"day", Value(86400.0 + 3661)},
          {"j", Value(R"({"a":{"b":[1,{"c":"x"}],"z2":"<&>"},"n":1.50,"e":"","nul":null})")}};
  // The expected text is in the notation of Show: "absent" for no value, "error: " before a
  // message, and an empty string for a value that is present but empty.
  struct Case {
    std::string expr, want;
  };
  // Some results need working out. The duration of 1e300 stops at the largest signed 64-bit count
  // of seconds, 9223372036854775807: that is 106751991167300 days and 55807 seconds, or 15:30:07.
  // In replace, "$1x" names a group called 1x, which doesn't exist, so the match becomes nothing,
  // while "${1}x$$" gives the group, an x and a dollar sign. Splitting an empty text at a comma
  // leaves one empty element, but splitting it into characters leaves none.
  const Case cases[] = {
      {"if(x, 1, 2)", "2"},
      {"if(\"yes\", 1, 2)", "2"},
      {"if(5, 1, 2)", "1"},
      {"case(0, \"a\", 1, \"b\")", "b"},
      {"case(0, \"a\")", "absent"},
      {"case(1, \"a\", 0)", "error: case() needs condition, value pairs"},
      {"coalesce(x, \"\", \"z\")", ""},
      {"isnum(\"1e3\")", "true"},
      {"isnum(\" 7 \")", "true"},
      {"isint(\"1e3\")", "false"},
      {"isint(\" +7 \")", "true"},
      {"isstr(\"7\")", "false"},
      {"isstr(true())", "true"},
      {"isnull(\"\")", "false"},
      {"isnotnull(x)", "false"},
      {"sqrt(-1)", "absent"},
      {"ln(0)", "absent"},
      {"log(10, 1)", "absent"},
      {"pow(10, 400)", "absent"},
      {"exp(1)", "2.718281828459045"},
      {"log(100)", "2"},
      {"log(8, 2)", "3"},
      {"round(2.5)", "3"},
      {"round(-2.5)", "-3"},
      {"round(1234.5678, 2)", "1234.57"},
      {"round(1234.5678, -2)", "1200"},
      {"round(1, 16)", "error: round(): the number of places is a whole number from -15 to 15"},
      {"round(1, 1.5)", "error: round(): the number of places is a whole number from -15 to 15"},
      {"max(3, \"10\", 2)", "10"},
      {"max(3, \"ten\")", "absent"},
      {"min(-1, 0)", "-1"},
      {"len(\"héllo\")", "5"},
      {"len(\"a\xff\")", "2"},
      {"substr(\"hello\", 2, 3)", "ell"},
      {"substr(\"hello\", -3)", "llo"},
      {"substr(\"hello\", 0, 2)", ""},
      {"substr(\"hello\", -10, 2)", "he"},
      {"substr(\"hello\", 9)", ""},
      {"substr(\"hello\", 2, -1)", "ello"},
      {"substr(\"héllo\", 2, 2)", "él"},
      {"substr(\"hello\", 1e300)", ""},
      {"substr(\"hello\", 1, 1e300)", "hello"},
      {"trim(\"xxaxx\", \"x\")", "a"},
      {"trim(\" a\t\")", "a\t"},
      {"ltrim(\"  a  \")", "a  "},
      {"rtrim(\"  a  \")", "  a"},
      {"split(\"a,b,,c\", \",\")", "[a|b||c]"},
      {"split(\"abc\", \"\")", "[a|b|c]"},
      {"mvcount(split(\"\", \",\"))", "1"},
      {"mvcount(split(\"\", \"\"))", "0"},
      // a missing value splits to none, and has no element.
      {"mvcount(split(nosuch, \",\"))", "absent"},
      {"mvindex(nosuch, 0)", "absent"},
      {"mvindex(split(nosuch, \",\"), 0)", "absent"},
      // one value is a list of one.
      {"mvindex(\"a\", 0)", "a"},
      {"mvindex(\"a\", -1)", "a"},
      {"mvindex(\"a\", 1)", "absent"},
      {"mvindex(7, 0)", "7"},
      {"mvindex(split(\"a,b,c\", \",\"), -1)", "c"},
      {"mvindex(split(\"a,b\", \",\"), 2)", "absent"},
      {"mvindex(split(\"a,b\", \",\"), -3)", "absent"},
      {"mvjoin(split(\"a,b\", \",\"), \"-\")", "a-b"},
      {"mvjoin(\"a\", \"-\")", "a"},
      {"mvfilter(x3 > 2)", "[3|5]"},
      {"mvfilter(three > 2)", "[3]"},
      {"mvfilter(nothing > 2)", "[]"},
      {"mvfilter(x3 > three)", "error: mvfilter() needs an expression over exactly one field, found 2"},
      {"mvfilter(mvcount(mvfilter(x3 > 1)) > 0)", "error: mvfilter() cannot be nested over the same field"},
      {"nullif(\"1\", \"1.0\")", "1"},
      {"nullif(1, \"1.0\")", "absent"},
      {"nullif(x, 1)", "absent"},
      {"tostring(255, \"HEX\")", "0xFF"},
      {"tostring(255.9, \"hex\")", "0xFF"},
      {"tostring(1e20, \"hex\")", "0x56BC75E2D63100000"},
      {"tostring(1234567.891, \"commas\")", "1,234,567.89"},
      {"tostring(1234.5, \"commas\")", "1,234.5"},
      {"tostring(999, \"commas\")", "999"},
      {"tostring(-1234, \"commas\")", "-1,234"},
      {"tostring(day, \"duration\")", "1+01:01:01"},
      {"tostring(3661, \"duration\")", "01:01:01"},
      {"tostring(0, \"duration\")", "00:00:00"},
      {"tostring(1e300, \"duration\")", "106751991167300+15:30:07"},
      {"tostring(x, \"octal\")", "error: tostring() format \"octal\" is not one of hex, commas, duration"},
      {"tostring(x)", "absent"},
      {"tostring(1.5)", "1.5"},
      {"tonumber(\"ff\", 16)", "255"},
      {"tonumber(\"-101\", 2)", "-5"},
      {"tonumber(\"12\", 2)", "absent"},
      {"tonumber(\" 1e2 \", 10)", "100"},
      {"tonumber(\"0x1f\", 16)", "absent"},
      {"tonumber(\"1\", 1)", "error: tonumber() needs a base from 2 to 36, got \"1\""},
      {"tonumber(\"1\", x)", "error: tonumber() needs a literal string here, not an expression"},
      {"tonumber(\"abc\")", "absent"},
      {"urldecode(\"a+b%20c\")", "a b c"},
      {"urldecode(\"100%\")", "100%"},
      {"urldecode(\"%zz1\")", "%zz1"},
      {"sha1(x)", "absent"},
      {"md5(1)", "c4ca4238a0b923820dcc509a6f75849b"},
      {"sha256(\"\")", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"match(\"abc\", \"B\")", "false"},
      {"match(\"abc\", \"(?i)B\")", "true"},
      {"match(\"abc\", \"(\")", "error: match(): missing ): ("},
      {"like(\"abc\", \"a%\")", "true"},
      {"replace(\"2024-01-05\", \"(\\\\d+)-(\\\\d+)-(\\\\d+)\", \"\\\\3/\\\\2/\\\\1\")", "05/01/2024"},
      {"replace(\"ab\", \"(a)\", \"$1x\")", "b"},
      {"replace(\"ab\", \"(a)\", \"${1}x$$\")", "ax$b"},
      {"replace(\"ab\", \"(?P<n>a)\", \"<$n>\")", "<a>b"},
      {"replace(\"abc\", \"\", \"-\")", "-a-b-c-"},
      {"replace(\"aaa\", \"a*\", \"-\")", "-"},
      {"replace(\"a\", \"(\", \"\")", "error: replace(): missing ): ("},
      {"cidrmatch(\"10.0.0.0/8\", \"10.1.2.3\")", "true"},
      {"cidrmatch(\"10.0.0.0/8\", \"::ffff:10.1.2.3\")", "true"},
      {"cidrmatch(\"10.1.2.3\", \" 10.1.2.3 \")", "true"},
      {"cidrmatch(\"10.0.0.0/8\", \"host\")", "false"},
      {"cidrmatch(\"::/0\", \"10.1.2.3\")", "false"},
      {"cidrmatch(\"2001:db8::/32\", \"2001:db8::1\")", "true"},
      {"cidrmatch(\"10.255.0.0/8\", \"10.1.2.3\")", "true"},
      {"json_extract(j, \"$.a.b[1].c\")", "x"},
      {"json_extract(j, \"a.b[0]\")", "1"},
      {"json_extract(j, \"a\")", "{\"b\":[1,{\"c\":\"x\"}],\"z2\":\"\\u003c\\u0026\\u003e\"}"},
      {"json_extract(j, \"a.b[5]\")", "absent"},
      {"json_extract(j, \"a.z\")", "absent"},
      {"json_extract(j, \"n\")", "1.50"},
      {"json_extract(j, \"e\")", "absent"},
      {"json_extract(j, \"nul\")", "absent"},
      {"spath(\"[1,2] junk\", \"[1]\")", "2"},
      {"spath(\"junk\", \"a\")", "absent"},
      {"spath(\"12abc\", \"\")", "12"},
      {"spath(\"12:\", \"\")", "12"},
      {"spath(\"truex\", \"$\")", "true"},
      {"spath(\"1.x\", \"\")", "absent"},
      {"spath(j, x)", "error: spath() needs a literal string here, not an expression"},
      {"strftime(0, \"%Y-%m-%d\")", "1970-01-01"},
      {"strftime(x, y)", "error: strftime() needs a literal string here, not an expression"},
      {"strftime(1e300, \"%Y\")", "absent"},
      {"strptime(\"2024-01-05\", \"%Y-%m-%d\")", "1704412800"},
      {"strptime(\"2024-01-05 \", \"%Y-%m-%d\")", "absent"},
      {"relative_time(0, \"+1d\")", "86400"},
      {"relative_time(0, \"-1d@d\")", "-86400"},
      // Moved past the milliseconds a time holds: none, as one given past them.
      {"relative_time(0, \"+300000000y\")", "absent"},
      {"relative_time(0, \"-9000000000000000000s\")", "absent"},
      {"relative_time(9000000000000000, \"+7000000y\")", "absent"},
      {"relative_time(9000000000000000, \"+6000000y\")", "9189341712000000"},
      {"relative_time(0, \"soon\")", "error: relative_time(): \"soon\" is not a relative time modifier"},
      {"unknownfunc(nosuch(1))", "error: the eval function unknownfunc() is not supported yet"},
      {"if(1)", "error: if() takes 3 argument(s), got 1"},
      {"null()", "absent"},
      {"exact(2)", "2"},
      {"abs(-2)", "2"},
      {"ceiling(1.2)", "2"},
      {"floor(\"1.8\")", "1"},
  };
  // The cases share one row, and a mismatch doesn't stop the loop, so one run reports each failing
  // expression by its text.
  for (const auto& c : cases) EXPECT_EQ(Show(EvalFn(c.expr, row)), c.want) << c.expr;
}

// Where substr over ASCII text (read byte by byte) parts from substr over
// the same characters beside one that is not ASCII (read through the table
// of character starts): the cut is one taken from the start, or from the end
// with the other character in front; empty when they agree.
std::string SubstrApart(const std::string& s, int64_t start, std::optional<int64_t> len) {
  // The size in bytes is also the number of characters here, because s is plain ASCII.
  const auto n = static_cast<int64_t>(s.size());
  const bool from_end = start < 0;
  // Starts outside the text are skipped, as the added character would rightly change the answer.
  // With "abc" and start 4, the plain text has nothing there but "abcé" has the é; with start -4,
  // "éabc" begins at the é.
  if (start == 0 || (from_end ? -start > n : start > n)) return "";
  // A forward cut must end inside s, or it would take in the é: for "abc", start 2 and length 3
  // need 1 + 3 = 4 characters. A cut counted from the end needs no such limit, since its é stands
  // in front and the two texts end alike.
  if (!from_end && len && (*len < 0 || start - 1 + *len > n)) return "";
  const std::string args = std::to_string(start) + (len ? ", " + std::to_string(*len) : "");
  // The é goes at the side that start doesn't count from, so the same start names the same
  // character in both texts.
  const std::string other = from_end ? "é" + s : s + "é";
  auto plain = EvalFn("substr(s, " + args + ")", Row{{"s", Value(s)}});
  auto wide = EvalFn("substr(s, " + args + ")", Row{{"s", Value(other)}});
  std::string want = Show(wide);
  // A forward cut without a length runs to the end and so takes the é with it. Its size in bytes
  // is removed, which is more than one in UTF-8.
  if (!from_end && !len) want = want.substr(0, want.size() - std::string("é").size());
  if (Show(plain) == want) return "";
  return "substr(\"" + s + "\", " + args + ") = \"" + Show(plain) + "\", beside é \"" + Show(wide) + "\"";
}

// Compares the two readings on random input, where the table above holds only chosen cases. Inputs
// that SubstrApart can't compare count as agreeing, so they use up a run without testing anything.
TEST(Functions, SubstrOfASCIIAgreesWithTheCharacterTable) {
  auto gen = testutil::GenFromEnv(1, 300);
  int runs = 0;
  for (; gen.More(runs); ++runs) {
    // The generator is made anew from the seed and the run number, so a failing run can be
    // repeated without the runs before it.
    std::mt19937_64 rng(gen.seed * 1000003 + static_cast<uint64_t>(runs));
    // The text has 0 to 11 characters, drawn from the 95 printable ASCII ones, space to tilde.
    std::string s(rng() % 12, 'a');
    for (char& c : s) c = static_cast<char>(' ' + rng() % 95);
    // The remainder is cast to signed before 15 is taken off; in unsigned arithmetic a negative
    // start would wrap. The range is -15 to 15, which reaches past both ends of the longest text.
    const int64_t start = static_cast<int64_t>(rng() % 31) - 15;
    std::optional<int64_t> len;
    // About half of the runs pass a length, from -2 to 15; the others leave it out, which takes
    // the branch that cuts to the end.
    if (rng() % 2) len = static_cast<int64_t>(rng() % 18) - 2;
    if (SubstrApart(s, start, len).empty()) continue;
    // Shortest: drop characters while the two still part.
    for (size_t i = s.size(); i-- > 0;) {
      // Going from the back, an erase at i leaves the lower positions where they were, so one pass
      // visits them properly. A shorter text is taken over only if it still parts, so s remains a
      // failing input, with start and length unchanged.
      std::string fewer = s;
      fewer.erase(i, 1);
      if (!SubstrApart(fewer, start, len).empty()) s = std::move(fewer);
    }
    // FAIL leaves the test at the first disagreement, and the message carries the seed and the run
    // needed to repeat it.
    FAIL() << "seed " << gen.seed << " run " << runs << ": " << SubstrApart(s, start, len);
  }
}

TEST(Functions, ClockAndRandom) {
  Env env;
  // The 900 milliseconds show that now() drops the fraction: rounding would give 1700000001.
  env.Now = absl::FromUnixMillis(1700000000900);
  EXPECT_EQ(Show(EvalFn("now()", {}, env)), "1700000000");
  // Random values can't be compared with a fixed text, so several draws are checked for what must
  // hold: a whole number no greater than 4294967295, the largest unsigned 32-bit value.
  for (int i = 0; i < 20; i++) {
    auto r = EvalFn("random()");
    ASSERT_TRUE(r && r->is_float());
    EXPECT_EQ(r->number(), std::floor(r->number()));
    EXPECT_LE(r->number(), 4294967295.0);
  }
  // Scaling by 10^2 would give 1e310, beyond the largest double of about 1.8e308, so the input has
  // to come back as it was.
  EXPECT_EQ(roundTo(2, 1e308), 1e308);
}

}  // namespace
}  // namespace orvanel::exec
