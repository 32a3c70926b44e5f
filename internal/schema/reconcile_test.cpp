/*
 * Checks, without a server, the sentences Describe makes from mutation commands and the text
 * helpers that it and Plan rely on. Each sentence is compared whole, so a change in one rule's
 * wording shows up in the cases that use it.
 */
#include "internal/schema/reconcile.h"

#include <gtest/gtest.h>

namespace orvanel::schema {
namespace {

TEST(Describe, Sentences) {
  struct Case {
    std::vector<std::string> commands;
    std::string want;
  };
  // The cases cover blank input, a parenthesised list, commands in lower case, commands that share
  // a phrase, repeated names and commands no rule knows, which are quoted whole with their inner
  // quotes escaped.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"", "  "}, ""},
           {{"(MATERIALIZE INDEX raw_tokens), (MATERIALIZE INDEX raw_ngrams)"},
            "2 skip indexes (raw_tokens, raw_ngrams) being built over the existing events"},
           {{"MATERIALIZE INDEX raw_tokens"},
            "the skip index raw_tokens being built over the existing events"},
           {{"MATERIALIZE TTL", "DELETE WHERE _time < now()", "UPDATE _row_exists = 0 WHERE host = 'a'"},
            "the retention TTL being re-applied and events being deleted"},
           {{"MODIFY COLUMN `_raw` String CODEC(ZSTD(3))", "UPDATE fields = '{}' WHERE 1",
             "ADD COLUMN x String"},
            "the column _raw being changed, events being updated and \"ADD COLUMN x String\""},
           {{"MATERIALIZE INDEX raw_tokens", "materialize index raw_tokens"},
            "2 skip indexes (raw_tokens, raw_tokens) being built over the existing events"},
           {{"drop index"}, "a skip index being dropped"},
           {{"APPLY DELETED MASK", "clear column `c` in partition 1", "RENAME COLUMN a TO b"},
            "events being deleted, the column c being dropped and the column a being renamed"},
           {{"ALTER \"x\"", "ALTER y"}, "\"ALTER \\\"x\\\"\" and \"ALTER y\""},
       }) {
    EXPECT_EQ(Describe(c.commands), c.want);
  }
}

TEST(Describe, Helpers) {
  // "()" has nothing left once its parentheses are removed, so it gives no command.
  EXPECT_EQ(detail::SplitCommands({" (A b), (C (d)) ", "E", "()"}),
            (std::vector<std::string>{"A b", "C (d)", "E"}));
  EXPECT_EQ(detail::FirstWords(" a\tb  c ", 2), "a b");
  EXPECT_EQ(detail::NameOf("``x`` y"), "x");
  EXPECT_EQ(detail::NameOf("  "), "");
  EXPECT_TRUE(detail::Same("lower(`_raw`)", "lower(_raw)"));
  EXPECT_TRUE(detail::Same("tokenbf_v1(32768,3,0)", "tokenbf_v1(32768, 3, 0)"));
  // Case is significant, unlike in the command heads that Describe matches.
  EXPECT_FALSE(detail::Same("LOWER(_raw)", "lower(_raw)"));
  EXPECT_EQ(detail::Quote("a'b\\c"), "'a\\'b\\\\c'");
  EXPECT_EQ(detail::ToInt(ch::Value(int64_t{5})), 5);
  EXPECT_EQ(detail::ToInt(ch::Value(-2.9)), -2);
  EXPECT_EQ(detail::ToInt(ch::Value("17")), 17);
  EXPECT_EQ(detail::ToInt(ch::Value("1x")), 0);
  // A boolean is not read as a number, so true gives 0, not 1.
  EXPECT_EQ(detail::ToInt(ch::Value(true)), 0);
}

}  // namespace
}  // namespace orvanel::schema
