/*
 * Turns five-field cron text into one bit set per field and answers from these whether a minute is
 * due and which due minute lies next or before. ParseCron fills a Cron by way of parseCronField
 * and cronNum; Matches, Next and Prev share matchesCivil, so they agree on what is due. The
 * searches walk real time and read the local clock at each step, which is how hours that a zone
 * repeats or skips come out right. Describe works from the kept text, not from the sets.
 */
#include "internal/saved/cron.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/number.h"

namespace orvanel::saved {
namespace {

// Both bounds are inclusive. Day of week goes up to 7 because Sunday may be written as 0 or 7.
struct FieldDef {
  std::string_view name;
  int lo, hi;
};
constexpr FieldDef kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12}, {"day of week", 0, 7}};

// A run of blanks separates once, so no empty fields arise. The views point into s, which must
// outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Empty pieces are kept, unlike in splitFields: "1,,2" gives "1", "" and "2", and cronNum then
// refuses the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Go's weekday numbering: Sunday 0.
int weekday(const absl::CivilDay& d) {
  // absl's weekday enum starts at Monday, so a plain cast would not give the cron numbers.
  switch (absl::GetWeekday(d)) {
    case absl::Weekday::sunday: return 0;
    case absl::Weekday::monday: return 1;
    case absl::Weekday::tuesday: return 2;
    case absl::Weekday::wednesday: return 3;
    case absl::Weekday::thursday: return 4;
    case absl::Weekday::friday: return 5;
    case absl::Weekday::saturday: return 6;
  }
  return 0;
}

absl::Time floorMinute(absl::Time t) {
  // Floor rounds towards the past, also for times before 1970, where truncation would move them
  // forward.
  return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Minutes(1));
}

}  // namespace

bool isNum(std::string_view text) { return static_cast<bool>(base::ParseInt(text, 10, 64)); }

base::Result<int> cronNum(std::string_view text, std::string_view name, int lo, int hi) {
  (void)name;
  auto n = base::ParseInt(text, 10, 64);
  if (!n) {
    // A decimal integer too large for any field is still out of bounds, not
    // "not a number".
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // The parse fails both for text and for numbers beyond 64 bits; a digits-only check tells them
    // apart, so "MON" is not a number but twenty nines are outside the bounds.
    bool all = !digits.empty();
    for (char c : digits) all = all && c >= '0' && c <= '9';
    if (all && !(text.size() > 1 && text[0] == '-')) {
      return base::Failf("{} is outside {} to {}", digits, lo, hi);
    }
    return base::Failf("{} is not a number", base::Quote(text));
  }
  if (*n < lo || *n > hi) return base::Failf("{} is outside {} to {}", *n, lo, hi);
  // The bounds check above makes this narrowing lossless.
  return static_cast<int>(*n);
}

// The list elements are joined into one set with bit v standing for value v, so duplicates and
// overlaps do no harm. The bounds must stay within 0 to 63.
base::Result<CronField> parseCronField(std::string_view field, std::string_view name, int lo, int hi) {
  CronField out;
  for (std::string_view elem : split(field, ',')) {
    std::string_view range = elem;
    int64_t step = 1;
    bool hasStep = false;
    if (size_t slash = elem.find('/'); slash != std::string_view::npos) {
      hasStep = true;
      range = elem.substr(0, slash);
      std::string_view st = elem.substr(slash + 1);
      auto n = base::ParseInt(st, 10, 64);
      if (n) {
        step = *n;
      } else {
        bool all = !st.empty();
        for (char c : st) all = all && c >= '0' && c <= '9';
        if (!all) return base::Failf("{}: the step after / is a number from 1", base::Quote(elem));
        step = std::numeric_limits<int64_t>::max();  // a huge step: the start alone
      }
      // A step of 0 would keep the loop below from ending.
      if (step < 1) return base::Failf("{}: the step after / is a number from 1", base::Quote(elem));
    }
    int start = 0, end = 0;
    if (range == "*") {
      start = lo;
      end = hi;
      if (!hasStep) out.star = true;
    } else if (size_t dash = range.find('-'); dash == std::string_view::npos) {
      start = ORV_TRY(cronNum(range, name, lo, hi));
      // With a step, a single number is the start of a series up to the upper bound: minute "5/15"
      // gives 5, 20, 35, 50.
      end = hasStep ? hi : start;
    } else {
      start = ORV_TRY(cronNum(range.substr(0, dash), name, lo, hi));
      end = ORV_TRY(cronNum(range.substr(dash + 1), name, lo, hi));
      if (end < start) return base::Failf("{}: the range runs backwards", base::Quote(elem));
    }
    for (int64_t v = start; v <= end;) {
      out.set |= uint64_t{1} << v;
      // Tested before adding, so that the largest step cannot overflow v. For "5/15" the loop
      // stops at 50, as 59 - 50 is less than 15.
      if (end - v < step) break;
      v += step;
    }
  }
  return out;
}

