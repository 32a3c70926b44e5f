/*
 * Pins down the cron parser, the matching rules, the two searches and the wording, with schedules
 * built from text through must. Expected instants are mostly given in UTC and the zone is passed
 * separately, which makes visible which of two equal local times a search returns. The daylight
 * saving cases use fixed dates and need the system's time zone data.
 */
#include "internal/saved/cron.h"

#include <gtest/gtest.h>

namespace orvanel::saved {
namespace {

// A zone that fails to load is reported but does not stop the test, which then goes on in UTC.
absl::TimeZone zone(const char* name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

absl::Time utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

// A refused expression is reported with its message, and the default Cron returned instead matches
// nothing, so the caller never dereferences a failed result.
Cron must(std::string_view text) {
  auto c = ParseCron(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().message());
  return c ? *c : Cron();
}

TEST(Cron, CanonicalExpression) {
  // Blanks at the ends vanish, and runs of blanks or tabs inside become one blank.
  EXPECT_EQ(must("  */5   *\t* *  *  ").Expression(), "*/5 * * * *");
}

TEST(Cron, Refused) {
  struct Case {
    std::string expr, msg;
  } cases[] = {
      {"* * * *", "a schedule is five fields: minute hour day-of-month month day-of-week"},
      {"0 * * * * *", "a schedule is five fields: minute hour day-of-month month day-of-week"},
      {"", "a schedule is five fields: minute hour day-of-month month day-of-week"},
      {"*/0 * * * *", "minute: \"*/0\": the step after / is a number from 1"},
      {"*/x * * * *", "minute: \"*/x\": the step after / is a number from 1"},
      {"5-1 * * * *", "minute: \"5-1\": the range runs backwards"},
      {"1,,2 * * * *", "minute: \"\" is not a number"},
      {"0 9 * * MON", "day of week: \"MON\" is not a number"},
      {"0 9 ? * *", "day of month: \"?\" is not a number"},
      {"0 9 L * *", "day of month: \"L\" is not a number"},
      {"0 24 * * *", "hour: 24 is outside 0 to 23"},
      {"61 * * * *", "minute: 61 is outside 0 to 59"},
      {"0 0 0 * *", "day of month: 0 is outside 1 to 31"},
      {"0 0 * 13 *", "month: 13 is outside 1 to 12"},
      {"0 0 * * 8", "day of week: 8 is outside 0 to 7"},
      {"99999999999999999999 * * * *", "minute: 99999999999999999999 is outside 0 to 59"},
      {"1-99999999999999999999 * * * *", "minute: 99999999999999999999 is outside 0 to 59"},
      {"*/-1 * * * *", "minute: \"*/-1\": the step after / is a number from 1"},
  };
  // The whole message is compared, including the field name that ParseCron puts in front of the
  // helper's text.
  for (const auto& c : cases) {
    auto r = ParseCron(c.expr);
    // Fatal on purpose: the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().message(), c.msg) << c.expr;
  }
  // A huge step is a step: the start alone.
  Cron huge = must("5/99999999999999999999 * * * *");
  // The step is beyond 64 bits, so the series has room for its start only: minute 5 is due, 6 is
  // not.
  EXPECT_TRUE(huge.Matches(utc(2026, 1, 1, 0, 5), absl::UTCTimeZone()));
  EXPECT_FALSE(huge.Matches(utc(2026, 1, 1, 0, 6), absl::UTCTimeZone()));
}

TEST(Cron, Steps) {
  auto z = absl::UTCTimeZone();
  // A start before the slash shifts the series, where "*" begins at the field's lower bound.
  Cron a = must("5/15 * * * *"), b = must("*/15 * * * *");
  std::vector<int> ma, mb;
  for (int m = 0; m < 60; ++m) {
    if (a.Matches(utc(2026, 3, 4, 10, m), z)) ma.push_back(m);
    if (b.Matches(utc(2026, 3, 4, 10, m), z)) mb.push_back(m);
  }
  EXPECT_EQ(ma, (std::vector<int>{5, 20, 35, 50}));
  EXPECT_EQ(mb, (std::vector<int>{0, 15, 30, 45}));
}

TEST(Cron, Days) {
  auto z = absl::UTCTimeZone();
  // 2026-03-01 is a Sunday.
  EXPECT_TRUE(must("0 12 * * 7").Matches(utc(2026, 3, 1, 12, 0), z));
  EXPECT_FALSE(must("0 12 * * 7").Matches(utc(2026, 3, 2, 12, 0), z));
  // Both day fields are restricted, so one of them matching is enough; 4 April is a Saturday and
  // neither the 13th nor a Friday.
  Cron either = must("0 0 13 * 5");
  EXPECT_TRUE(either.Matches(utc(2026, 3, 13, 0, 0), z));  // a Friday the 13th
  EXPECT_TRUE(either.Matches(utc(2026, 4, 13, 0, 0), z));  // a Monday
  EXPECT_TRUE(either.Matches(utc(2026, 4, 3, 0, 0), z));   // a Friday
  EXPECT_FALSE(either.Matches(utc(2026, 4, 4, 0, 0), z));
  Cron stepped = must("0 0 */2 * 1");  // a stepped "*" restricts
  EXPECT_TRUE(stepped.Matches(utc(2026, 3, 3, 0, 0), z));   // odd day, Tuesday
  EXPECT_TRUE(stepped.Matches(utc(2026, 3, 2, 0, 0), z));   // even day, Monday
  EXPECT_FALSE(stepped.Matches(utc(2026, 3, 4, 0, 0), z));  // even day, Wednesday
  // With one day field a bare "*", the other decides alone; were the two joined by "or", the "*"
  // would make each day due.
  EXPECT_TRUE(must("0 0 * * 1").Matches(utc(2026, 3, 2, 0, 0), z));
  EXPECT_FALSE(must("0 0 * * 1").Matches(utc(2026, 3, 3, 0, 0), z));
  EXPECT_TRUE(must("0 0 1 * *").Matches(utc(2026, 3, 1, 0, 0), z));
  EXPECT_FALSE(must("0 0 1 * *").Matches(utc(2026, 3, 2, 0, 0), z));
  EXPECT_FALSE(Cron().Matches(utc(2026, 3, 2, 0, 0), z));
}

TEST(Cron, NextAndPrev) {
  auto z = absl::UTCTimeZone();
  Cron five = must("*/5 * * * *");
  // Seconds do not matter: from 10:07:30 the next multiple of five is 10:10.
  EXPECT_EQ(five.Next(utc(2026, 5, 1, 10, 7, 30), z), utc(2026, 5, 1, 10, 10));
  // A start that is itself due is passed over, so feeding a result back in moves on to the next
  // one.
  EXPECT_EQ(five.Next(utc(2026, 5, 1, 10, 10), z), utc(2026, 5, 1, 10, 15));
  // 30 February does not exist, so the search runs to its limit and gives the zero time.
  EXPECT_EQ(must("0 0 30 2 *").Next(utc(2026, 5, 1, 0, 0), z), base::kZeroTime);
  // From May 2026 the next 29 February is in 2028, beyond a year and a day; from May 2027 it is
  // within reach.
  EXPECT_EQ(must("0 0 29 2 *").Next(utc(2026, 5, 1, 0, 0), z), base::kZeroTime);
  EXPECT_EQ(must("0 0 29 2 *").Next(utc(2027, 5, 1, 0, 0), z), utc(2028, 2, 29, 0, 0));
  EXPECT_EQ(Cron().Next(utc(2027, 5, 1, 0, 0), z), base::kZeroTime);
  Cron hourly = must("0 * * * *");
  // 10:00 is due but is t's own minute, so 09:00 is the answer.
  EXPECT_EQ(hourly.Prev(utc(2026, 5, 1, 10, 0), utc(2026, 5, 1, 8, 30), z), utc(2026, 5, 1, 9, 0));
  // A due minute equal to the bound does not count.
  EXPECT_EQ(hourly.Prev(utc(2026, 5, 1, 10, 0), utc(2026, 5, 1, 9, 0), z), base::kZeroTime);
  // No full hour lies between 09:30 and 10:00.
  EXPECT_EQ(hourly.Prev(utc(2026, 5, 1, 10, 0), utc(2026, 5, 1, 9, 30), z), base::kZeroTime);
  // Months and hours that cannot match are skipped backwards too.
  EXPECT_EQ(must("30 6 1 1 *").Prev(utc(2026, 5, 1, 0, 0), utc(2025, 5, 1, 0, 0), z), utc(2026, 1, 1, 6, 30));
}

TEST(Cron, DaylightSaving) {
  auto berlin = zone("Europe/Berlin");
  Cron c = must("30 2 * * *");
  // 2026-10-25: 03:00 CEST becomes 02:00 CET; 02:30 comes twice.
  std::vector<absl::Time> due;
  // The loop steps through real minutes, so the repeated local hour is visited twice: 00:30 UTC is
  // 02:30 at +2, 01:30 UTC is 02:30 at +1.
  for (absl::Time t = utc(2026, 10, 24, 22, 0); t < utc(2026, 10, 25, 22, 0); t += absl::Minutes(1)) {
    if (c.Matches(t, berlin)) due.push_back(t);
  }
  EXPECT_EQ(due, (std::vector<absl::Time>{utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 1, 30)}));
  EXPECT_EQ(c.Next(utc(2026, 10, 24, 22, 0), berlin), utc(2026, 10, 25, 0, 30));
  // From the first 02:30 the search finds the second, one real hour later, and not the next day's.
  EXPECT_EQ(c.Next(utc(2026, 10, 25, 0, 30), berlin), utc(2026, 10, 25, 1, 30));
  // 03:00 CET on that day, a bound before the change: the second 02:30.
  EXPECT_EQ(c.Prev(utc(2026, 10, 25, 2, 0), utc(2026, 10, 24, 23, 0), berlin), utc(2026, 10, 25, 1, 30));
  // 2026-03-29: 02:00 CET becomes 03:00 CEST; no 02:30 that day.
  for (absl::Time t = utc(2026, 3, 28, 23, 0); t < utc(2026, 3, 29, 22, 0); t += absl::Minutes(1)) {
    EXPECT_FALSE(c.Matches(t, berlin)) << absl::FormatTime(t);
  }
  // The start is local midnight on the 29th, which has no 02:30, so the result is the 30th,
  // already in summer time: 02:30 at +2 is 00:30 UTC.
  EXPECT_EQ(c.Next(utc(2026, 3, 28, 23, 0), berlin), utc(2026, 3, 30, 0, 30));

  // Santiago skips midnight when it goes forward (2026-09-06, 00:00 -> 01:00).
  auto santiago = zone("America/Santiago");
  Cron midnight = must("0 0 * * *");
  // 01:00 is the first minute that exists on this day.
  absl::Time day = absl::FromCivil(absl::CivilSecond(2026, 9, 6, 1, 0, 0), santiago);
  for (absl::Time t = day - absl::Hours(2); t < day + absl::Hours(22); t += absl::Minutes(1)) {
    // The loop begins two real hours earlier, on the evening of the 5th, so the check is limited
    // to the 6th.
    if (absl::ToCivilDay(t, santiago) == absl::CivilDay(2026, 9, 6)) {
      EXPECT_FALSE(midnight.Matches(t, santiago));
    }
  }
  // The search starts after midnight of the 5th and the 6th has none, so the next one is on the
  // 7th.
  absl::Time n = midnight.Next(day - absl::Hours(2), santiago);
  EXPECT_EQ(absl::ToCivilSecond(n, santiago), absl::CivilSecond(2026, 9, 7, 0, 0, 0));

  // Zones off the whole hour: 09:00 on the local clock.
  for (const char* name : {"Asia/Kolkata", "Australia/Lord_Howe"}) {
    // Local hours in these zones start at half past in UTC here, so a jump to the next hour made
    // on UTC hours would miss 09:00.
    auto z = zone(name);
    Cron nine = must("0 9 * * *");
    absl::Time from = utc(2026, 6, 1, 0, 0);
    absl::Time got = nine.Next(from, z);
    EXPECT_EQ(absl::ToCivilSecond(got, z).hour(), 9) << name;
    EXPECT_EQ(absl::ToCivilSecond(got, z).minute(), 0) << name;
    EXPECT_GT(got, from);
    // In Lord Howe the start is already 10:30 local, so the result is the next local day's 09:00,
    // still within 24 hours.
    EXPECT_LE(got - from, absl::Hours(24)) << name;
  }
  // Lord Howe around its half-hour change (2026-10-04, 02:00 -> 02:30).
  auto lh = zone("Australia/Lord_Howe");
  // From midnight the search has to cross the missing half hour; 09:00 on the clock is then eight
  // and a half real hours away.
  absl::Time got = must("0 9 * * *").Next(absl::FromCivil(absl::CivilSecond(2026, 10, 4, 0, 0, 0), lh), lh);
  EXPECT_EQ(absl::ToCivilSecond(got, lh), absl::CivilSecond(2026, 10, 4, 9, 0, 0));
}

TEST(Cron, Describe) {
  struct Case {
    std::string expr, text;
  } cases[] = {
      {"* * * * *", "every minute"},
      {"*/1 * * * *", "every minute"},
      {"*/10 * * * *", "every 10 minutes"},
      {"7 * * * *", "every hour at :07"},
      {"0 */6 * * *", "every 6 hours at :00"},
      {"0 */1 * * *", "every 1 hours at :00"},
      {"5 9 * * *", "every day at 09:05"},
      {"0 9 * * 1-5", "every weekday at 09:00"},
      {"30 18 * * 1,3,5", "every Monday, Wednesday, Friday at 18:30"},
      {"0 8 * * 0,7", "every Sunday, Sunday at 08:00"},
      {"30 8 1 * *", "on the 1st of every month at 08:30"},
      {"0 0 22 * *", "on the 22nd of every month at 00:00"},
      {"0 0 3 * *", "on the 3rd of every month at 00:00"},
      {"0 0 11 * *", "on the 11th of every month at 00:00"},
      {"0 0 12 * *", "on the 12th of every month at 00:00"},
      {"0 9 * * 1-3", "cron 0 9 * * 1-3"},
      {"5/15 * * * *", "cron 5/15 * * * *"},
  };
  // The last two expressions are valid but have no wording of their own, so they come back as
  // "cron" and the text. "0,7" shows that equal days are not merged.
  for (const auto& c : cases) EXPECT_EQ(must(c.expr).Describe(), c.text) << c.expr;
  // A default Cron has no text to split, so its description is empty and lacks the "cron" prefix.
  EXPECT_EQ(Cron().Describe(), "");
}

}  // namespace
}  // namespace orvanel::saved
