#include "internal/base/regex.h"

#include <gtest/gtest.h>

namespace orvanel::base {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteNamedGroups(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvanel::base
