/*
 * Turns a short time text into an instant. ParseTimeIn tries "now", then the absolute forms, then
 * epoch seconds, and hands what is left to the relative grammar. That grammar yields a list of
 * steps, which ApplyRelative folds over the starting instant, passing each result to the next step
 * through addUnit or snap. Both do calendar work on the civil time of the zone and come back to an
 * instant through FromWall or SnapWall, which settle gaps and doubled hours. Counts and instants
 * are bounded on the way in, so the steps need no error path.
 */
#include "internal/spl/timemod.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <string>
#include <utility>

#include <absl/time/civil_time.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::spl {
namespace {

using absl::CivilSecond;

// Counts and instants beyond these are not meaningful modifiers; they are
// clamped or left alone so that the calendar arithmetic never overflows.
constexpr int64_t kMaxCalendarSeconds = 100'000'000'000'000'000;  // about 3e9 years
// Kept below kMaxCalendarSeconds, so an instant read from epoch seconds still passes CalendarSafe
// and can be moved or snapped by later calendar steps.
constexpr double kMaxEpochSeconds = 1e16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsNow(std::string_view s) {
  std::string l = AsciiLower(s);
  return l == "now" || l == "now()";
}

std::optional<TimeUnit> parseUnit(std::string_view word) {
  struct Name {
    std::string_view word;
    TimeUnit unit;
  };
  // The size must equal the number of entries. A larger one would leave empty words at the end,
  // and a missing unit, as in "-24", would then match one of them and read as seconds instead of
  // failing.
  static constexpr std::array<Name, 34> kNames{{
      {"s", TimeUnit::kSecond},      {"sec", TimeUnit::kSecond},
      {"secs", TimeUnit::kSecond},   {"second", TimeUnit::kSecond},
      {"seconds", TimeUnit::kSecond}, {"m", TimeUnit::kMinute},
      {"min", TimeUnit::kMinute},    {"mins", TimeUnit::kMinute},
      {"minute", TimeUnit::kMinute}, {"minutes", TimeUnit::kMinute},
      {"h", TimeUnit::kHour},        {"hr", TimeUnit::kHour},
      {"hrs", TimeUnit::kHour},      {"hour", TimeUnit::kHour},
      {"hours", TimeUnit::kHour},    {"d", TimeUnit::kDay},
      {"day", TimeUnit::kDay},       {"days", TimeUnit::kDay},
      {"w", TimeUnit::kWeek},        {"week", TimeUnit::kWeek},
      {"weeks", TimeUnit::kWeek},    {"mon", TimeUnit::kMonth},
      {"month", TimeUnit::kMonth},   {"months", TimeUnit::kMonth},
      {"q", TimeUnit::kQuarter},     {"qtr", TimeUnit::kQuarter},
      {"qtrs", TimeUnit::kQuarter},  {"quarter", TimeUnit::kQuarter},
      {"quarters", TimeUnit::kQuarter}, {"y", TimeUnit::kYear},
      {"yr", TimeUnit::kYear},       {"yrs", TimeUnit::kYear},
      {"year", TimeUnit::kYear},     {"years", TimeUnit::kYear},
  }};
  std::string l = AsciiLower(word);
  for (const auto& n : kNames) {
    if (n.word == l) return n.unit;
  }
  return std::nullopt;
}

// A wall-clock time in zone to an instant, resolved as Go's time.Date does:
// the offset in effect at the wall time read as UTC, looked up once more at
// the instant that offset gives. Out-of-range fields roll over (day 31 of
// February is 2 or 3 March).
absl::Time FromWall(const CivilSecond& cs, absl::Duration sub, absl::TimeZone zone) {
  absl::Time as_utc = absl::FromCivil(cs, absl::UTCTimeZone());
  // Berlin, 2024-03-31 02:30, which the clocks skip: 02:30 UTC has offset +2, and 00:30 UTC, two
  // hours earlier, has +1, so the result is 01:30 UTC, shown as 03:30. The second lookup is what
  // corrects a first guess taken on the wrong side of a change.
  int offset = zone.At(as_utc).offset;
  offset = zone.At(as_utc - absl::Seconds(offset)).offset;
  return as_utc - absl::Seconds(offset) + sub;
}

bool CalendarSafe(absl::Time t) {
  // The strict comparisons also turn away the infinite past and future that saturated duration
  // arithmetic can produce.
  return t > absl::FromUnixSeconds(-kMaxCalendarSeconds) &&
         t < absl::FromUnixSeconds(kMaxCalendarSeconds);
}

// A snapped wall-clock time keeps t's own offset when it exists with it, so a
// snap inside the doubled hour of a change back from summer time stays in the
// same pass and never moves the time forward.
absl::Time SnapWall(const CivilSecond& cs, absl::Time t, absl::TimeZone zone) {
  // At 02:30:15 in the first pass of Berlin's doubled hour (00:30:15 UTC, offset +2), "@h" gives
  // 02:00 less two hours, 00:00 UTC, where +2 still holds. FromWall would pick the second pass,
  // 01:00 UTC, which is later than t.
  int offset = zone.At(t).offset;
  absl::Time keep = absl::FromCivil(cs, absl::UTCTimeZone()) - absl::Seconds(offset);
  // The offsets differ when a change lies between the snapped time and t. Noon in Berlin on
  // 2024-03-31 has +2, but that day's midnight has +1, so "@d" must look the offset up afresh or
  // land an hour early.
  if (zone.At(keep).offset == offset) return keep;
  return FromWall(cs, absl::ZeroDuration(), zone);
}

int64_t Clamp(int64_t n, int64_t limit) { return n > limit ? limit : (n < -limit ? -limit : n); }

// Go's t.AddDate(years, months, days) on the wall clock of zone.
absl::Time AddDate(absl::Time t, int64_t years, int64_t months, int64_t days,
                   absl::TimeZone zone) {
  // An instant out of range comes back unchanged, so a calendar step on it has no effect rather
  // than failing.
  if (!CalendarSafe(t)) return t;
  auto ci = zone.At(t);
  const CivilSecond& c = ci.cs;
  // The three counts are added to the fields before CivilSecond normalizes them once: 31 January
  // 2024 plus one month is first 31 February, then 2 March. The clock fields stay as they are,
  // which is why a day step keeps the time of day across a change of offset.
  CivilSecond moved(c.year() + years, c.month() + months, c.day() + days, c.hour(), c.minute(),
                    c.second());
  return FromWall(moved, ci.subsecond, zone);
}

absl::Time addUnit(absl::Time t, int64_t n, TimeUnit unit, absl::TimeZone zone) {
  // The clamp bounds the calendar units, so that 7 * c and 3 * c below cannot overflow. The clock
  // units use n itself.
  int64_t c = Clamp(n, kMaxCalendarSteps);
  switch (unit) {
    case TimeUnit::kSecond:
      return t + absl::Seconds(n);
    case TimeUnit::kMinute:
      // The count becomes a Duration before it is multiplied, because Duration saturates to
      // infinity where the int64_t product would overflow. These units are elapsed time: "-24h"
      // across a change of offset lands on another wall-clock hour, unlike "-1d".
      return t + absl::Seconds(n) * 60;
    case TimeUnit::kHour:
      return t + absl::Seconds(n) * 3600;
    case TimeUnit::kDay:
      return AddDate(t, 0, 0, c, zone);
    case TimeUnit::kWeek:
      return AddDate(t, 0, 0, 7 * c, zone);
    case TimeUnit::kMonth:
      return AddDate(t, 0, c, 0, zone);
    case TimeUnit::kQuarter:
      return AddDate(t, 0, 3 * c, 0, zone);
    case TimeUnit::kYear:
      return AddDate(t, c, 0, 0, zone);
  }
  return t;
}

absl::Time snap(absl::Time t, TimeUnit unit, int weekday, absl::TimeZone zone) {
  if (!CalendarSafe(t)) return t;
  const CivilSecond c = zone.At(t).cs;
  switch (unit) {
    case TimeUnit::kSecond:
      // CivilSecond has no fraction, so going through it is what drops the part below a second.
      return SnapWall(c, t, zone);
    case TimeUnit::kMinute:
      // The coarser civil type cuts the lower fields, and widening it back to CivilSecond fills
      // them with their smallest values.
      return SnapWall(absl::CivilMinute(c), t, zone);
    case TimeUnit::kHour:
      return SnapWall(absl::CivilHour(c), t, zone);
    case TimeUnit::kDay:
      return SnapWall(absl::CivilDay(c), t, zone);
    case TimeUnit::kWeek: {
      // absl counts Monday as 0; the modifier counts Sunday as 0.
      int today = (static_cast<int>(absl::GetWeekday(absl::CivilDay(c))) + 1) % 7;
      // Days back to the latest target weekday, 0 to 6. On a Sunday (0) with target Monday (1) it
      // is (0 - 1 + 7) % 7 = 6; on the target day itself it is 0, which gives that day's midnight.
      // Adding 7 keeps the remainder from going negative.
      int back = (today - weekday + 7) % 7;
      return SnapWall(absl::CivilDay(c) - back, t, zone);
    }
    case TimeUnit::kMonth:
      return SnapWall(absl::CivilMonth(c), t, zone);
    case TimeUnit::kQuarter:
      // The first month of the quarter by integer division: August gives (8 - 1) / 3 * 3 + 1 = 7.
      return SnapWall(CivilSecond(c.year(), (c.month() - 1) / 3 * 3 + 1, 1, 0, 0, 0), t, zone);
    case TimeUnit::kYear:
      return SnapWall(absl::CivilYear(c), t, zone);
  }
  return t;
}

// ---- absolute forms ----

// A cursor over the text of one absolute form; every reader consumes only on
// success.
struct Scan {
  std::string_view s;
  size_t i = 0;

