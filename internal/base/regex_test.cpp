/*
 * Checks that named groups are rewritten only where RE2 would see an opener, and that the part
 * reader beneath splits a pattern accordingly. One test runs a table of patterns with their
 * expected rewriting; the other walks a single dense pattern and compares kinds and texts in
 * order.
 */
#include "internal/base/regex.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvanel::base {
namespace {

// An escaped backslash leaves the parenthesis after it an opener, while an escaped parenthesis is
// none. A lookbehind and a name starting with a digit stay as written.
TEST(RewriteNamedGroups, OnlyOpenersOutsideEscapesAndClasses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(\(?<a>)", R"(\(?<a>)"},
      {R"(\\(?<a>x))", R"(\\(?P<a>x))"},
      {R"([(?<x>])", R"([(?<x>])"},
      {R"([\]](?<a>x))", R"([\]](?P<a>x))"},
      {R"([]](?<a>x))", R"([]](?P<a>x))"},
      {R"([^]x](?<a>x))", R"([^]x](?P<a>x))"},
      {R"([[:alpha:]](?<a>x))", R"([[:alpha:]](?P<a>x))"},
      {R"((?<a>x))", R"((?P<a>x))"},
      {R"((?P<a>x)(?<b>y))", R"((?P<a>x)(?P<b>y))"},
      {R"((?<=x)(?<1a>y))", R"((?<=x)(?<1a>y))"},
      {R"(x\)", R"(x\)"},
      // A quoted span is literal text, openers and all, up to its \E.
      {R"(\Q(?<a>\E(?<b>x))", R"(\Q(?<a>\E(?P<b>x))"},
      {R"(\Q[(?<a>\E(?<b>x))", R"(\Q[(?<a>\E(?P<b>x))"},
      {R"(\Q(?<a>x)", R"(\Q(?<a>x)"},
      {R"([\Q](?<a>x))", R"([\Q](?P<a>x))"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteNamedGroups(c.in), c.want) << c.in;
}

TEST(PatternPartAt, Parts) {
  std::vector<std::pair<PatternPart, std::string>> got;
  // The class starts with a literal "]" after "^" and holds an escaped one and [:a:], none of
  // which closes it. The final backslash has nothing after it and forms a part of one byte.
  ForEachPatternPart(R"(a\(\Qx(\E[^]\][:a:]](\)", [&](PatternPart k, std::string_view t) {
    got.emplace_back(k, std::string(t));
  });
  const std::vector<std::pair<PatternPart, std::string>> want = {
      {PatternPart::kByte, "a"},      {PatternPart::kEscape, R"(\()"},
      {PatternPart::kQuoted, R"(\Qx(\E)"}, {PatternPart::kClass, R"([^]\][:a:]])"},
      {PatternPart::kByte, "("},      {PatternPart::kEscape, "\\"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvanel::base
