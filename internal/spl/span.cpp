/*
 * Turns span text into a count, a unit and a duration, and picks automatic spans from a fixed
 * ladder. Both ways yield the same unit strings, so a parsed "5m" equals the ladder's five
 * minutes. The unit views point at string literals, so a Span may outlive the text it was read
 * from.
 */
#include "internal/spl/span.h"

#include <array>

#include <fmt/format.h>

namespace orvanel::spl {

namespace {

struct UnitWord {
  std::string_view word, unit;
  int64_t seconds;  // 0 for the calendar units
};

// The words must be in lower case, as ParseSpan lowers its input before comparing. Note that "m"
// is minutes and "mon" months.
constexpr UnitWord kUnitWords[] = {
    {"s", "SECOND", 1},      {"sec", "SECOND", 1},       {"secs", "SECOND", 1},
    {"second", "SECOND", 1}, {"seconds", "SECOND", 1},   {"m", "MINUTE", 60},
    {"min", "MINUTE", 60},   {"mins", "MINUTE", 60},     {"minute", "MINUTE", 60},
    {"minutes", "MINUTE", 60}, {"h", "HOUR", 3600},      {"hr", "HOUR", 3600},
    {"hrs", "HOUR", 3600},   {"hour", "HOUR", 3600},     {"hours", "HOUR", 3600},
    {"d", "DAY", 86400},     {"day", "DAY", 86400},      {"days", "DAY", 86400},
    {"w", "WEEK", 604800},   {"week", "WEEK", 604800},   {"weeks", "WEEK", 604800},
    {"mon", "MONTH", 0},     {"month", "MONTH", 0},      {"months", "MONTH", 0},
    {"q", "QUARTER", 0},     {"qtr", "QUARTER", 0},      {"quarter", "QUARTER", 0},
    {"quarters", "QUARTER", 0}, {"y", "YEAR", 0},        {"yr", "YEAR", 0},
    {"year", "YEAR", 0},     {"years", "YEAR", 0},
};

// RE2's \s: space, \t, \n, \f, \r.
bool IsRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Span Fixed(int64_t n, std::string_view unit, int64_t seconds) {
  return Span{n, unit, std::chrono::seconds(n * seconds)};
}

// BinsSpan needs ascending order and a nonzero duration in each entry, because it takes the first
// fit and divides by Dur.
const std::array<Span, 14> kLadder = {
    Fixed(1, "SECOND", 1),   Fixed(5, "SECOND", 1),   Fixed(10, "SECOND", 1),
    Fixed(30, "SECOND", 1),  Fixed(1, "MINUTE", 60),  Fixed(5, "MINUTE", 60),
    Fixed(10, "MINUTE", 60), Fixed(30, "MINUTE", 60), Fixed(1, "HOUR", 3600),
    Fixed(4, "HOUR", 3600),  Fixed(12, "HOUR", 3600), Fixed(1, "DAY", 86400),
    Fixed(7, "DAY", 86400),  Fixed(30, "DAY", 86400),
};

}  // namespace

// The letters used here are also words of kUnitWords, so ParseSpan can read the text back.
std::string Span::Text() const {
  std::string_view letter = Unit == "SECOND"   ? "s"
                            : Unit == "MINUTE" ? "m"
                            : Unit == "HOUR"   ? "h"
                            : Unit == "DAY"    ? "d"
                            : Unit == "WEEK"   ? "w"
                            : Unit == "MONTH"  ? "mon"
                            : Unit == "QUARTER" ? "q"
                                                : "y";
  return fmt::format("{}{}", N, letter);
}

base::Result<Span> ParseSpan(std::string_view text) {
  auto bad = [&] { return base::Failf("bad span {}", base::Quote(text)); };
  std::string_view t = base::TrimSpace(text);
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
  std::string_view digits = t.substr(0, i);
  while (i < t.size() && IsRE2Space(t[i])) i++;
  // Whatever follows the digits and spaces has to be letters alone, so "-5m" and "1.5h" fail here
  // on the sign and the dot.
  std::string_view word = t.substr(i);
  if (word.empty()) return bad();
  for (char c : word) {
    if (!IsLetter(c)) return bad();
  }
  // A missing count means 1, but a written zero is refused.
  int64_t n = 1;
  if (!digits.empty()) {
    n = 0;
    for (char c : digits) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return bad();
    }
    if (n == 0) return bad();
  }
  std::string lower(word);
  // Setting bit 0x20 lowers an ASCII letter; the check above has ruled out other characters.
  for (char& c : lower) c = static_cast<char>(c | 0x20);
  for (const UnitWord& u : kUnitWords) {
    if (u.word != lower) continue;
    int64_t nanos = 0;
    // Calendar units multiply by 0 and get the zero duration that Calendar() tests for. For fixed
    // units the product must fit 64 bits of nanoseconds: "106751d" does, "106752d" is a bad span.
    if (__builtin_mul_overflow(n, u.seconds * 1'000'000'000, &nanos)) return bad();
    return Span{n, u.unit, base::Duration(nanos)};
  }
  return base::Failf("unknown span unit {}", base::Quote(word));
}

std::span<const Span> SpanLadder() { return kLadder; }

// For 24 hours and at most 100 buckets, 10 minutes gives 144 and is passed over, while 30 minutes
// gives 48 and is returned.
Span BinsSpan(base::Duration range, int64_t most) {
  for (const Span& s : kLadder) {
    if (range / s.Dur <= most) return s;
  }
  return kLadder.back();
}

}  // namespace orvanel::spl