  bool End() const { return i == s.size(); }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  std::optional<int> Fixed(int n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!IsDigit(s[i + k])) return std::nullopt;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return v;
  }
  // One or two digits.
  std::optional<int> Short() {
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    int v = s[i++] - '0';
    if (i < s.size() && IsDigit(s[i])) v = v * 10 + (s[i++] - '0');
    return v;
  }
  // A point or a comma and one or more digits, of which the first nine count.
  std::optional<int64_t> Fraction() {
    if (i + 1 >= s.size() || (s[i] != '.' && s[i] != ',') || !IsDigit(s[i + 1])) {
      return std::nullopt;
    }
    ++i;
    int64_t ns = 0;
    int digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // Digits past the ninth are consumed but dropped, so the value is cut, not rounded, and ns
      // stays below one billion.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Pads to nanoseconds: ".5" leaves 5 after one digit, and eight more factors of ten make
    // 500000000.
    for (; digits < 9; ++digits) ns *= 10;
    return ns;
  }
};

bool ValidDate(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  absl::CivilDay day(y, m, d);
  // CivilDay normalizes impossible dates, so 2023-02-29 becomes 1 March and no longer matches the
  // fields it was built from.
  return day.month() == m && day.day() == d;
}

struct Clock {
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// hh:mm, then optionally :ss and a fraction; with_seconds tells which.
std::optional<Clock> ReadClock(Scan& sc, bool& with_seconds) {
  Clock c;
  auto h = sc.Short();
  // On failure the cursor may already stand past the hour; the callers give up on the text then,
  // so nothing is rewound.
  if (!h || *h > 23 || !sc.Lit(':')) return std::nullopt;
  auto m = sc.Fixed(2);
  if (!m || *m > 59) return std::nullopt;
  c.hour = *h;
  c.minute = *m;
  with_seconds = false;
  if (sc.Lit(':')) {
    auto s = sc.Fixed(2);
    if (!s || *s > 59) return std::nullopt;
    c.second = *s;
    with_seconds = true;
    if (auto f = sc.Fraction()) c.nanos = *f;
  }
  return c;
}

absl::Time Wall(int y, int mo, int d, const Clock& c, absl::TimeZone zone) {
  return FromWall(CivilSecond(y, mo, d, c.hour, c.minute, c.second), absl::Nanoseconds(c.nanos),
                  zone);
}

// MM/DD/YYYY and MM/DD/YYYY:hh:mm:ss.
std::optional<absl::Time> SlashForm(std::string_view text, absl::TimeZone zone) {
  Scan sc{text};
  auto mo = sc.Fixed(2);
  if (!mo || !sc.Lit('/')) return std::nullopt;
  auto d = sc.Fixed(2);
  if (!d || !sc.Lit('/')) return std::nullopt;
  auto y = sc.Fixed(4);
  if (!y || !ValidDate(*y, *mo, *d)) return std::nullopt;
  if (sc.End()) return Wall(*y, *mo, *d, Clock{}, zone);
  if (!sc.Lit(':')) return std::nullopt;
  bool with_seconds = false;
  auto c = ReadClock(sc, with_seconds);
  // A clock in this form must have seconds, though ReadClock also allows a fraction after them.
  if (!c || !with_seconds || !sc.End()) return std::nullopt;
  return Wall(*y, *mo, *d, *c, zone);
}

// YYYY-MM-DD, optionally followed by "T" or blanks and a clock; after "T"
// and seconds, a zone suffix "Z" or ±hh:mm may follow.
std::optional<absl::Time> DashForm(std::string_view text, absl::TimeZone zone) {
  Scan sc{text};
  auto y = sc.Fixed(4);
  if (!y || !sc.Lit('-')) return std::nullopt;
  auto mo = sc.Fixed(2);
  if (!mo || !sc.Lit('-')) return std::nullopt;
  auto d = sc.Fixed(2);
  if (!d || !ValidDate(*y, *mo, *d)) return std::nullopt;
  if (sc.End()) return Wall(*y, *mo, *d, Clock{}, zone);
  bool t_form = sc.Lit('T');
  if (!t_form) {
    if (!sc.Lit(' ')) return std::nullopt;
    while (sc.Lit(' ')) {
    }
  }
  bool with_seconds = false;
  auto c = ReadClock(sc, with_seconds);
  if (!c) return std::nullopt;
  if (sc.End()) return Wall(*y, *mo, *d, *c, zone);
  // Anything left after the clock can only be a zone suffix, so "2024-01-02T10:00Z", without
  // seconds, is refused.
  if (!t_form || !with_seconds) return std::nullopt;
  if (sc.Lit('Z')) {
    if (!sc.End()) return std::nullopt;
    return Wall(*y, *mo, *d, *c, absl::UTCTimeZone());
  }
  int sign = sc.Lit('+') ? 1 : (sc.Lit('-') ? -1 : 0);
  if (sign == 0) return std::nullopt;
  auto oh = sc.Fixed(2);
  if (!oh || !sc.Lit(':')) return std::nullopt;
  auto om = sc.Fixed(2);
  // Offsets of 24 hours or 60 minutes are written by some and accepted.
  if (!om || *oh > 24 || *om > 60 || !sc.End()) return std::nullopt;
  // The fields are read as UTC and the written offset taken away, so 10:00:00+02:00 is 08:00 UTC
  // and the zone argument plays no part.
  return Wall(*y, *mo, *d, *c, absl::UTCTimeZone()) - sign * absl::Seconds(*oh * 3600 + *om * 60);
}

std::optional<absl::Time> parseAbsolute(std::string_view text, absl::TimeZone zone) {
  // No text fits both forms: one needs a slash as its third character, the other a digit.
  if (auto t = SlashForm(text, zone)) return t;
  return DashForm(text, zone);
}

// ---- epoch seconds ----

bool DecimalNumber(std::string_view s) {
  // Stricter than strtod, which would also take signs, hexadecimal, "inf" and "nan". "5." and
  // "1e3" pass; ".5" and "1e" do not.
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// The seconds of a decimal text, or nullopt when it is no number (or too
// large for a double).
std::optional<absl::Time> EpochSeconds(std::string_view s) {
  if (!DecimalNumber(s)) return std::nullopt;
  // Made once and kept for the life of the process. It fixes the point as the decimal mark,
  // whatever locale the process has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(s);
  double f = strtod_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(f)) return std::nullopt;
  // Must come before the cast, since converting a double outside the int64_t range is undefined
  // behavior.
  f = std::min(f, kMaxEpochSeconds);
  auto sec = static_cast<int64_t>(f);
  // A double near 1.7e9 is spaced about 0.24 microseconds apart, so finer digits of a present-day
  // epoch time are already lost here.
  auto nsec = static_cast<int64_t>((f - static_cast<double>(sec)) * 1e9);
  return absl::FromUnixSeconds(sec) + absl::Nanoseconds(nsec);
}

base::Result<std::vector<RelStep>> ParseRelativeTrimmed(std::string_view s) {
  if (IsNow(s)) return std::vector<RelStep>{};
  if (s.empty() || (s[0] != '+' && s[0] != '-' && s[0] != '@')) {
    return base::Failf("{} is not a relative time modifier", base::Quote(s));
  }
  std::vector<RelStep> steps;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '+' || c == '-') {
      ++i;
      size_t start = i;
      int64_t n = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        int d = s[i] - '0';
        // Saturates at the largest int64_t and stays there for further digits. As n never exceeds
        // that value, negating it below cannot overflow.
        n = n > (std::numeric_limits<int64_t>::max() - d) / 10
                ? std::numeric_limits<int64_t>::max()
                : n * 10 + d;
      }
      // A sign without digits counts as one, so "-d" is "-1d"; a written zero stays zero.
      if (i == start) n = 1;
      size_t word_start = i;
      while (i < s.size() && IsLetter(s[i])) ++i;
      std::string_view word = s.substr(word_start, i - word_start);
      auto unit = parseUnit(word);
      if (!unit) {
        return base::Failf("unknown time unit {} in {}", base::Quote(word), base::Quote(s));
      }
      steps.push_back(RelStep{.Snap = false, .N = c == '-' ? -n : n, .Unit = *unit});
    } else if (c == '@') {
      ++i;
      size_t word_start = i;
      while (i < s.size() && IsLetter(s[i])) ++i;
      std::string_view word = s.substr(word_start, i - word_start);
      int weekday = 0;
      // The letter loop stops at the digit, so it is picked up here for words beginning with w,
      // "@week1" included. Both 0 and 7 mean Sunday. One digit is taken, so the 2 of "@w12" is
      // reported as unexpected on the next round.
      if (!word.empty() && (word[0] == 'w' || word[0] == 'W') && i < s.size() && IsDigit(s[i])) {
        int d = s[i] - '0';
        if (d > 7) return base::Failf("bad weekday in {}", base::Quote(s));
        weekday = d % 7;
        ++i;
      }
      auto unit = parseUnit(word);
      if (!unit) {
        return base::Failf("unknown snap unit {} in {}", base::Quote(word), base::Quote(s));
      }
      steps.push_back(RelStep{.Snap = true, .N = 0, .Unit = *unit, .Weekday = weekday});
    } else {
      size_t width = 0;
      base::DecodeRune(s.substr(i), &width);
      return base::Failf("unexpected {} in time modifier {}", base::Quote(s.substr(i, width)),
                         base::Quote(s));
    }
  }
  return steps;
}

}  // namespace