base::Result<Cron> ParseCron(std::string_view text) {
  auto fields = splitFields(text);
  if (fields.size() != 5) {
    return base::Fail("a schedule is five fields: minute hour day-of-month month day-of-week");
  }
  Cron c;
  // Rejoined with single blanks, which gives differently spaced inputs the same expression.
  for (size_t i = 0; i < 5; ++i) {
    if (i) c.expr_ += ' ';
    c.expr_ += fields[i];
  }
  CronField parsed[5];
  for (size_t i = 0; i < 5; ++i) {
    auto f = parseCronField(fields[i], kFields[i].name, kFields[i].lo, kFields[i].hi);
    // The field's name is put in front here, as in "minute: 61 is outside 0 to 59"; the helpers
    // leave it out of their messages.
    if (!f) return base::Wrap(std::move(f).error(), kFields[i].name);
    parsed[i] = *f;
  }
  c.minutes_ = parsed[0].set;
  c.hours_ = parsed[1].set;
  c.doms_ = parsed[2].set;
  c.months_ = parsed[3].set;
  c.dows_ = parsed[4].set;
  c.domStar_ = parsed[2].star;
  c.dowStar_ = parsed[4].star;
  // weekday gives 0 for Sunday, so a 7 must also set bit 0 or it would match no day.
  if (has(c.dows_, 7)) c.dows_ |= 1;
  return c;
}

bool Cron::matchesCivil(const absl::CivilMinute& cm) const {
  if (!has(minutes_, cm.minute()) || !has(hours_, cm.hour()) || !has(months_, cm.month())) return false;
  // A bare "*" in one day field leaves the choice to the other. When both are restricted, either
  // one is enough: "0 0 13 * 5" is due on the 13th and on Fridays.
  if (domStar_ && dowStar_) return true;
  if (domStar_) return has(dows_, weekday(absl::CivilDay(cm)));
  if (dowStar_) return has(doms_, cm.day());
  return has(doms_, cm.day()) || has(dows_, weekday(absl::CivilDay(cm)));
}

bool Cron::Matches(absl::Time t, absl::TimeZone zone) const {
  if (expr_.empty()) return false;
  return matchesCivil(absl::ToCivilMinute(t, zone));
}

absl::Time Cron::Next(absl::Time t, absl::TimeZone zone, int64_t* examined) const {
  if (expr_.empty()) return base::kZeroTime;
  // Starting at the following minute keeps the result strictly after t: 10:10:00 starts at 10:11,
  // 10:07:30 at 10:08.
  absl::Time cand = floorMinute(t) + absl::Minutes(1);
  absl::CivilSecond s = absl::ToCivilSecond(cand, zone);
  // The limit is a year and a day on the local clock; civil time normalizes a day past the month's
  // end. A 29 February further off is not found.
  absl::Time end = absl::FromCivil(
      absl::CivilSecond(s.year() + 1, s.month(), s.day() + 1, s.hour(), s.minute(), s.second()), zone);
  while (cand < end) {
    // Counts the candidates tried, so a month or hour passed over in one jump adds one.
    if (examined) ++*examined;
    absl::CivilMinute cm = absl::ToCivilMinute(cand, zone);
    absl::Time next;
    if (!has(months_, cm.month())) {
      // Jumps to the next month's first local minute, since no minute of this month can be due.
      next = absl::FromCivil(absl::CivilSecond(absl::CivilMonth(cm) + 1), zone);
    } else if (!has(hours_, cm.hour())) {
      next = absl::FromCivil(absl::CivilSecond(absl::CivilHour(cm) + 1), zone);
    } else {
      if (matchesCivil(cm)) return cand;
      // Inside an hour that may be due the step is a real minute, so both passes of a repeated
      // hour are tried.
      next = cand + absl::Minutes(1);
    }
    // A civil time the zone's rules map back into an hour already passed
    // still moves the search on.
    cand = next > cand ? next : cand + absl::Minutes(1);
  }
  return base::kZeroTime;
}

