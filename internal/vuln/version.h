// The orders and scores of the vulnerability area: version order per
// ecosystem (Debian's for Debian and Ubuntu, semantic versions for the rest),
// the severity names and their rank, CVSS v3 base scores, and the one error
// for input a user can correct.
//
//   if (vuln::Compare("Debian:12", have, fixed) < 0) ...   // still affected
//   auto [score, ok] = vuln::CVSS3("CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H");  // 9.8, true
//   vuln::AtLeast(vuln::SeverityOf(score), "high");          // true
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/error.h"

namespace orvanel::vuln {

// Bad input of the vulnerability area, answered with 400 and kind "invalid".
inline constexpr base::Kind kErrInvalid{"vuln_invalid", "the vulnerability input is not valid",
                                        base::Category::kValidation};

// One sentence for the user; the error's message is Msg unchanged.
struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};

// An error of kind kErrInvalid carrying a ValidationError of msg.
base::Error Invalid(std::string msg);
// The ValidationError inside err (also when wrapped), or null.
const ValidationError* AsValidationError(const base::Error& err);

template <typename... Args>
base::Error invalid(fmt::format_string<Args...> f, Args&&... args) {
  return Invalid(fmt::format(f, std::forward<Args>(args)...));
}

// -1, 0 or +1 as a orders before, equal to or after b in the ecosystem's
// order. Never fails: any two strings have an order.
int Compare(std::string_view ecosystem, std::string_view a, std::string_view b);

// The severity names in rank order.
inline constexpr std::string_view kSeverities[] = {"critical", "high", "medium", "low", "unknown"};
// The rank of a name in kSeverities; names outside it rank as "unknown".
int SeverityRank(std::string_view severity);
// The severity of a CVSS score.
std::string_view SeverityOf(double score);
// Whether a finding of severity reaches the alerting threshold min ("none"
// or empty: nothing does; "unknown" never does).
bool AtLeast(std::string_view severity, std::string_view min);

struct CVSSScore {
  double score = 0;
  bool ok = false;
};
// The CVSS v3.1 base score of a "CVSS:3.x/..." vector, or ok false when the
// vector cannot be scored.
CVSSScore CVSS3(std::string_view vector);

// The date of t in UTC as year-month-day; empty for the zero time.
std::string day(absl::Time t);

}  // namespace orvanel::vuln
