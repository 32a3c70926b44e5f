/*
 * Pins the exact text and JSON that a Report renders, and how its rows are counted and ranked.
 * Text and JSONOf render into a string stream so that whole outputs can be compared, which makes
 * padding, row order and escaping part of the contract. Each test builds its own reports through
 * Add, so no state passes between tests.
 */
#include "internal/health/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvanel::health {
namespace {

std::string Text(const Report& r) {
  std::ostringstream out;
  r.Print(out);
  return out.str();
}

// A false return from JSON is recorded without stopping, so the caller still compares whatever was
// written.
std::string JSONOf(const Report& r) {
  std::ostringstream out;
  EXPECT_TRUE(r.JSON(out));
  return out.str();
}

TEST(ReportTest, WorkedExamples) {
  Report r;
  r.Add("events schema", kOK, "this version's skip indexes and codecs are in place");
  r.Add("time", kWarn, "clock is not synchronized", "timedatectl set-ntp true");
  // Names are padded to the widest one: "events schema" has 13 characters, so messages start at
  // column 2 + 4 + 2 + 13 + 2 = 23. The fix line is indented by the same 23 spaces.
  EXPECT_EQ(Text(r),
            "  OK    events schema  this version's skip indexes and codecs are in place\n"
            "  WARN  time           clock is not synchronized\n"
            "                       -> timedatectl set-ntp true\n"
            "  1 ok, 1 warnings, 0 failures\n");

  Report one;
  one.Add("time", kWarn, "clock is not synchronized", "timedatectl set-ntp true");
  EXPECT_EQ(JSONOf(one),
            "[\n"
            "  {\n"
            "    \"name\": \"time\",\n"
            "    \"status\": \"warn\",\n"
            "    \"message\": \"clock is not synchronized\",\n"
            "    \"fix\": \"timedatectl set-ntp true\"\n"
            "  }\n"
            "]\n");
}

TEST(ReportTest, EmptyReport) {
  Report r;
  // The text form still prints its totals line when there are no rows.
  EXPECT_EQ(Text(r), "  0 ok, 0 warnings, 0 failures\n");
  EXPECT_EQ(JSONOf(r), "[]\n");
  EXPECT_FALSE(r.Failed());
  EXPECT_FALSE(r.Warned());
  EXPECT_EQ(Worst(r), kOK);
}

TEST(ReportTest, SkipShowsFixAndCountsNowhere) {
  Report r;
  r.Add("a", kSkip, "rehearsal", "run it for real");
  // An ok row's fix is left out of the text but not dropped from the report.
  r.Add("bb", kOK, "fine", "never shown");
  r.Add("bb", kFail, "broken", "mend it");
  // A status outside the known ones is accepted, printed in upper case and left out of the totals.
  r.Add("c", "odd", "unknown status");
  EXPECT_EQ(Text(r),
            "  SKIP  a   rehearsal\n"
            "            -> run it for real\n"
            "  OK    bb  fine\n"
            "  FAIL  bb  broken\n"
            "            -> mend it\n"
            "  ODD   c   unknown status\n"
            "  1 ok, 0 warnings, 1 failures\n");
  // Four rows, but only one ok and one fail are counted; the skip and "odd" rows fall in no
  // counter.
  Counts n = r.Count();
  EXPECT_EQ(n.ok + n.warn + n.fail, 2);
  EXPECT_EQ(Worst(r), kFail);
  // The ok row keeps its fix in JSON; the row without one has no "fix" key.
  std::string j = JSONOf(r);
  EXPECT_NE(j.find("\"fix\": \"never shown\""), std::string::npos);
  // A comma after the message would mean another key follows. The next check finds the same
  // message without one, so this one cannot pass just because the row is absent.
  EXPECT_EQ(j.find("\"message\": \"unknown status\",\n"), std::string::npos);
  EXPECT_NE(j.find("\"message\": \"unknown status\"\n"), std::string::npos);
}

TEST(ReportTest, WorstTable) {
  struct Case {
    std::vector<std::string> statuses;
    // A skip ranks no higher than ok, alone or after a warning.
    std::string_view want;
  } cases[] = {{{"skip"}, kOK}, {{"ok", "warn", "skip"}, kWarn}, {{"warn", "fail"}, kFail}, {{"ok"}, kOK}};
  for (const auto& c : cases) {
    Report r;
    for (const auto& s : c.statuses) r.Add("x", s, "m");
    EXPECT_EQ(Worst(r), c.want);
  }
}

TEST(ReportTest, OddTextPrintsUnchangedAndEscapesInJSON) {
  Report r;
  r.Add("a<b>&\"c\"", kFail, "line one\nline \"two\" & <three>", "x & y");
  // The line break inside the message goes out as it is, with no indent on the second line. The
  // name has 8 characters, so the fix is indented by 18.
  EXPECT_EQ(Text(r),
            "  FAIL  a<b>&\"c\"  line one\nline \"two\" & <three>\n"
            "                  -> x & y\n"
            "  0 ok, 0 warnings, 1 failures\n");
  EXPECT_EQ(JSONOf(r),
            "[\n  {\n"
            "    \"name\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\",\n"
            "    \"status\": \"fail\",\n"
            "    \"message\": \"line one\\nline \\\"two\\\" \\u0026 \\u003cthree\\u003e\",\n"
            "    \"fix\": \"x \\u0026 y\"\n"
            "  }\n]\n");
}

}  // namespace
}  // namespace orvanel::health
