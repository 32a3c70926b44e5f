/*
 * Checks the regex generator from the whole request down to its parts. Most tests either call
 * Generate and compare order, regexes, score, note or refusal sentence, or fill a generator by
 * hand and call one step of it, such as a context, a value class or the score. Tests of the second
 * sort call order() before they index ordered, the field list from left to right; steps that take
 * a field as argument run without it. Offsets are bytes, from the start of a value to just past
 * its end. The tokenizer and the class helpers are tested as free functions on small tables.
 */
#include "internal/extract/generate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/extract/classes.h"

namespace orvanel::extract {
namespace {

// A failed Marshal gives its error text, so a comparison still has something readable to show.
template <class T>
std::string M(const T& v) {
  auto s = json::Marshal(v);
  return s ? *s : s.error().message();
}

// Events 0 to 2 share one layout and event 3 has neither user nor src, which makes it the natural
// negative.
const std::vector<std::string> kEvents = {
    "2024-05-01T10:00:00Z level=info user=ivo action=login src=10.0.0.5",
    "2024-05-01T10:00:07Z level=warn user=lena action=logout src=192.168.1.20",
    "2024-05-01T10:01:00Z level=info user=mira action=login src=172.16.0.9",
    "2024-05-01T10:02:00Z level=error job done",
};

// Takes the first occurrence, so the value must be in the event and must not appear earlier as
// part of something else. At(0, "ivo") gives {0, 37, 40}: 20 bytes of timestamp, a space,
// level=info, a space and user= come before it.
Example At(int64_t event, std::string_view value, const std::vector<std::string>& events = kEvents) {
  const int64_t start = static_cast<int64_t>(events[event].find(value));
  return Example{event, start, start + static_cast<int64_t>(value.size())};
}

// src is listed before user on purpose, so that a result in the order user, src proves the
// sorting. Event 2 gets no example and is left for the score to judge.
std::vector<FieldExamples> WorkedFields() {
  return {{.Name = "src", .Examples = {At(0, "10.0.0.5"), At(1, "192.168.1.20")}},
          {.Name = "user", .Examples = {At(0, "ivo"), At(1, "lena")}}};
}

// Runs twice; both answers must be equal byte for byte.
base::Result<GenerateResult> Twice(const std::vector<std::string>& samples, const std::vector<FieldExamples>& fields,
                                   const std::vector<int64_t>& negatives) {
  auto a = Generate(samples, fields, negatives), b = Generate(samples, fields, negatives);
  EXPECT_EQ(a.has_value(), b.has_value());
  // Two refusals are compared only as refusals; their sentences are not.
  if (a && b) {
    EXPECT_EQ(M(*a), M(*b));
  }
  return a;
}

TEST(Generate, TheWorkedExample) {
  generator g{.samples = kEvents, .fields = WorkedFields(), .negatives = {3}};
  // Fills ordered from fields; the candidates are built from left to right over it.
  g.order();
  // Five contexts, four value classes and a tail or none make forty combinations at most; these
  // samples leave 33.
  EXPECT_EQ(g.candidates().size(), 33u);
  auto r = Twice(kEvents, WorkedFields(), {3});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Order, (std::vector<std::string>{"user", "src"}));
  ASSERT_EQ(r->Alternatives.size(), 8u);
  const auto& best = r->Alternatives[0];
  EXPECT_EQ(best.Regex, R"(\buser=(?<user>[\w\-.]+).*?\bsrc=(?<src>\d{1,3}(?:\.\d{1,3}){3}))");
  EXPECT_EQ(best.How, "Anchored on the word before each value, values by their type.");
  EXPECT_TRUE(best.Best);
  // Two fields in two events make 4 examples. Events 0, 1 and 2 match, and event 2, which has no
  // example, is the plausible one. Event 3 is the negative and stays unmatched, so all 4 samples
  // count as correct.
  EXPECT_EQ(best.Score, (Score{.Examples = 4, .ExamplesTotal = 4, .Violations = 0, .Matched = 3, .Plausible = 1,
                               .Odd = 0, .Correct = 4, .Samples = 4}));
  // src ends both of its events, so the same pattern closed with $ does equally well here and
  // comes second. The third keeps the anchors and only widens src from the address type to a
  // character class.
  EXPECT_EQ(r->Alternatives[1].Regex, best.Regex + "$");
  EXPECT_EQ(r->Alternatives[2].Regex, R"(\buser=(?<user>[\w\-.]+).*?\bsrc=(?<src>[\w.]+))");
  EXPECT_FALSE(r->Alternatives[1].Best);
  EXPECT_TRUE(r->Note.empty());
  // An empty note must leave no key in the JSON at all.
  EXPECT_EQ(M(*r).find("\"note\""), std::string::npos);

