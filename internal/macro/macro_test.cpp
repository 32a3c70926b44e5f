/*
 * Checks how a macro's identity is formed and what Validate changes, accepts and refuses. The
 * refusals are compared by kind and by full sentence, so they also fix the order of the checks
 * where an input breaks two rules. Name and definition lengths are tried at the limit and one past
 * it.
 */
#include "internal/macro/macro.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanel::macro {
namespace {

TEST(Macro, Identity) {
  EXPECT_EQ((Macro{.Name = "src"}).ID(), "src");
  EXPECT_EQ((Macro{.Name = "src", .Args = {"a", "b"}}).ID(), "src(2)");
}

TEST(Macro, ValidateNormalises) {
  Macro m{.Name = " My.Macro\t", .Args = {" X ", "y"}, .Definition = "\n$x$ $y$ ", .Description = " d "};
  ASSERT_TRUE(m.Validate().has_value());
  EXPECT_EQ(m.Name, "my.macro");
  EXPECT_EQ(m.Args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.Definition, "$x$ $y$");
  EXPECT_EQ(m.Description, "d");
  // The identity follows from the normalised name and the argument count.
  EXPECT_EQ(m.ID(), "my.macro(2)");
}

TEST(Macro, ValidateRefuses) {
  // Every one of the eleven arguments is used in the definition, so only their number is wrong.
  std::vector<std::string> eleven;
  std::string uses;
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("a" + std::to_string(i));
    uses += "$a" + std::to_string(i) + "$";
  }
  // The 33-letter argument is also missing from its definition, yet the name error comes first
  // because arguments are checked before their use. In the last case the unknown macro is accepted
  // and the lone backtick is inside quotes, so it needs no partner.
  struct Case {
    Macro m;
    std::string want;  // "" when valid
  } cases[] = {
      {{.Name = "", .Definition = "x"},
       "name \"\": lower-case letters, digits, dots, dashes and underscores, up to 64"},
      {{.Name = ".src", .Definition = "x"},
       "name \".src\": lower-case letters, digits, dots, dashes and underscores, up to 64"},
      {{.Name = "a b", .Definition = "x"},
       "name \"a b\": lower-case letters, digits, dots, dashes and underscores, up to 64"},
      {{.Name = std::string(64, 'a'), .Definition = "x"}, ""},
      {{.Name = std::string(65, 'a'), .Definition = "x"},
       "name \"" + std::string(65, 'a') +
           "\": lower-case letters, digits, dots, dashes and underscores, up to 64"},
      {{.Name = "_0.a-b", .Definition = "x"}, ""},
      {{.Name = "m", .Args = eleven, .Definition = uses}, "at most 10 arguments"},
      {{.Name = "m", .Args = {"1a"}, .Definition = "$1a$"},
       "argument \"1a\": a lower-case letter or underscore, then letters, digits and underscores, "
       "up to 32"},
      {{.Name = "m", .Args = {std::string(33, 'a')}, .Definition = "x"},
       "argument \"" + std::string(33, 'a') +
           "\": a lower-case letter or underscore, then letters, digits and underscores, up to 32"},
      {{.Name = "m", .Args = {"a", " A"}, .Definition = "$a$"}, "argument \"a\" twice"},
      {{.Name = "m", .Definition = " \n "}, "a definition is required"},
      {{.Name = "m", .Definition = std::string(20000, 'x')}, ""},
      {{.Name = "m", .Definition = std::string(20001, 'x')},
       "the definition is longer than 20000 characters"},
      {{.Name = "m", .Definition = "x", .Description = std::string(2001, 'd')},
       "the description is longer than 2000 characters"},
      {{.Name = "m", .Args = {"a", "b"}, .Definition = "$a$ $b"},
       "the definition does not use the argument b (as $b$)"},
      {{.Name = "m", .Definition = "x `y"},
       "definition: a backtick with no closing backtick: a macro is written `name` or `name(a, b)`"},
      {{.Name = "m", .Definition = "x `nosuch` \"`\""}, ""},
  };
  for (auto& c : cases) {
    // Validate rewrites its macro, so it works on a copy and c.m keeps the input for the failure
    // message.
    Macro m = c.m;
    auto st = m.Validate();
    if (c.want.empty()) {
      // error() is only read when the expectation fails, which is when there is an error.
      EXPECT_TRUE(st.has_value()) << c.m.Name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_TRUE(base::Is(st.error(), kErrValidation));
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace orvanel::macro
