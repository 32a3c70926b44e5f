// Five-field cron expressions: minute hour day-of-month month day-of-week, of
// numbers, "*", ranges, lists and steps. Every clock value is read in the
// zone the caller gives (the schedule's own).
//
//   auto c = saved::ParseCron("*/5 * * * *");
//   absl::Time next = c->Next(absl::Now(), berlin);   // zero time: none within a year
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace orvanel::saved {

class Cron {
 public:
  Cron() = default;  // matches no minute

  // The five fields joined by single blanks.
  const std::string& Expression() const { return expr_; }

  bool Matches(absl::Time t, absl::TimeZone zone) const;
  // The first due minute strictly after t; kZeroTime when none within a
  // year and a day. *examined, when given, counts the minutes looked at.
  absl::Time Next(absl::Time t, absl::TimeZone zone, int64_t* examined = nullptr) const;
  // The latest due minute before t's minute and after bound; kZeroTime when
  // none.
  absl::Time Prev(absl::Time t, absl::Time bound, absl::TimeZone zone) const;
  std::string Describe() const;

 private:
  friend base::Result<Cron> ParseCron(std::string_view text);
  bool matchesCivil(const absl::CivilMinute& cm) const;

  std::string expr_;
  uint64_t minutes_ = 0, hours_ = 0, doms_ = 0, months_ = 0, dows_ = 0;
  bool domStar_ = false, dowStar_ = false;
};

base::Result<Cron> ParseCron(std::string_view text);

// Helpers, shared with the pages that word schedules.
struct CronField {
  uint64_t set = 0;
  bool star = false;  // held a bare "*"
};
base::Result<CronField> parseCronField(std::string_view field, std::string_view name, int lo, int hi);
base::Result<int> cronNum(std::string_view text, std::string_view name, int lo, int hi);
inline bool has(uint64_t set, int64_t n) { return n >= 0 && n < 64 && (set >> n) & 1; }
bool isNum(std::string_view text);
std::string pad(std::string_view text);
std::string ordinal(std::string_view number);
std::string dayNames(std::string_view w);

}  // namespace orvanel::saved