  // All 33, ranked: the punctuation patterns with classes 2 and 3 come last.
  std::vector<Alternative> all;
  // The candidates are scored here directly, because Generate returns only the first eight.
  for (const auto& c : g.candidates()) {
    auto re = Compile(c.re);
    ASSERT_TRUE(re) << c.re;
    all.push_back(Alternative{.Regex = c.re, .How = c.how, .Score = g.score(**re)});
  }
  std::vector<int64_t> violations;
  for (const auto& a : all) {
    // Zero counts are left out, so the comparison below also says that exactly two of the 33 have
    // a violation.
    if (a.Score.Violations) violations.push_back(a.Score.Violations);
    if (a.How.starts_with("Anchored on the punctuation")) {
      EXPECT_EQ(a.How.find("the text after"), std::string::npos);
    }
  }
  // Candidates come in the order they were built, not by rank; sorting makes the check independent
  // of that order.
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<int64_t>{2, 4}));
}

// The field numbers index ordered, so 0 is user and 1 is src. Contexts 0 to 2 reach further and
// further back, 3 is punctuation alone and 4 describes the layout from the start of the event. For
// src, context 2 reaches the end of the user value and so is adjacent. In \d+-\w+:\d+:\w+ the
// parts stand for 05, 01T10, 00 and 00Z. Context 4 carries its ^ in the text, and anchored stays
// false.
TEST(Generate, ContextsOfTheWorkedExample) {
  generator g{.samples = kEvents, .fields = WorkedFields(), .negatives = {3}};
  g.order();
  struct Case {
    size_t field;
    int context;
    std::string text;
    bool adjacent, anchored;
  } cases[] = {
      {1, 0, R"(\bsrc=)", false, false},
      {1, 1, R"(\b(?:login|logout) src=)", false, false},
      {1, 2, " action=(?:login|logout) src=", true, false},
      {1, 3, "=", false, false},
      {0, 0, R"(\buser=)", false, false},
      {0, 1, R"(\blevel=[^\W\d_]+ user=)", false, false},
      {0, 2, R"(\b\d+-\w+:\d+:\w+ level=[^\W\d_]+ user=)", false, false},
      {0, 4, R"(^\d+-\d+-\w+:\d+:\w+ level=[^\W\d_]+ user=)", true, false},
  };
  for (const auto& c : cases) {
    Context got = g.context(c.field, c.context);
    EXPECT_EQ(got.text, c.text) << c.field << "/" << c.context;
    EXPECT_EQ(got.adjacent, c.adjacent) << c.field << "/" << c.context;
    EXPECT_EQ(got.anchored, c.anchored) << c.field << "/" << c.context;
  }
  // Both events go on with action after user and end after src, hence a literal in one case and $
  // in the other.
  EXPECT_EQ(g.rightLiteral(g.ordered[0]), " action");
  EXPECT_EQ(g.rightLiteral(g.ordered[1]), "$");
}