absl::Time Cron::Prev(absl::Time t, absl::Time bound, absl::TimeZone zone) const {
  if (expr_.empty()) return base::kZeroTime;
  // Starts before t's own minute, so that minute is left out even when t has seconds.
  absl::Time cand = floorMinute(t) - absl::Minutes(1);
  // The bound itself is excluded. It is also the one limit on how far back the search goes, so a
  // distant bound can mean a long walk.
  while (cand > bound) {
    absl::CivilMinute cm = absl::ToCivilMinute(cand, zone);
    absl::Time next;
    if (!has(months_, cm.month())) {
      // A minute before the month's start is the last minute of the month before.
      next = absl::FromCivil(absl::CivilSecond(absl::CivilMonth(cm)), zone) - absl::Minutes(1);
    } else if (has(hours_, cm.hour())) {
      if (matchesCivil(cm)) return cand;
      next = cand - absl::Minutes(1);
    } else {
      next = absl::FromCivil(absl::CivilSecond(absl::CivilHour(cm)), zone) - absl::Minutes(1);
    }
    // Going back by at least a minute keeps the loop ending whatever the zone maps the hour's
    // start to.
    cand = next < cand ? next : cand - absl::Minutes(1);
  }
  return base::kZeroTime;
}

std::string pad(std::string_view text) {
  if (text.size() == 1) return "0" + std::string(text);
  return std::string(text);
}

std::string ordinal(std::string_view d) {
  std::string s(d);
  if (s.empty()) return s + "th";
  char last = s.back();
  // The tens digit decides: 11 takes "th" while 21 takes "st".
  bool teen = s.size() >= 2 && s[s.size() - 2] == '1';  // 11th, 12th, 13th
  if (last == '1' && !teen) return s + "st";
  if (last == '2' && !teen) return s + "nd";
  if (last == '3' && !teen) return s + "rd";
  return s + "th";
}

std::string dayNames(std::string_view w) {
  if (w == "1-5") return "weekday";
  // Eight entries, so that 7 can index Sunday as 0 does; "0,7" therefore names Sunday twice.
  static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday",  "Wednesday",
                                       "Thursday", "Friday", "Saturday", "Sunday"};
  std::string out;
  for (std::string_view day : split(w, ',')) {
    auto n = base::ParseInt(day, 10, 64);
    // Guards the index below. Ranges other than "1-5" fail to parse and end here too, and the
    // empty result sends Describe on to its later forms.
    if (!n || *n < 0 || *n > 7) return "";
    if (!out.empty()) out += ", ";
    out += kNames[*n];
  }
  return out;
}

std::string Cron::Describe() const {
  auto f = splitFields(expr_);
  if (f.size() != 5) return expr_;
  std::string_view M = f[0], H = f[1], D = f[2], Mo = f[3], W = f[4];
  // The forms are compared as text, so an equal schedule written differently, such as "0-59" for
  // the minute, gets the plain cron wording.
  bool dayStars = D == "*" && Mo == "*" && W == "*";
  if (dayStars && M == "*" && H == "*") return "every minute";
  if (dayStars && H == "*" && M.starts_with("*/")) {
    std::string_view n = M.substr(2);
    if (n == "1") return "every minute";
    return fmt::format("every {} minutes", n);
  }
  if (dayStars && H == "*" && isNum(M)) return "every hour at :" + pad(M);
  if (dayStars && isNum(M) && H.starts_with("*/")) {
    return fmt::format("every {} hours at :{}", H.substr(2), pad(M));
  }
  if (dayStars && isNum(M) && isNum(H)) return fmt::format("every day at {}:{}", pad(H), pad(M));
  if (D == "*" && Mo == "*" && isNum(M) && isNum(H)) {
    std::string names = dayNames(W);
    if (!names.empty()) return fmt::format("every {} at {}:{}", names, pad(H), pad(M));
  }
  if (W == "*" && Mo == "*" && isNum(M) && isNum(H) && isNum(D)) {
    return fmt::format("on the {} of every month at {}:{}", ordinal(D), pad(H), pad(M));
  }
  return "cron " + expr_;
}

}  // namespace orvanel::saved
