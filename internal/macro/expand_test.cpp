/*
 * Runs Expand, References and segments on macros built in memory, with no store involved. Small
 * helpers build macros and chains of them; table-driven cases then compare the whole output or the
 * whole error message, so a change of wording in the expander shows up here. The size tests count
 * on a default limit of 65536 bytes, which Expand takes from the query language when none is
 * passed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/macro/internal_expand.h"
#include "internal/macro/macro.h"

namespace orvanel::macro {
namespace {

Macro M(std::string name, std::vector<std::string> args, std::string definition) {
  return Macro{.Name = std::move(name), .Args = std::move(args), .Definition = std::move(definition)};
}

// m1 calls m2, ..., the last one is plain text.
std::vector<Macro> Chain(int n) {
  // Chain(3) gives m1 = "<`m2`>", m2 = "<`m3`>" and m3 = "end", so n macros leave n - 1 pairs of
  // brackets around end.
  std::vector<Macro> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(M("m" + std::to_string(i), {},
                    i < n ? "<`m" + std::to_string(i + 1) + "`>" : std::string("end")));
  }
  return out;
}

TEST(Expand, Table) {
  // src exists with no and with two arguments, so `src(x)` can show the hint about the others. a
  // and b form a cycle, outer builds the name it calls from its argument, and keep holds $other$
  // and $v, which are no markers of its own.
  const std::vector<Macro> macros = {
      M("src", {}, "index=main"),
      M("src", {"i", "s"}, "index=$i$ sourcetype=$s$"),
      M("a", {}, "x `b`"),
      M("b", {}, "y `a`"),
      M("self", {}, "`self`"),
      M("both", {"a", "b"}, "$a$ and $b$"),
      M("three", {"a", "b", "c"}, "[$a$|$b$|$c$]"),
      M("outer", {"k"}, "`inner_$k$`"),
      M("inner_x", {}, "found x"),
      M("keep", {"v"}, "$v$ $other$ $v"),
  };
  struct Case {
    std::string in;
    std::string want;  // expected text, or the error when err is set
    bool err = false;
  } cases[] = {
      {"error | stats count", "error | stats count"},
      {"search \"a `src` b\"", "search \"a `src` b\""},
      {"search \"a \\\" `src`\" `src`", "search \"a \\\" `src`\" index=main"},
      {"`src(main, x)` error", "index=main sourcetype=x error"},
      {"`src(main, \"a, b\")`", "index=main sourcetype=\"a, b\""},
      {"`SRC(main, x)`", "index=main sourcetype=x"},
      {"`src()` | `src`", "index=main | index=main"},
      {"` src `", "index=main"},
      {"`src(\n main,\n x\n)`", "index=main sourcetype=x"},
      {"`three(a,,b)`", "[a||b]"},
      {"`three(f(1, 2), [x, y], \"q\\\"),\")`", "[f(1, 2)|[x, y]|\"q\\\"),\"]"},
      {"`both($b$, y)`", "y and y"},
      {"`keep(1)`", "1 $other$ $v"},
      {"`outer(x)`", "found x"},
      {"`src(x)`", "unknown macro `src(1)` (there is src, src(2))", true},
      {"`nothing`", "unknown macro `nothing`", true},
      {"`a`", "macro a uses itself (a -> b -> a)", true},
      {"`self`", "macro self uses itself (self -> self)", true},
      {"x `src", "a backtick with no closing backtick: a macro is written `name` or `name(a, b)`",
       true},
      {"` a b `", "`a b` is not a macro call: write `name` or `name(a, b)`", true},
      {"``", "`` is not a macro call: write `name` or `name(a, b)`", true},
      {"`src(a) x`", "`src(a) x` is not a macro call: write `name` or `name(a, b)`", true},
      {"`.src`", "`.src` is not a macro call: write `name` or `name(a, b)`", true},
  };
  for (const auto& c : cases) {
    auto got = Expand(c.in, macros);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Expand, TenLevelsNestButNotEleven) {
  auto ten = Chain(10);
  // The tenth call opens with nine on the chain and passes; the eleventh finds ten there and is
  // refused.
  auto got = Expand("`m1`", ten);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "<<<<<<<<<end>>>>>>>>>");

  auto eleven = Chain(11);
  got = Expand("`m1`", eleven);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "macros nested more than 10 deep (m1 -> m2 -> m3 -> m4 -> m5 -> m6 -> m7 -> m8 -> m9 "
            "-> m10 -> m11)");
}

TEST(Expand, ExactlyTheLimitIsAccepted) {
  const std::string big(20000, 'x');
  const std::vector<Macro> macros = {M("big", {}, big), M("arg", {"v"}, "<$v$>")};
  // Three calls of big give 60000 bytes, so a tail of 5536 lands exactly on 65536.
  const std::string tail(65536 - 3 * 20000, 'y');
  const std::string too_long = "the query is longer than 65536 bytes once its macros are expanded";
  // In the last two cases `arg(ab)` becomes "<ab>", 4 bytes: 40000 + 25532 + 4 is 65536 and
  // passes, one more y does not.
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"`big``big``big`" + tail, true},
      {"`big``big``big`" + tail + "y", false},
      {"`big`" + tail + "`big``big`", true},
      {"`big`" + tail + "y`big``big`", false},
      // a substitution is measured before it is built
      {"`big``big`" + std::string(65536 - 40000 - 4, 'y') + "`arg(ab)`", true},
      {"`big``big`" + std::string(65536 - 40000 - 3, 'y') + "`arg(ab)`", false},
  };
  for (const auto& c : cases) {
    auto got = Expand(c.in, macros);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->size(), 65536u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), too_long);
    }
  }
  // A smaller limit handed in by the query language applies the same way.
  auto small = Expand("`arg(abc)`12345", macros, 10);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "<abc>12345");
  small = Expand("`arg(abc)`123456", macros, 10);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(),
            "the query is longer than 10 bytes once its macros are expanded");
}

// Doubling at every level is refused as soon as the output would pass the
// limit; calls that expand to nothing, repeated at every level, are refused
// by the bound on the work rather than running for ages.
TEST(Expand, RunawayMacrosAreRefusedQuickly) {
  std::vector<Macro> doubling;
  std::vector<Macro> empty = {M("e", {"a", "b"}, "$a$$b$")};
  std::string calls;
  // Each call is 6 bytes and expands to nothing, so one f9 body costs 18000 bytes of work for no
  // output.
  for (int i = 0; i < 3000; ++i) calls += "`e(,)`";
  for (int i = 1; i <= 9; ++i) {
    std::string next = "`d" + std::to_string(i + 1) + "`";
    // Nine doublings would give 512 copies of the 1000 bytes in d10; the 66th already passes
    // 65536.
    doubling.push_back(M("d" + std::to_string(i), {}, next + next));
    std::string nexte;
    for (int k = 0; k < 3000; ++k) nexte += "`f" + std::to_string(i + 1) + "`";
    // f1 to f8 each hold 3000 calls of the next, 12000 bytes. The first descent costs about 96000,
    // after which each f9 body takes 18000, so the budget of 4194304 runs out in the 228th. With e
    // the chain is exactly ten deep, so the nesting rule does not step in first.
    empty.push_back(M("f" + std::to_string(i), {}, i < 9 ? nexte : calls));
  }
  doubling.push_back(M("d10", {}, std::string(1000, 'x')));

  auto got = Expand("`d1`", doubling);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "the query is longer than 65536 bytes once its macros are expanded");
  got = Expand("`f1`", empty);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "the query's macros call each other too often: expanding them would go through more "
            "than 4194304 bytes");
}

TEST(Expand, References) {
  // B(1) and b( x ) share the identity b(1) and count once, the call in quotes is literal text,
  // and `a b` does not parse and is skipped.
  EXPECT_EQ(References("`a` | `B(1)` `a` `a b` \"`c`\" `b( x )`"),
            (std::vector<std::string>{"a", "b(1)"}));
  EXPECT_TRUE(References("`a` and `b").empty());
  EXPECT_TRUE(References("no calls").empty());
}

TEST(Expand, Segments) {
  // The escaped quote does not end the string, so `z` is still literal. The empty pair comes back
  // as a call with no text, and the backslash at the end stays literal.
  auto segs = segments("a `x` \"`y`\\\" `z`\" ``b\\");
  ASSERT_TRUE(segs.has_value());
  std::vector<Segment> want = {{"a ", false}, {"x", true}, {" \"`y`\\\" `z`\" ", false},
                               {"", true},    {"b\\", false}};
  EXPECT_EQ(*segs, want);
}

}  // namespace
}  // namespace orvanel::macro
