/*
 * Checks the tokens, parts and sentences that Explain returns for fixed patterns, from a two-field
 * log pattern down to text the parser refuses. Two properties run through the tests: the tokens
 * joined in order give the pattern back, and unreadable input comes back as one literal part
 * instead of an error. M and Joined turn results into strings, so that a mismatch prints as
 * readable text. The tests share no state and can run in any order.
 */
#include "internal/extract/explain.h"

#include <gtest/gtest.h>

namespace orvanel::extract {
namespace {

// On a failed marshal the error's message is returned in place of the JSON, so the comparison
// fails with the reason in its output instead of dereferencing an empty result.
template <class T>
std::string M(const T& v) {
  auto s = json::Marshal(v);
  return s ? *s : s.error().message();
}

// Equal to the pattern only if no byte was dropped, doubled or reordered between tokens.
std::string Joined(const Explanation& e) {
  std::string out;
  for (const auto& t : e.Tokens) out += t.Text;
  return out;
}

// Compares whole vectors, so an extra or missing entry fails as well as a wrong one. The closing
// parenthesis carries its group's field, while the space between the two groups has none.
TEST(Explain, TheWorkedExample) {
  const std::string re = R"(^(?P<ip>\d+\.\d+) (?P<user>\S+))";
  Explanation e = Explain(re);
  std::vector<Part> want = {
      {"^", "the start of the event", "anchor", ""},
      {R"((?P<ip>\d+\.\d+))", R"(the value of ip: one or more digits, then the text ".", then one or more digits)",
       "group", "ip"},
      {" ", "a space", "literal", ""},
      {R"((?P<user>\S+))", "the value of user: one or more characters that are not spaces", "group", "user"},
  };
  EXPECT_EQ(e.Parts, want);
  std::vector<Token> tokens = {
      {"^", "anchor", ""},     {"(?P<ip>", "group", "ip"}, {"\\d", "escape", "ip"},     {"+", "quant", "ip"},
      {"\\.", "literal", "ip"}, {"\\d", "escape", "ip"},   {"+", "quant", "ip"},       {")", "group", "ip"},
      {" ", "literal", ""},     {"(?P<user>", "group", "user"}, {"\\S", "escape", "user"}, {"+", "quant", "user"},
      {")", "group", "user"},
  };
  EXPECT_EQ(e.Tokens, tokens);
  // Empty vectors are written as null, not [], because of kNullIfEmpty; a reader of the JSON has
  // to accept both null and a list.
  EXPECT_EQ(M(Explain("")), R"({"regex":"","tokens":null,"parts":null})");
}

// One-part patterns and their words.
TEST(Explain, Words) {
  // The kind is that of the repeated thing, not of the repeat: \d+ is an escape and [A-Z]+ a
  // class. A brace without a count stays text, so a{x} is a single literal.
  struct Case {
    std::string re, kind, words;
  } cases[] = {
      {R"(\d+)", "escape", "one or more digits"},
      {R"(\d{2,4}?)", "escape", "2 to 4 digits, as few as possible"},
      {R"(\d{3})", "escape", "exactly 3 digits"},
      {R"(\d{3,})", "escape", "at least 3 digits"},
      {"x?", "literal", R"(optionally "x")"},
      {"a{x}", "literal", R"(the text "a{x}")"},
      {"(?i)", "flag", "letters match in any case from here"},
      {"(?ism)", "flag",
       "letters match in any case from here; a dot also matches a line break from here; ^ and $ match at each line "
       "from here"},
      {"(?U)", "flag", "a setting: (?U)"},
      {"(?i-s)", "flag", "letters match in any case from here on, a dot matching a line break off"},
      {"(?-s)", "flag", "from here on, a dot matching a line break off"},
      {"(?i:GET)", "group", R"(the text "GET", in any case)"},
      {"(?:)", "group", "nothing"},
      {"[^,]+", "class", R"(one or more characters other than ",")"},
      {"[a-z0-9_]", "class", R"(one of a to z, 0 to 9 or "_")"},
      {"[0-9a-f]", "class", "a hex digit"},
      {"[A-Z]+", "class", "one or more upper-case letters"},
      {R"([\d\s.])", "class", R"(one of digits, spaces or ".")"},
      {R"([\pN])", "class", "one of the character class N"},
      {"[ ]*", "class", "any number of characters among spaces"},
      {"GET|POST|", "alt", R"(either the text "GET", or the text "POST", or nothing)"},
      {"  ", "literal", "2 spaces"},
      {"\\t", "literal", "a tab"},
      {"\\n", "literal", "a line break"},
      {R"(\f)", "escape", "a form feed"},
      {R"(\v+)", "escape", "one or more vertical tabs"},
      {R"(\Q)", "escape", "the start of quoted text"},
      {R"(\pL+)", "escape", "one or more characters of the class pL"},
      {R"(\p{Greek})", "escape", "a character of the class p{Greek}"},
      {R"(\x41\x{263a})", "literal", "the text \"A\u263a\""},
      {"\\b", "anchor", "a word boundary"},
      {"$", "anchor", "the end of the event"},
      {"(ab)+", "group", R"((the text "ab"), one or more times)"},
      {"(?:a|b){2}", "group", R"((either the text "a", or the text "b"), 2 times)"},
      {"a**", "seq", ""},  // a repeat, then a literal "*": two parts, checked below
      {"\x01\x7f\xff\u00a0", "literal", R"(the text "\x01\x7f\xff\u00a0")"},
      {"\\\\\"", "literal", R"(the text "\\\"")"},
  };
  for (const auto& c : cases) {
    Explanation e = Explain(c.re);
    EXPECT_EQ(Joined(e), c.re);
    // The kind seq marks the one row with two parts; its words are left empty and the expected
    // sentences stand here. In a** the first star repeats the a and the second is read as text.
    if (c.kind == "seq") {
      ASSERT_EQ(e.Parts.size(), 2u) << c.re;
      EXPECT_EQ(e.Parts[0].Words, R"(any number of "a" characters)");
      EXPECT_EQ(e.Parts[1].Words, R"(the text "*")");
      continue;
    }
    // An ASSERT, because Parts[0] is read next; a wrong count ends the whole test, and the rows
    // after it do not run.
    ASSERT_EQ(e.Parts.size(), 1u) << c.re;
    EXPECT_EQ(e.Parts[0].Kind, c.kind) << c.re;
    EXPECT_EQ(e.Parts[0].Words, c.words) << c.re;
  }
}

// A flag group is a part of its own, which is why the last dot is Parts[2] in the first pattern
// and Parts[1] in the last. The setting reaches what comes after it, not the dot before.
TEST(Explain, DotAllFromWhereItIsSet) {
  Explanation e = Explain(".(?s).");
  ASSERT_EQ(e.Parts.size(), 3u);
  EXPECT_EQ(e.Parts[0].Words, "any character but a line break");
  EXPECT_EQ(e.Parts[1].Words, "a dot also matches a line break from here");
  EXPECT_EQ(e.Parts[2].Words, "any character");
  EXPECT_EQ(Explain("(?s:.)").Parts[0].Words, "any character");
  EXPECT_EQ(Explain("(?-s).").Parts[1].Words, "any character but a line break");
}

// The group dom sits inside user, so its tokens report dom although both groups enclose them.
TEST(Explain, FieldsFollowTheInnermostNamedGroup) {
  Explanation e = Explain(R"(user=(?<user>[a-z]+(?<dom>@\w+)?) x)");
  EXPECT_EQ(Joined(e), R"(user=(?<user>[a-z]+(?<dom>@\w+)?) x)");
  for (const auto& t : e.Tokens) {
    if (t.Text == "@" || t.Text == "\\w" || t.Text == "(?<dom>") {
      EXPECT_EQ(t.Field, "dom") << t.Text;
    }
    if (t.Text == "[a-z]" || t.Text == "(?<user>") {
      EXPECT_EQ(t.Field, "user") << t.Text;
    }
    if (t.Text == "user=" || t.Text == " x") {
      EXPECT_EQ(t.Field, "") << t.Text;
    }
  }
  ASSERT_EQ(e.Parts.size(), 3u);
  EXPECT_EQ(e.Parts[1].Field, "user");
  // A repeat around a named group still reports the group's field and kind, so the + does not hide
  // the name.
  EXPECT_EQ(Explain("(?<n>a)+").Parts[0].Field, "n");
  EXPECT_EQ(Explain("(?<n>a)+").Parts[0].Kind, "group");
}

TEST(Explain, WhatItCannotReadIsOnePart) {
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "(";
  deep += "a";
  for (int i = 0; i < 1001; ++i) deep += ")";
  // Dropping one character at both ends leaves 1000 nested groups, the deepest nesting shown to be
  // read; 1001 is refused. The two patterns pin the limit from both sides.
  std::string ok_deep = deep.substr(1, deep.size() - 2);
  for (const std::string& re : std::vector<std::string>{"[abc", "(abc", "a)", "abc\\", R"(\x{41)", R"(\x4)", R"(\p)", R"(\p{L)", "(?P<n",
                               "(?i", deep}) {
    // The refusal keeps the full text in its single token, so the spelling-back property holds
    // here too.
    Explanation e = Explain(re);
    ASSERT_EQ(e.Parts.size(), 1u) << re;
    EXPECT_EQ(e.Parts[0].Words, "a regular expression this page cannot break into parts") << re;
    EXPECT_EQ(e.Parts[0].Kind, "literal");
    ASSERT_EQ(e.Tokens.size(), 1u);
    EXPECT_EQ(e.Tokens[0].Text, re);
  }
  Explanation e = Explain(ok_deep);
  EXPECT_EQ(Joined(e), ok_deep);
  EXPECT_EQ(e.Parts[0].Kind, "group");
}

}  // namespace
}  // namespace orvanel::extract
