/*
 * Finds bucket starts by flooring a time's distance from a fixed origin, counted in months for
 * calendar units and in elapsed time for the rest. The zoned variants move the wall clock into
 * UTC, reuse that arithmetic and convert the resulting date back. Stepping to the next bucket adds
 * to the time it is given without aligning it, so callers pass a bucket start.
 */
#include "internal/exec/span.h"

namespace orvanel::exec {

namespace {

// C++ gives % the sign of the dividend; this keeps the result in 0..m-1 for positive m: -1 mod 3
// is 2.
int64_t FloorMod(int64_t a, int64_t m) {
  int64_t r = a % m;
  return r < 0 ? r + m : r;
}

int64_t MonthsPerBucket(const spl::Span& s) {
  if (s.Unit == "QUARTER") return 3 * s.N;
  if (s.Unit == "YEAR") return 12 * s.N;
  return s.N;
}

bool IsUTC(const std::optional<absl::TimeZone>& zone) {
  return !zone || *zone == absl::UTCTimeZone() || zone->name() == "UTC";
}

// The epoch itself was a Thursday, so weeks need a Monday of their own to count from.
const base::Time kWeekOrigin = absl::FromCivil(absl::CivilDay(1970, 1, 5), absl::UTCTimeZone());

}  // namespace

base::Time bucket(const spl::Span& s, base::Time t) {
  if (s.Calendar()) {
    absl::CivilMonth m = absl::ToCivilMonth(t, absl::UTCTimeZone());
    // Months since January 1970. December 1969 is -1; for a quarter FloorMod gives 2, so the start
    // is -3, October 1969.
    int64_t k = (m.year() * 12 + m.month()) - (1970 * 12 + 1);
    int64_t start = k - FloorMod(k, MonthsPerBucket(s));
    return absl::FromCivil(absl::CivilMonth(1970, 1) + start, absl::UTCTimeZone());
  }
  const base::Time origin = s.Unit == "WEEK" ? kWeekOrigin : absl::UnixEpoch();
  absl::Duration d = t - origin;
  absl::Duration w = absl::FromChrono(s.Dur);
  // Floored, so a time before the origin goes down to its bucket's start.
  return origin + absl::Floor(d, w);
}

base::Time bucketIn(const spl::Span& s, base::Time t, std::optional<absl::TimeZone> zone) {
  if (IsUTC(zone) || !s.Zoned()) return bucket(s, t);
  // The UTC instant with the same wall clock, bucketed, gives the local date.
  absl::TimeZone::CivilInfo ci = zone->At(t);
  base::Time wall = absl::FromCivil(ci.cs, absl::UTCTimeZone()) + ci.subsecond;
  absl::CivilDay day = absl::ToCivilDay(bucket(s, wall), absl::UTCTimeZone());
  // If the zone skips that midnight, FromCivil returns the instant of the change.
  return absl::FromCivil(day, *zone);
}

base::Time next(const spl::Span& s, base::Time t) {
  if (!s.Calendar()) return t + absl::FromChrono(s.Dur);
  absl::CivilSecond cs = absl::ToCivilSecond(t, absl::UTCTimeZone());
  // CivilSecond normalizes overflow: November plus 3 is month 14, February of the next year.
  absl::CivilSecond moved(cs.year(), cs.month() + MonthsPerBucket(s), cs.day(), cs.hour(),
                          cs.minute(), cs.second());
  return absl::FromCivil(moved, absl::UTCTimeZone()) + (t - absl::FromCivil(cs, absl::UTCTimeZone()));
}

base::Time nextIn(const spl::Span& s, base::Time t, std::optional<absl::TimeZone> zone) {
  if (IsUTC(zone)) return next(s, t);
  if (!s.Zoned()) return t + absl::FromChrono(s.Dur);
  absl::TimeZone::CivilInfo ci = zone->At(t);
  const absl::CivilSecond cs = ci.cs;
  int64_t months = 0, days = 0;
  if (s.Unit == "DAY") {
    days = s.N;
  } else if (s.Unit == "WEEK") {
    days = 7 * s.N;
  } else {
    months = MonthsPerBucket(s);
  }
  absl::CivilSecond moved(cs.year(), cs.month() + months, cs.day() + days, cs.hour(), cs.minute(),
                          cs.second());
  return absl::FromCivil(moved, *zone) + ci.subsecond;
}

}  // namespace orvanel::exec