base::Result<std::vector<RelStep>> ParseRelative(std::string_view text) {
  return ParseRelativeTrimmed(base::TrimSpace(text));
}

absl::Time ApplyRelative(std::span<const RelStep> steps, absl::Time t, absl::TimeZone zone) {
  // Order matters: from noon in UTC, "-1h@d" gives the same day's midnight, while "@d-1h" gives
  // 23:00 of the day before.
  for (const RelStep& step : steps) {
    t = step.Snap ? snap(t, step.Unit, step.Weekday, zone) : addUnit(t, step.N, step.Unit, zone);
  }
  return t;
}

base::Result<absl::Time> ParseTimeIn(std::string_view text, absl::Time now, absl::TimeZone zone) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail("empty time modifier");
  if (IsNow(s)) return now;
  if (auto t = parseAbsolute(s, zone)) return *t;
  std::string rel;
  char first = s[0];
  if (first == '+' || first == '-' || first == '@') {
    rel = s;
  } else if (IsDigit(first)) {
    // A bare number is an instant, so "15" is fifteen seconds after the epoch. Text that fails
    // here goes on with a plus in front, and error messages quote it in that form.
    if (auto t = EpochSeconds(s)) return *t;
    // "15m" reads as fifteen minutes after now.
    rel = "+" + std::string(s);
  } else {
    return base::Failf("unrecognized time modifier {}", base::Quote(s));
  }
  auto steps = ParseRelativeTrimmed(rel);
  if (!steps) return std::unexpected(std::move(steps).error());
  return ApplyRelative(*steps, now, zone);
}

}  // namespace orvanel::spl