// The whole sentence is compared, so the table also fixes which refusal a request gets.
TEST(Generate, Refusals) {
  const std::vector<std::string> s = {"user=ivo id=7", "user=lena"};
  auto f = [](std::string name, std::vector<Example> ex, std::vector<Example> wrong = {}) {
    return FieldExamples{.Name = std::move(name), .Examples = std::move(ex), .Wrong = std::move(wrong)};
  };
  const std::string name_sentence =
      " cannot be a field's name: a letter, then letters, digits and underscores, not one every event has";
  // In the first sample ivo is bytes 5 to 8, end excluded. {0, 5, 8} and {0, 7, 10} share byte 7
  // and overlap; {0, 5, 5} is empty and counts as outside. Wrong examples have their bounds
  // checked as well, but may overlap a right one. Two samples make 1 the last index a negative can
  // have.
  struct Case {
    std::vector<std::string> samples;
    std::vector<FieldExamples> fields;
    std::vector<int64_t> negatives;
    std::string want;  // empty: accepted
  } cases[] = {
      {{}, {f("a", {{0, 0, 1}})}, {}, "no sample events"},
      {s, {}, {}, "highlight a value and name it"},
      {s, {f("_a", {{0, 5, 8}})}, {}, "\"_a\"" + name_sentence},
      {s, {f("host", {{0, 5, 8}})}, {}, "\"host\"" + name_sentence},
      {s, {f("punct", {{0, 5, 8}})}, {}, "\"punct\"" + name_sentence},
      {s, {f(std::string(65, 'a'), {{0, 5, 8}})}, {}, "\"" + std::string(65, 'a') + "\"" + name_sentence},
      {s, {f(std::string(64, 'a'), {{0, 5, 8}})}, {}, ""},
      {s, {f("u", {{0, 5, 8}}), f("u", {{1, 5, 9}})}, {}, "the field u is named twice"},
      {s, {f("u", {})}, {}, "the field u has no example: highlight its value in an event"},
      {s, {f("u", {{0, 5, 5}})}, {}, "an example of u is outside its event"},
      {s, {f("u", {{0, -1, 2}})}, {}, "an example of u is outside its event"},
      {s, {f("u", {{2, 0, 1}})}, {}, "an example of u is outside its event"},
      {s, {f("u", {{0, 5, 8}}, {{1, 5, 99}})}, {}, "an example of u is outside its event"},
      {s, {f("u", {{1, 5, 9}})}, {}, ""},  // End at the event's length
      {s, {f("u", {{0, 5, 8}})}, {2}, "an event marked \"should not match\" is not among the samples"},
      {s, {f("u", {{0, 5, 8}, {0, 6, 7}})}, {}, "the examples of u and u overlap"},
      {s, {f("u", {{0, 5, 8}}), f("v", {{0, 7, 10}})}, {}, "the examples of u and v overlap"},
      {s, {f("u", {{0, 5, 8}}, {{0, 5, 7}})}, {}, ""},  // a wrong example may overlap
  };
  for (const auto& c : cases) {
    auto r = Generate(c.samples, c.fields, c.negatives);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted request.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT, not EXPECT: the next line reads the error, which exists only after a refusal.
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Generate, OrderAndReferenceEvent) {
  const std::vector<std::string> s = {"x a=1 b=2", "a=3 b=4 c"};
  // Given b then a: a stands first in the reference event (event 0, the lower index on a tie).
  auto r = Twice(s, {{.Name = "b", .Examples = {{0, 8, 9}, {1, 6, 7}}}, {.Name = "a", .Examples = {{0, 4, 5}, {1, 2, 3}}}},
                 {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Order, (std::vector<std::string>{"a", "b"}));
  // The groups must stand in the pattern in the same order as the names in Order.
  EXPECT_LT(r->Alternatives[0].Regex.find("(?<a>"), r->Alternatives[0].Regex.find("(?<b>"));
  // A field with no example in the reference event is placed by its own first example.
  generator g{.samples = {"a=1 b=2 c=3", "zzzzzzzzzz q=5"},
              .fields = {{.Name = "q", .Examples = {{1, 13, 14}}}, {.Name = "a", .Examples = {{0, 2, 3}}},
                         {.Name = "b", .Examples = {{0, 6, 7}}}}};
  // a starts at 2 and b at 6 in event 0, while q starts at 13 in event 1, so q goes last although
  // it was given first.
  g.order();
  EXPECT_EQ(g.ordered[0].Name, "a");
  EXPECT_EQ(g.ordered[1].Name, "b");
  EXPECT_EQ(g.ordered[2].Name, "q");
}

// Fields in one order in one event and the other order in another: every
// combination yields a pattern that compiles, or none, and no gap runs backwards.
TEST(Generate, FieldsInSwappedOrder) {
  const std::vector<std::string> s = {"user=ivo src=10.0.0.5 end", "src=10.0.0.6 user=lena end"};
  std::vector<FieldExamples> fields = {{.Name = "user", .Examples = {At(0, "ivo", s), At(1, "lena", s)}},
                                       {.Name = "src", .Examples = {At(0, "10.0.0.5", s), At(1, "10.0.0.6", s)}}};
  generator g{.samples = s, .fields = fields};
  g.order();
  for (int c = 0; c < 5; ++c) {
    // Only has to return: with the fields swapped, the text before a value may have no earlier
    // value to start from. The result is checked through build below.
    for (size_t i = 0; i < 2; ++i) (void)g.context(i, c);
    for (int k = 0; k < 4; ++k) {
      for (bool tail : {false, true}) {
        // No pattern is a valid answer for a combination; one that is returned must compile.
        if (auto re = g.build(c, k, tail)) {
          EXPECT_TRUE(Compile(*re)) << *re;
        }
      }
    }
  }
  auto r = Twice(s, fields, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Note.empty());  // no single pattern captures both orders
}

// The negative id=3 x has the same shape as the two examples. Digits are generalised to \d+, so a
// pattern that takes 1 and 2 takes 3 as well, and the note has to say so.
TEST(Generate, NoteAndLimit) {
  const std::vector<std::string> s = {"id=1 x", "id=2 x", "id=3 x"};
  auto r = Twice(s, {{.Name = "id", .Examples = {{0, 3, 4}, {1, 3, 4}}}}, {2});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LE(r->Alternatives.size(), 8u);
  EXPECT_EQ(r->Note,
            "No regex gets every example right: check the examples, mark another value of the field, or write the "
            "regex by hand.");
  // A non-ASCII letter and a line break: no class holds the value.
  auto none = Generate({"\xc3\xa9\nx"}, {{.Name = "v", .Examples = {{0, 0, 4}}}}, {});
  // Both characters are needed for the refusal: \w does not hold the é, and a class that excludes
  // line breaks stops at the second.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no regex could be written from these examples");
}

TEST(Tokens, KindsAndColumns) {
  auto kinds = [](std::string_view s) {
    std::string out;
    for (const auto& t : tokenize(s)) out += t.kind;
    return out;
  };
  // Reads as letters, space, digits, space, word, space, letters, then the comma and the stray
  // byte 0xff as one p each, ét as letters, and the tab and line break together as one space
  // token.
  EXPECT_EQ(kinds("ab 12 a1_ x,\xff\xc3\xa9t\t\n"), "asdswsappas");
  EXPECT_EQ(kinds("straße"), "a");
  // Forms a column from the first token of each text, so no text may be empty and x.y contributes
  // just x. The texts sit in a static until the next call replaces them, so any view into them
  // stays valid while the fragment is checked.
  auto col = [](std::vector<std::string> texts) {
    std::vector<tok> out;
    static std::vector<std::string> keep;
    keep = std::move(texts);
    for (const auto& t : keep) out.push_back(tokenize(t)[0]);
    return general(out);
  };
  // Few distinct words become alternatives and five become a class. Digits become \d+ even when
  // every text is the same. Letters and mixed words merge into \w+, but letters against digits, or
  // two different punctuation marks, give no fragment.
  struct Case {
    std::vector<std::string> texts;
    std::string fragment;
    bool word, ok;
  } cases[] = {
      {{"GET", "GET"}, R"([^\W\d_]+)", false, true},
      {{"sshd", "cron", "sshd"}, "(?:sshd|cron)", true, true},
      {{"a", "b", "c", "d", "e"}, R"([^\W\d_]+)", false, true},
      {{"a1", "b", "c2", "d", "e"}, R"(\w+)", false, true},
      {{"1a2b3c", "1a2b3c"}, R"(\w+)", false, true},
      {{"id7", "id7"}, "id7", true, true},
      {{"deadbeef", "deadbeef"}, "deadbeef", true, true},  // letters only: never volatile
      {{"7", "7"}, R"(\d+)", false, true},
      {{"=", "="}, "=", false, true},
      {{"=", ":"}, "", false, false},
      {{" ", " "}, " ", false, true},
      {{" ", "  "}, R"(\s+)", false, true},
      {{"a", "1"}, "", false, false},
      {{"x.y", "x.y"}, "x", true, true},
  };
  for (const auto& c : cases) {
    Fragment f = col(c.texts);
    EXPECT_EQ(f.ok, c.ok) << c.texts[0];
    if (c.ok) {
      EXPECT_EQ(f.text, c.fragment) << c.texts[0];
      EXPECT_EQ(f.word, c.word) << c.texts[0];
    }
  }
  // Digits and letters in alternation mark a value as changing from event to event; a name with a
  // number at its end, such as id7, stays literal.
  EXPECT_TRUE(isVolatile("1a2b3c", 'w'));
  EXPECT_FALSE(isVolatile("id7", 'w'));
  EXPECT_TRUE(isVolatile("0123abcd", 'w'));
  EXPECT_FALSE(isVolatile("abcdefgh", 'a'));
  // The hyphen stays as it is, since outside a character class it has no special meaning.
  EXPECT_EQ(escapeLiteral(R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n\o-p)"), R"(a\.b\+c\*d\?e\(f\)g\|h\[i\]j\{k\}l\^m\$n\\o-p)");
}

TEST(Tokens, ContextEdges) {
  // A value at the start of every event: an empty, adjacent and anchored context.
  generator g{.samples = {"ivo logged in", "lena logged in"},
              .fields = {{.Name = "u", .Examples = {{0, 0, 3}, {1, 0, 4}}}}};
  g.order();
  Context c = g.leftContext(0, 1);
  EXPECT_EQ(c.text, "");
  EXPECT_TRUE(c.adjacent);
  EXPECT_TRUE(c.anchored);
  EXPECT_EQ(g.rightLiteral(g.ordered[0]), " logged");
  // One space and a unit after the value; a space and a number; the end of only some events.
  generator r{.samples = {"took 12 ms", "took 7 ms x", "a 1 2", "b 3 4", "v 5", "v 6 more"},
              .fields = {{.Name = "t", .Examples = {{0, 5, 7}, {1, 5, 6}}},
                         {.Name = "n", .Examples = {{2, 2, 3}, {3, 2, 3}}},
                         {.Name = "e", .Examples = {{4, 2, 3}, {5, 2, 3}}}}};
  // order() is not called for this generator: rightLiteral is handed the field itself.
  EXPECT_EQ(r.rightLiteral(r.fields[0]), " ms");
  EXPECT_EQ(r.rightLiteral(r.fields[1]), " ");
  EXPECT_EQ(r.rightLiteral(r.fields[2]), "");
  // A later field one space after the previous value: the punctuation context " ", adjacent.
  generator p{.samples = {"a=1 2", "a=3 4"},
              .fields = {{.Name = "x", .Examples = {{0, 2, 3}, {1, 2, 3}}}, {.Name = "y", .Examples = {{0, 4, 5}, {1, 4, 5}}}}};
  p.order();
  // A lone space is accepted here because the value of x ends right before it; the generator below
  // has no such value and gets an empty text.
  Context pc = p.punctContext(1);
  EXPECT_EQ(pc.text, " ");
  EXPECT_TRUE(pc.adjacent);
  // A value behind a word and a space: the walk stops at the word; a lone space is no anchor.
  generator q{.samples = {"say hi", "say yo"}, .fields = {{.Name = "w", .Examples = {{0, 4, 6}, {1, 4, 6}}}}};
  q.order();
  EXPECT_EQ(q.punctContext(0).text, "");
}

TEST(Classes, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(typedClass({"10.0.0.1", "192.168.1.20"}), R"(\d{1,3}(?:\.\d{1,3}){3})");
  // One value that does not fit is enough to drop the type.
  EXPECT_EQ(typedClass({"10.0.0.1", "192.168.1.20", "10.0.0"}), "");
  EXPECT_EQ(typedClass({"42", "7"}), R"(\d+)");
  EXPECT_EQ(charClass({"42", "7"}, ".-"), R"(\d+)");
  // Hexadecimal needs a digit somewhere in the values: abc alone could be a plain word, as the
  // next line shows.
  EXPECT_EQ(typedClass({"abc", "1f2e3d"}), "(?:0x)?[0-9A-Fa-f]+");
  EXPECT_EQ(typedClass({"abc"}), "");
  EXPECT_EQ(charClass({"user.name", "a-b"}, ".-"), R"([\w\-.]+)");
  EXPECT_EQ(charClass({"1.2.3"}, ".-"), R"([\w.]+)");
  // The tab and the line break each add a \s of their own, while a plain space is written as
  // itself.
  EXPECT_EQ(charClass({"a\tb\nc d"}, ".-"), "[\\w\\s\\s \\-.]+");
  EXPECT_EQ(shapeClass({"GET", "POST"}), R"([\w\-./:@]+)");
  EXPECT_EQ(typedClass({"2024-05-01T10:00:00Z"}), R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)");
  EXPECT_EQ(typedClass({"aa:bb:cc:dd:ee:ff"}), "[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}");

  // The fields overlap freely, which Generate would refuse; the class helpers look at one field at
  // a time. What follows the value decides the delimited class: a comma and a space for v, a comma
  // and the end for w, the end alone for e, a space for s.
  generator g{.samples = {"a=x, b", "a=y c", "a=z"},
              .fields = {{.Name = "v", .Examples = {{0, 2, 3}, {1, 2, 3}}},
                         {.Name = "w", .Examples = {{0, 2, 3}, {2, 2, 3}}},
                         {.Name = "e", .Examples = {{2, 2, 3}}},
                         {.Name = "s", .Examples = {{1, 2, 3}}},
                         {.Name = "n", .Examples = {{0, 0, 6}}}}};
  EXPECT_EQ(g.delimitedClass(g.fields[0]), R"([^,\s]+)");
  EXPECT_EQ(g.delimitedClass(g.fields[1]), R"([^,\n]+)");
  EXPECT_EQ(g.delimitedClass(g.fields[2]), R"([^\n]+)");
  EXPECT_EQ(g.delimitedClass(g.fields[3]), R"(\S+)");
  // Class 3 fits only when something follows the value in the pattern; the same field passes on
  // the next line.
  EXPECT_FALSE(g.valueClass(g.fields[0], 3, false).second);
  EXPECT_TRUE(g.valueClass(g.fields[0], 3, true).second);
  EXPECT_EQ(g.valueClass(g.fields[4], 1, false), (std::pair<std::string, bool>{"[\\w ,\\-.=]+", true}));
  generator u{.samples = {"n=é1"}, .fields = {{.Name = "n", .Examples = {{0, 2, 5}}}}};
  EXPECT_FALSE(u.valueClass(u.fields[0], 1, false).second);  // \w is ASCII only
  // allMatch looks for the pattern anywhere in a value: a1 passes for its digit, and b fails the
  // list.
  RE2 digits(R"(\d)");
  EXPECT_TRUE(allMatch(digits, V{"a1", "2"}));
  EXPECT_FALSE(allMatch(digits, V{"a1", "b"}));
}

TEST(Score, Cases) {
  // Event 4 is listed twice as a negative but counts once: the three violations are bob, the wrong
  // cat and this event.
  generator g{.samples = {"u=ann u=bob", "u=cat", "u=dog", "x", "u=ann"},
              .fields = {{.Name = "u", .Examples = {{0, 2, 5}, {0, 8, 11}}, .Wrong = {{1, 2, 5}}}},
              .negatives = {4, 4}};
  g.order();
  RE2 re("u=(?P<u>[a-z]+)");
  Score s = g.score(re);
  // Event 0: one exact, one not (violation, not correct); event 1: wrong value
  // captured; event 4: negative matched; event 2 plausible; event 3 unmatched.
  EXPECT_EQ(s, (Score{.Examples = 1, .ExamplesTotal = 2, .Violations = 3, .Matched = 4, .Plausible = 1, .Odd = 0,
                      .Correct = 1, .Samples = 5}));
  RE2 other("u=(?P<u>[a-z]+)(?P<z>z)?");
  generator h{.samples = {"u=ann", "u=dog"}, .fields = {{.Name = "u", .Examples = {{0, 2, 5}}}, {.Name = "z", .Examples = {{0, 4, 5}}}}};
  h.order();
  // The greedy [a-z]+ leaves z unset in event 0 too, but z has an example there, so only event 1
  // counts as odd.
  EXPECT_EQ(h.score(other).Odd, 1);  // z takes no part in event 1
  RE2 never("nomatch(?P<u>x)");
  // With no match, both examples of event 0 are violations. The wrong value of event 1 is not
  // captured and costs nothing, and the unmatched negative is the one correct event.
  Score n = g.score(never);
  EXPECT_EQ(n.Matched, 0);
  EXPECT_EQ(n.Violations, 2);
  EXPECT_EQ(n.Correct, 1);
}

}  // namespace
}  // namespace orvanel::extract
