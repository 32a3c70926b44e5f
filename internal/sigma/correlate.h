// A correlation rule converted into one scheduled search: the named rules'
// events (each marked with the rules it really matches when there are
// several), the fields they carry under other names copied into the
// correlation's names, a sliding window count per group in time order, and
// one row per group with the window's start, end and peak count. Like
// Convert, it never fails as a call: the Result holds the three searches or
// the problems.
//
//   std::vector<sigma::Ref> refs = resolve(rule.Correlation->Rules);
//   sigma::Result r = sigma::ConvertCorrelation(rule, refs, every_minutes);
//   if (r.Problems.empty()) schedule(r.Query);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sigma/compiled.h"
#include "internal/sigma/convert.h"
#include "internal/sigma/rule.h"

namespace orvanel::sigma {

// One rule a correlation names, as the caller resolved it.
struct Ref {
  std::string Name;                 // exactly as written in the correlation's rules
  std::string Title;                // of the detection holding it; empty when none
  std::optional<sigma::Rule> Rule;  // none: no stored rule has that name or id
  sigma::Options Options;           // the settings the rule runs under on its own
};

// The names the searches make.
inline constexpr std::string_view kRuleFlag = "sigma_rule_";  // + n, from 1
inline constexpr std::string_view kSeen = "seen_";            // + n, temporal
inline constexpr std::string_view kEventCount = "event_count";
inline constexpr std::string_view kValueCount = "value_count";
inline constexpr std::string_view kRulesSeen = "rules_seen";
inline constexpr std::string_view kFirstEnd = "first_end";
inline constexpr std::string_view kWindowEnd = "window_end";
inline constexpr std::string_view kWindowStart = "window_start";
// The scheduled search's own: a window end before the run's period, and the
// latest such end within one time span of a row (an earlier run's window).
inline constexpr std::string_view kEarlierEnd = "earlier_end";
inline constexpr std::string_view kReportedEnd = "reported_end";

// rule: the correlation rule; refs: one per name of its rules, in order;
// every: the run period in minutes.
Result ConvertCorrelation(const sigma::Rule& rule, const std::vector<Ref>& refs, int every);

// Whether the name can stand as a group-by field of a search.
bool splField(std::string_view name);
// The name as the target of an eval assignment: plain, or in single quotes.
std::string evalTarget(std::string_view name);

}  // namespace orvanel::sigma
