#include "internal/ingest/pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace orvanel::ingest {
namespace {

// Only real (?<name> openers become groups: not after a backslash, not inside a class.
TEST(CompilePattern, NamedGroupOpeners) {
  struct Case {
    const char* re;
    const char* text;
    const char* a;  // nullptr: no named group
  } cases[] = {
      {R"(\(?<a>)", "P<a>", nullptr},
      {R"(\\(?<a>x))", "\\x", "x"},
      {R"([(?<x>])", "x", nullptr},
      {R"([\]](?<a>x))", "]x", "x"},
      {R"((?<a>x))", "x", "x"},
  };
  for (const auto& c : cases) {
    auto re = CompilePattern(c.re);
    ASSERT_TRUE(re) << c.re;
    const auto& names = (*re)->NamedCapturingGroups();
    if (!c.a) {
      EXPECT_TRUE(names.empty()) << c.re;
      continue;
    }
    ASSERT_EQ(names.count("a"), 1u) << c.re;
    std::string got;
    re2::StringPiece sub[2];
    ASSERT_TRUE((*re)->Match(c.text, 0, strlen(c.text), RE2::UNANCHORED, sub, 2)) << c.re;
    EXPECT_EQ(std::string(sub[names.at("a")].data(), sub[names.at("a")].size()), c.a) << c.re;
  }
}

}  // namespace
}  // namespace orvanel::ingest
