/*
 * Checks the parsing and applying of time modifiers against a table of precomputed results and
 * against hand-written cases around Berlin's clock changes. The helpers Zone, At and Text turn
 * names and RFC 3339 texts into absl values and back, so that instants are compared as UTC text.
 * Further cases cover an empty step list and extreme counts.
 */
#include "internal/spl/timemod.h"
#include "internal/testutil/testutil.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvanel::spl {
namespace {

absl::TimeZone Zone(const std::string& name) {
  // The cache outlives a single test, so each zone is loaded once per process. A failed load is
  // recorded as a test failure, yet some zone is still returned and cached.
  static std::map<std::string, absl::TimeZone> zones;
  auto it = zones.find(name);
  if (it != zones.end()) return it->second;
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return zones[name] = tz;
}

absl::Time At(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that has one to return.
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << ": " << err;
  return t;
}

std::string Text(absl::Time t) {
  return absl::FormatTime(absl::RFC3339_full, t, absl::UTCTimeZone());
}

// Cases and expected values computed with Go's time package by
// testdata/timemod_oracle.go: layouts, calendar rollover and zone resolution
// (gaps and doubled hours in Berlin, New York, Kolkata and Lord Howe).
TEST(TimeModifiers, MatchReferenceTable) {
  std::ifstream in(testutil::SourcePath("internal/spl/testdata/timemod_cases.jsonl"));
  ASSERT_TRUE(in) << "reference table missing";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line);
    // A row with "rel" tests the grammar alone and compares steps; other rows resolve "in" against
    // "now" in "zone". In both kinds "err" holds the exact message expected.
    if (c.contains("rel")) {
      std::string text = c["rel"];
      auto steps = ParseRelative(text);
      if (c.contains("err")) {
        ASSERT_FALSE(steps.has_value()) << text;
        EXPECT_EQ(steps.error().message(), c["err"].get<std::string>()) << text;
      } else {
        ASSERT_TRUE(steps.has_value()) << text << ": " << steps.error().message();
        std::vector<RelStep> want;
        for (const auto& s : c["steps"]) {
          // Each step is an array of snap flag, count, unit number and weekday, so renumbering
          // TimeUnit would break the table.
          want.push_back(RelStep{.Snap = s[0].get<bool>(), .N = s[1].get<int64_t>(),
                                 .Unit = static_cast<TimeUnit>(s[2].get<int>()),
                                 .Weekday = s[3].get<int>()});
        }
        EXPECT_EQ(*steps, want) << text;
      }
    } else {
      std::string text = c["in"];
      std::string where = "\"" + text + "\" at " + c["now"].get<std::string>() + " in " +
                          c["zone"].get<std::string>();
      auto t = ParseTimeIn(text, At(c["now"]), Zone(c["zone"]));
      if (c.contains("err")) {
        ASSERT_FALSE(t.has_value()) << where << " gave " << Text(*t);
        EXPECT_EQ(t.error().message(), c["err"].get<std::string>()) << where;
      } else {
        ASSERT_TRUE(t.has_value()) << where << ": " << t.error().message();
        // The wanted text goes through At and Text too, so an instant written with another offset
        // still compares equal.
        EXPECT_EQ(Text(*t), Text(At(c["want"]))) << where;
      }
    }
    ++checked;
  }
  // Guards against a table that is cut short or empty, with which the loop would otherwise pass
  // without testing much.
  EXPECT_GT(checked, 400);
}

// Berlin leaves winter time at 2024-03-31 01:00 UTC: that day has 23 hours.
TEST(TimeModifiers, DaysFollowTheWallClockAcrossDaylightSaving) {
  absl::TimeZone berlin = Zone("Europe/Berlin");
  // This is 10:00 UTC. "-24h" goes to 10:00 UTC the day before, 11:00 in winter time, while "-1d"
  // keeps the clock at 12:00.
  absl::Time noon = At("2024-03-31T12:00:00+02:00");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"-24h", "2024-03-30T11:00:00+01:00"},
      {"-1d", "2024-03-30T12:00:00+01:00"},
      {"-1d@d", "2024-03-30T00:00:00+01:00"},
      {"@d", "2024-03-31T00:00:00+01:00"},
      {"+1d@d", "2024-04-01T00:00:00+02:00"},
      {"-1w@w1", "2024-03-18T00:00:00+01:00"},
      {"2024-03-31 02:30", "2024-03-31T03:30:00+02:00"},  // in the gap
  };
  for (const auto& c : cases) {
    auto t = ParseTimeIn(c.text, noon, berlin);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(Text(*t), Text(At(c.want))) << c.text;
  }
}

// In the doubled hour of the change back (2024-10-27, 02:00-03:00 twice), a
// snap stays in the pass it started from and never moves forward.
TEST(TimeModifiers, SnapsInTheDoubledHourStayInTheirPass) {
  absl::TimeZone berlin = Zone("Europe/Berlin");
  // The same wall-clock reading in both passes, 00:30:15.5 and 01:30:15.5 UTC.
  for (const char* now : {"2024-10-27T02:30:15.5+02:00", "2024-10-27T02:30:15.5+01:00"}) {
    absl::Time t = At(now);
    for (const char* text : {"@s", "@m", "@h"}) {
      auto got = ParseTimeIn(text, t, berlin);
      ASSERT_TRUE(got.has_value());
      // The two bounds catch a slip either way: from the first pass, "@h" landing in the second
      // would be later than t; from the second, landing in the first would be more than an hour
      // back.
      EXPECT_LE(*got, t) << text << " at " << now;
      EXPECT_GT(*got, t - absl::Hours(1)) << text << " at " << now;
    }
  }
}

TEST(TimeModifiers, ApplyRelativeOfNothingKeepsTheTime) {
  auto steps = ParseRelative(" now ");
  ASSERT_TRUE(steps.has_value());
  EXPECT_TRUE(steps->empty());
  // The half second shows that an empty list does not even pass the time through civil fields,
  // which would have to carry the fraction.
  absl::Time t = At("2024-05-15T13:45:30.5Z");
  EXPECT_EQ(ApplyRelative(*steps, t, Zone("Europe/Berlin")), t);
}

// Absurd counts and instants give some time, not a crash.
TEST(TimeModifiers, HugeValuesDoNotCrash) {
  absl::Time now = At("2024-05-15T13:45:30Z");
  for (const char* text :
       {"+99999999999999999999999h@d", "-9223372036854775807s+1mon", "+9223372036854775807y",
        "-9223372036854775807w@w3", "1e300", "1e300@d", "99999999999999999999", "+1e300",
        "+2562047788015215h+1000000000y@q"}) {
    // Either outcome is accepted: some of these texts are errors, such as "+1e300", whose unit
    // would be "e".
    auto t = ParseTimeIn(text, now, Zone("Europe/Berlin"));
    (void)t;
  }
  // Read as epoch seconds and capped at 1e16, which leaves the instant in the range where calendar
  // steps still work.
  auto far = ParseTimeIn("1e300", now);
  ASSERT_TRUE(far.has_value());
  auto later = ApplyRelative(std::vector<RelStep>{{.Snap = false, .N = 1000000000,
                                                   .Unit = TimeUnit::kYear}},
                             *far, Zone("Europe/Berlin"));
  EXPECT_GE(later, *far);
}

}  // namespace
}  // namespace orvanel::spl
