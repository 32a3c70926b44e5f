/*
 * Checks the VRL quoting at two levels. The plain tests compare generated text with the exact text
 * expected, while the Run tests give it to a real Vector executable and read the event back, which
 * shows that VRL itself undoes the escapes. Patterns are tested both as translated text and by
 * what they capture.
 */
#include "internal/ingest/vrl_quote.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/ingest/pattern.h"
#include "internal/ingest/testing_test.h"

namespace orvanel::ingest {
namespace {

TEST(VRLQuote, Texts) {
  EXPECT_EQ(vrlString("a\"b\\c\td\ne\rf"), "\"a\\\"b\\\\c\\td\\ne\\rf\"");
  EXPECT_EQ(vrlString("{{ raw }}"), "\"\\{\\{ raw }}\"");
  EXPECT_EQ(vrlString("\x01 é"), "\"\x01 é\"");
  EXPECT_EQ(vrlStringList({}), "[]");
  EXPECT_EQ(vrlStringList({"a", "b\""}), "[\"a\", \"b\\\"\"]");
  EXPECT_EQ(fieldPath("user"), ".fields.user");
  EXPECT_EQ(fieldPath("src-ip"), ".fields.\"src-ip\"");
  // A leading digit is enough to need quotes; digits further on in a name are not.
  EXPECT_EQ(fieldPath("1st"), ".fields.\"1st\"");
  EXPECT_EQ(vrlRegex("^a'b$"), "r'^a\\'b$'");
  EXPECT_EQ(vrlRegex("a\\'b"), "r'a\\'b'");        // an escape pair stays whole
  EXPECT_EQ(vrlRegex("a\\\\'b"), "r'a\\\\\\'b'");  // \\ then a quote
  // \Q without \E runs to the end of the pattern, so y and the last backslash are both literal,
  // and the translation writes that backslash as a pair.
  EXPECT_EQ(vrlRegex("(?P<a>x)\\Qy\\"), "r'(?P<a>x)y\\\\'");
  EXPECT_EQ(vrlRegex("a\\"), "r'a\\\\'");  // not RE2's, but the literal still ends
}

TEST(VRLQuote, PatternsVectorCannotRead) {
  struct Case {
    // An empty want marks a pattern VectorPattern has to refuse, with the pattern quoted in its
    // message.
    std::string pattern, want;
  } cases[] = {
      {"(?P<a>x)\\Qy\\", "(?P<a>x)y\\\\"},
      {"\\Qa.b\\E(?P<c>.)", "a\\.b(?P<c>.)"},
      {"\\<(?P<w>\\w+)\\>", "<(?P<w>\\w+)>"},
      {"(?P<x>\\C)", ""},
      {"(?P<x>\\101)", ""},
  };
  for (const auto& c : cases) {
    auto v = VectorPattern(c.pattern);
    if (c.want.empty()) {
      ASSERT_FALSE(v) << c.pattern;
      EXPECT_NE(v.error().message().find(base::Quote(c.pattern)), std::string::npos) << v.error().message();
    } else {
      ASSERT_TRUE(v) << c.pattern;
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(VRLQuote, BestEffortLines) {
  std::string text = BestEffortTimestampVRL("  ", ".fields.t", "Europe/Paris");
  EXPECT_TRUE(text.starts_with(
      "  t, err = parse_timestamp(.fields.t, \"%+\", timezone: \"Europe/Paris\")\n"))
      << text;
  EXPECT_TRUE(text.ends_with("  }\n  }\n"));
  // Three parse attempts and ten lines of branches make 13, each with its own line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  EXPECT_EQ(BestEffortTimestampVRL("", "ts", "").find("timezone"), std::string::npos);
}

// Values the quoting writes come back from real VRL unchanged.
TEST(VRLQuoteRun, ValuesComeBackUnchanged) {
  ORV_NEED_VECTOR();
  std::vector<std::string> values = {"plain", "quote \" here", "back\\slash", "tab\there",
                                     "line\nfeed", "cr\rhere", "{{ raw }}", "{ single }",
                                     "x}}y", "é ü"};
  std::string program;
  for (size_t i = 0; i < values.size(); ++i) {
    program += fmt::format(".v{} = {}\n", i, vrlString(values[i]));
  }
  program += ".list = " + vrlStringList(values) + "\n";
  // The two assignments must come after .fields = {}, which replaces the whole object.
  program += ".fields = {}\n" + fieldPath("src-ip") + " = 1\n" + fieldPath("1st") + " = 2\n";
  auto run = testing::RunVRL(vector_binary, program, {json::Value::NewObject()});
  ASSERT_TRUE(run.compiled) << run.stderr_text;
  ASSERT_EQ(run.events.size(), 1u);
  const auto& ev = run.events[0];
  for (size_t i = 0; i < values.size(); ++i) {
    const json::Value* v = ev.Find(fmt::format("v{}", i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(v->AsString(), values[i]) << i;
  }
  ASSERT_EQ(ev.Find("list")->items().size(), values.size());
  // Item 6 is the value shaped like a template, the one that an unescaped brace would change.
  EXPECT_EQ(ev.Find("list")->items()[6].AsString(), "{{ raw }}");
  EXPECT_TRUE(ev.Find("fields")->Find("src-ip"));
  EXPECT_TRUE(ev.Find("fields")->Find("1st"));
}

TEST(VRLQuoteRun, PatternsWithApostrophesMatch) {
  ORV_NEED_VECTOR();
  struct Case {
    std::string pattern, line, want;
  };
  // Each is RE2's, read the same by Vector: the literal ends where it should
  // and the next pattern is a pattern again.
  std::vector<Case> cases = {
      {"user '(?P<u>[^']+)'", "login of user 'bob' failed", "bob"},
      {"(?P<u>it\\'s)", "it's here", "it's"},
      {"(?P<u>\\\\')", "a\\'b", "\\'"},
      {"(?P<u>\\d+)", "n=42", "42"},
      {"(?P<u>y)\\Q\\", "xy\\z", "y"},
      {"(?P<u>\\Qa\\\\E)", "[a\\]", "a\\"},
      {"(?P<u>\\Q'\\E+)", "it''s", "''"},
      {"(?P<u>\\Q.*'\\\\E)", "x.*'\\y", ".*'\\"},
      {"(?P<u>\\Qa(b\\Ec)", "a(bc", "a(bc"},
      {"(?P<u>z\\\\)", "az\\", "z\\"},
      {"(?P<u>\\<b)", "a<b", "<b"},
      {"(?P<u>q)\\'", "q'", "q"},
  };
  for (const auto& c : cases) {
    // Guards the table itself: a pattern has to compile as RE2 before its reading by Vector means
    // anything.
    ASSERT_TRUE(CompilePattern(c.pattern)) << c.pattern << " is not RE2's";
  }
  std::string program = "r = []\n";
  for (const auto& c : cases) {
    // The cases share one program, so a literal that ran past its quote would swallow the lines
    // after it and stop the compile. A pattern that does not match gives {} and pushes null, which
    // keeps r at one item per case and the indexes aligned.
    program += fmt::format("g = parse_regex({}, {}) ?? {{}}\nr = push(r, g.u)\n",
                           vrlString(c.line), vrlRegex(c.pattern));
  }
  program += ".r = r\n";
  auto run = testing::RunVRL(vector_binary, program, {json::Value::NewObject()});
  ASSERT_TRUE(run.compiled) << program << "\n" << run.stderr_text;
  ASSERT_EQ(run.events.size(), 1u);
  const auto& got = run.events[0].Find("r")->items();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].AsString(), cases[i].want) << cases[i].pattern;
  }
}

}  // namespace
}  // namespace orvanel::ingest
