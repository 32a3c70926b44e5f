// Time modifiers: the short texts that name a point in time in searches and
// stored objects ("now", "-24h", "-1d@d", "@w1", "2024-01-02T10:00:00Z",
// "1700000000.5").
//
//   absl::TimeZone berlin;
//   absl::LoadTimeZone("Europe/Berlin", &berlin);
//   auto t = spl::ParseTimeIn("-1d@d", absl::Now(), berlin);  // yesterday's local midnight
//
//   auto steps = spl::ParseRelative("-7d@w1");                // for relative_time()
//   absl::Time back = spl::ApplyRelative(*steps, t0, zone);
//
// Wall-clock forms and calendar steps are read in the given zone (UTC when
// none is given). Calendar arithmetic rolls over rather than clamping: 31
// January plus one month is 2 or 3 March. All functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"

namespace orvanel::spl {

// The unit of a relative step; other packages rely on the numbers.
enum class TimeUnit : int {
  kSecond = 0,
  kMinute = 1,
  kHour = 2,
  kDay = 3,
  kWeek = 4,
  kMonth = 5,
  kQuarter = 6,
  kYear = 7,
};

// Calendar steps (days to years) past this count are taken as this count.
inline constexpr int64_t kMaxCalendarSteps = 1'000'000'000;

// One step of a relative modifier: an offset ("-2h": N -2, Unit hour) or a
// snap ("@w1": Snap, Unit week, Weekday 1).
struct RelStep {
  bool Snap = false;
  int64_t N = 0;          // signed count of an offset step; 0 for a snap
  TimeUnit Unit = TimeUnit::kSecond;
  int Weekday = 0;        // target day of a week snap, 0 Sunday .. 6 Saturday

  friend bool operator==(const RelStep&, const RelStep&) = default;
};

// Resolves a time modifier against now in zone.
base::Result<absl::Time> ParseTimeIn(std::string_view text, absl::Time now,
                                     absl::TimeZone zone = absl::UTCTimeZone());

// Reads the relative grammar only ("now", "+"/"-" offsets, "@" snaps).
base::Result<std::vector<RelStep>> ParseRelative(std::string_view text);

// Applies the steps in order to t, on the wall clock of zone. Cannot fail.
absl::Time ApplyRelative(std::span<const RelStep> steps, absl::Time t,
                         absl::TimeZone zone = absl::UTCTimeZone());

}  // namespace orvanel::spl
