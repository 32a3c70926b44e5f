/*
 * Pins down the cost estimate: which warnings a pattern raises and in what order, where the grades
 * begin, and the exact sentences shown to users. Most cases pass fixed figures to costAt and the
 * formatters, so they do not depend on the speed of the machine. The last test runs a real
 * measurement and checks relations between the results instead of a time.
 */
#include "internal/extract/cost.h"

#include <gtest/gtest.h>

#include "internal/extract/preview.h"

namespace orvanel::extract {
namespace {

// Reduces the warnings to their codes in the order raised, so a comparison covers both the set and
// the order.
std::vector<std::string> Codes(std::string_view re) {
  std::vector<std::string> out;
  for (const auto& w : regexWarnings(re, 0)) out.push_back(w.Code);
  return out;
}

// Several cases sit on both sides of a limit: a repeat of 100 passes and 101 warns, 20
// alternatives pass and 21 warn. An anchor at the start, ^ or \A, spares a pattern the no-literal
// warning, and text that is no valid regex yields no warnings at all.
TEST(Cost, PatternWarnings) {
  using V = std::vector<std::string>;
  struct Case {
    std::string re;
    V codes;
  } cases[] = {
      {R"(user=(?<user>\w+))", {}},
      {R"((?<v>\d+))", {"no-literal"}},
      {R"(^(?<v>\d+))", {}},
      {R"(\A(?<v>\d+))", {}},
      {R"(.*user=(?<u>\w+))", {"leading-wildcard"}},
      {R"((?:.+)ab)", {"leading-wildcard"}},
      {R"((?s).*ab)", {"leading-wildcard", "dotall-wildcard"}},
      {R"(a=(?<a>.*) b=(?<b>.*) c=(?<c>.*))", {"many-wildcards"}},
      {R"((?s)a=(?<a>.*) b=(?<b>.*) c=(?<c>.+?))", {"many-wildcards", "dotall-wildcard"}},
      {R"(\d{101})", {"no-literal", "big-repeat"}},
      {R"(\d{100})", {"no-literal"}},
      {R"(id=\d{2,300})", {"big-repeat"}},
      {"x=(?:a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u)", {"long-alternation"}},
      {"x=(?:a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t)", {}},
      {R"(ab(\w+\s?)+)", {"nested-repeat"}},
      {R"(ab(\w+\s?){2})", {}},
      {"[", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Codes(c.re), c.codes) << c.re;
  // The position 3 passed in must come back in the warning. The fixed pieces here are single
  // letters, and two warnings are expected, with many-wildcards second.
  auto w = regexWarnings(R"(a(?<a>.*)b(?<b>.*)c(?<c>.*))", 3);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].Code, "many-wildcards");
  EXPECT_EQ(w[1].Regex, 3);
  EXPECT_EQ(w[1].Text,
            "It has 3 .* or .+: the matcher weighs many ways of splitting the text between them. Classes such as [^ ]+ "
            "or [^\"]+ between fixed text are cheaper and more exact.");
  // Index 1, because no-literal comes first for this pattern, as in the table above.
  EXPECT_EQ(regexWarnings(R"(\d{101})", 0)[1].Text,
            "A repeat count of 101 makes the compiled matcher large; RE2 may refuse it or fall back to its slower engine.");
}

// The rows check the values next to each bound. The pair at 3999 differs only in the warning,
// which alone moves the grade from low to medium.
TEST(Cost, Grading) {
  const Warning w{"no-literal", "x", 0};
  struct Case {
    double ns;
    bool warned;
    std::string level;
  } cases[] = {{3999, false, "low"}, {3999, true, "medium"}, {4000, false, "medium"},
               {19999, false, "medium"}, {20000, false, "high"}, {0, false, "low"}};
  for (const auto& c : cases) {
    Cost got = costAt(1, 0, c.warned ? std::vector<Warning>{w} : std::vector<Warning>{}, c.ns, 0);
    EXPECT_EQ(got.Level, c.level) << c.ns;
  }
  // The given warning keeps its place and the slow one is appended behind it. Two regexes make the
  // sentence speak of the extraction instead of its regex.
  Cost slow = costAt(2, 0, {w}, 25000, 0);
  ASSERT_EQ(slow.Warnings.size(), 2u);
  EXPECT_EQ(slow.Warnings[1].Code, "slow-measured");
  EXPECT_EQ(slow.Warnings[1].Regex, -1);
  EXPECT_EQ(slow.Warnings[1].Text,
            "It takes 25.0 microseconds per event on these samples, which is slow: anchor each regex on fixed text near "
            "the value and avoid .* where a class like [^ ]+ will do.");
  EXPECT_EQ(slow.Words,
            "About 25.0 microseconds per event for the extraction, measured here on the samples. That is expensive: "
            "every search over these events pays it.");
  // 2.5e6 events times 500 ns is 1.25 seconds, which a double holds exactly. Printed with one
  // decimal, the tie goes to the even digit, hence 1.2 in the sentence.
  Cost day = costAt(1, 0, {}, 500, 2.5e6);
  EXPECT_EQ(day.CPUPerDay, 1.25);
  EXPECT_EQ(day.Words,
            "About 500 ns per event for its regex, measured here on the samples. The sourcetype receives about 2.5 "
            "million events a day, so a search over a whole day of them spends about 1.2 seconds of CPU on it, shared "
            "among the nodes that hold them. That is cheap.");
  // One calculated field is enough to change the subject to the extraction, although there is just
  // one regex.
  EXPECT_EQ(costAt(1, 1, {}, 5000, 0).Words,
            "About 5.0 microseconds per event for the extraction, measured here on the samples. That is acceptable; the "
            "notes below say what would make it cheaper.");
  EXPECT_EQ(costAt(1, 0, {}, 100, 0).CPUPerDay, 0);
}

// Values around each unit change show that the unit is picked before rounding: 999.6 is still
// below 1000, so it prints as 1000 without the comma that 1000 itself gets.
TEST(Cost, NumberWords) {
  struct Case {
    // A plain function pointer lets the three formatters share one table.
    std::string (*f)(double);
    double v;
    std::string want;
  } cases[] = {
      {fmtNs, 999, "999 ns"},          {fmtNs, 1000, "1.0 microseconds"}, {fmtNs, 999999, "1000.0 microseconds"},
      {fmtNs, 1000000, "1.0 ms"},      {fmtNs, 2500000, "2.5 ms"},        {fmtCount, 999.6, "1000"},
      {fmtCount, 1000, "1,000"},       {fmtCount, 1500, "1,500"},         {fmtCount, 1999.6, "2,000"},
      {fmtCount, 9999.4, "9,999"},     {fmtCount, 10000, "10 thousand"},  {fmtCount, 12345, "12 thousand"},
      {fmtCount, 1000000, "1.0 million"}, {fmtCount, 2500000, "2.5 million"}, {fmtCount, 1e9, "1.0 billion"},
      {fmtCount, 42, "42"},            {fmtSecs, 0.5, "under a second"},   {fmtSecs, 1, "1.0 seconds"},
      {fmtSecs, 59.9, "59.9 seconds"}, {fmtSecs, 60, "1.0 minutes"},       {fmtSecs, 90, "1.5 minutes"},
      {fmtSecs, 3600, "1.0 hours"},    {fmtSecs, 5400, "1.5 hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.v), c.want) << c.v;
}

TEST(Cost, EstimateOfAPreparedExtraction) {
  Extraction x{.Sourcetype = "app", .Method = "regex", .Regex = R"((?<v>\d+))"};
  auto c = Prepare(x);
  ASSERT_TRUE(c) << c.error().message();
  // Without samples nothing is measured, so the time is 0 and the grade rests on the warning
  // alone.
  Cost none = EstimateCost(*c, {}, 0);
  EXPECT_EQ(none.NsPerEvent, 0);
  EXPECT_EQ(none.Level, "medium");  // the no-literal warning
  EXPECT_EQ(none.Regexes, 1);
  EXPECT_EQ(none.Calculated, 0);
  Cost some = EstimateCost(*c, {"a 1", "b 22"}, 1000);
  // The time differs from run to run; the floor of 1 ns in measureNs guarantees that it is above
  // 0.
  EXPECT_GT(some.NsPerEvent, 0);
  // Exact equality holds because costAt computes the same expression in the same order.
  EXPECT_EQ(some.CPUPerDay, 1000 * some.NsPerEvent / 1e9);
  Extraction many{.Sourcetype = "app", .Method = "kv"};
  // Nine keys give nine regexes, one more than the limit of 8.
  for (int i = 0; i < 9; ++i) many.Fields.push_back({.Name = "f" + std::to_string(i), .Key = "k" + std::to_string(i)});
  auto m = Prepare(many);
  ASSERT_TRUE(m);
  Cost mc = EstimateCost(*m, {"k1=2"}, 0);
  ASSERT_FALSE(mc.Warnings.empty());
  // It is the last warning as long as the measured time stays below 20000 ns; from there on costAt
  // would append slow-measured after it.
  EXPECT_EQ(mc.Warnings.back().Code, "many-regexes");
  EXPECT_EQ(mc.Warnings.back().Text,
            "9 regexes: each one is another pass over every event. Fewer keys, or one regex for all the fields, costs "
            "less.");
  EXPECT_EQ(mc.Calculated, 9);
}

}  // namespace
}  // namespace orvanel::extract
