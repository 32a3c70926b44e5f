// The inbox metrics: what is open now and what happened inside a window of
// whole UTC days, from the items and cases the caller read.
//
//   auto m = inbox::Compute(*store->SharedItems(), *store->Cases(), 30, absl::Now());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <memory>

#include "internal/base/text.h"
#include "internal/inbox/case.h"
#include "internal/inbox/item.h"
#include "internal/json/json.h"

namespace orvanel::inbox {

struct Durations {
  int64_t N = 0;
  double Median = 0;  // seconds, rounded to whole ones
  double Mean = 0;
  double P90 = 0;
};
ORV_JSON(Durations, F("n", &Durations::N), F("median_s", &Durations::Median), F("mean_s", &Durations::Mean),
         F("p90_s", &Durations::P90))

struct Day {
  std::string Date;  // 2025-03-01
  int64_t Created = 0;
  int64_t Closed = 0;
  int64_t Firings = 0;
};
ORV_JSON(Day, F("day", &Day::Date), F("created", &Day::Created), F("closed", &Day::Closed),
         F("firings", &Day::Firings))

struct RuleStat {
  std::string Rule;
  std::string Title;
  std::string Source;
  std::string Detection;
  std::string Severity;
  int64_t Items = 0;
  int64_t Firings = 0;
  int64_t Open = 0;
  int64_t Closed = 0;
  int64_t Noise = 0;
  double NoiseRate = 0;
};
ORV_JSON(RuleStat, F("rule", &RuleStat::Rule), F("title", &RuleStat::Title), F("source", &RuleStat::Source),
         F("detection", &RuleStat::Detection, kOmitEmpty), F("severity", &RuleStat::Severity),
         F("items", &RuleStat::Items), F("firings", &RuleStat::Firings), F("open", &RuleStat::Open),
         F("closed", &RuleStat::Closed), F("noise", &RuleStat::Noise), F("noise_rate", &RuleStat::NoiseRate))

struct PersonStat {
  std::string Name;  // an account, or "role:" and a role
  int64_t Open = 0;
  int64_t Closed = 0;
  double Resolve = 0;
};
ORV_JSON(PersonStat, F("name", &PersonStat::Name), F("open", &PersonStat::Open), F("closed", &PersonStat::Closed),
         F("resolve_median_s", &PersonStat::Resolve))

struct CaseStat {
  int64_t Open = 0;
  int64_t InProgress = 0;
  int64_t Closed = 0;
  int64_t Opened = 0;
};
ORV_JSON(CaseStat, F("open", &CaseStat::Open), F("in_progress", &CaseStat::InProgress),
         F("closed_in_window", &CaseStat::Closed), F("opened_in_window", &CaseStat::Opened))

struct Metrics {
  int64_t Days = 0;
  base::Time Since = base::kZeroTime;
  int64_t Open = 0;
  std::map<std::string, int64_t> OpenBySeverity;
  std::map<std::string, int64_t> ByStatus;
  int64_t Unassigned = 0;
  int64_t Unacknowledged = 0;
  int64_t Snoozed = 0;
  int64_t Created = 0;
  int64_t Closed = 0;
  int64_t FalsePositives = 0;
  int64_t Benign = 0;
  int64_t Firings = 0;
  Durations Acknowledge;
  Durations Resolve;
  std::vector<Day> Series;
  std::vector<RuleStat> TopRules;
  std::vector<RuleStat> NoisyRules;
  std::vector<PersonStat> Assignees;
  std::vector<Item> OldestOpen;
  CaseStat Cases;
};
ORV_JSON(Metrics, F("days", &Metrics::Days), F("since", &Metrics::Since), F("open", &Metrics::Open),
         F("open_by_severity", &Metrics::OpenBySeverity), F("by_status", &Metrics::ByStatus),
         F("unassigned", &Metrics::Unassigned), F("unacknowledged", &Metrics::Unacknowledged),
         F("snoozed", &Metrics::Snoozed), F("created", &Metrics::Created), F("closed", &Metrics::Closed),
         F("false_positives", &Metrics::FalsePositives), F("benign", &Metrics::Benign),
         F("firings", &Metrics::Firings), F("acknowledge", &Metrics::Acknowledge),
         F("resolve", &Metrics::Resolve), F("series", &Metrics::Series), F("top_rules", &Metrics::TopRules),
         F("noisy_rules", &Metrics::NoisyRules), F("assignees", &Metrics::Assignees),
         F("oldest_open", &Metrics::OldestOpen), F("cases", &Metrics::Cases))

// A window of 0 days or less means 30. The items come in the order Items
// gives them (newest id first): the first item of a rule names it.
Metrics Compute(const std::vector<Item>& items, const std::vector<Case>& cases, int days, base::Time now);
// The same over the store's shared records, without copying them.
Metrics Compute(const std::vector<std::shared_ptr<const Item>>& items, const std::vector<Case>& cases, int days,
                base::Time now);
// Sorts values.
Durations durations(std::vector<double>& values);

}  // namespace orvanel::inbox
