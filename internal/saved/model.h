// Saved searches: a query, or the name of one of the engine's health checks,
// with an optional schedule and an optional alert. Validate both checks and
// normalises a search; what it leaves is what the store keeps.
//
//   saved::Search s{.Title = "Failed sign-ins", .Owner = "ann", .Query = "index=_audit"};
//   if (auto st = s.Validate(); !st) {
//     if (auto* v = saved::AsValidationError(st.error())) ...  // 400 with v->Msg
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>
#include <re2/re2.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/saved/action.h"

namespace orvanel::saved {

// The kind of every ValidationError: invalid input, answered with 400.
inline constexpr base::Kind kErrInvalid{"invalid", "the saved search is not valid",
                                        base::Category::kValidation};

// One sentence saying what is wrong; the error's message is Msg.
struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};

// An error of kind kErrInvalid carrying a ValidationError.
base::Error Invalid(std::string msg);
// The ValidationError inside err (also when wrapped), or null.
const ValidationError* AsValidationError(const base::Error& err);

struct Schedule {
  std::string Cron;
  std::string TZ;  // IANA name; empty: UTC
  bool Enabled = false;

  base::Status validate();
};
ORV_JSON(Schedule, F("cron", &Schedule::Cron), F("tz", &Schedule::TZ, kOmitEmpty),
         F("enabled", &Schedule::Enabled))

// UTC for no schedule, no zone or a zone that does not load.
absl::TimeZone Location(const Schedule* s);
// Empty for no schedule; the raw text when it does not parse.
std::string Describe(const Schedule* s);

struct InboxOptions {
  bool Off = false;
  bool On = false;
  bool Whole = false;
  std::vector<std::string> GroupBy;
};
ORV_JSON(InboxOptions, F("off", &InboxOptions::Off, kOmitEmpty), F("on", &InboxOptions::On, kOmitEmpty),
         F("whole", &InboxOptions::Whole, kOmitEmpty),
         F("group_by", &InboxOptions::GroupBy, kOmitEmpty))

struct Alert {
  std::string Condition;
  std::string Op;
  double Value = 0;  // always written: a count compared to 0 is a threshold, not an absent one
  std::string Status;
  std::string Severity;
  int64_t ThrottleS = 0;
  std::vector<std::string> ThrottleFields;
  std::vector<Action> Actions;  // written as [] when empty
  std::optional<InboxOptions> Inbox;

  base::Status validate();
};
ORV_JSON(Alert, F("condition", &Alert::Condition), F("op", &Alert::Op, kOmitEmpty),
         F("value", &Alert::Value), F("status", &Alert::Status, kOmitEmpty),
         F("severity", &Alert::Severity), F("throttle_s", &Alert::ThrottleS, kOmitEmpty),
         F("throttle_fields", &Alert::ThrottleFields, kOmitEmpty), F("actions", &Alert::Actions),
         F("inbox", &Alert::Inbox, kOmitEmpty))

struct Correlation {
  std::string Type;
  std::vector<std::string> GroupBy;
  std::string Metric;
  std::string Timespan;
  std::string Events;

  base::Status validate();
};
ORV_JSON(Correlation, F("type", &Correlation::Type), F("group_by", &Correlation::GroupBy, kOmitEmpty),
         F("metric", &Correlation::Metric), F("timespan", &Correlation::Timespan),
         F("events", &Correlation::Events))

struct Search {
  std::string ID;
  std::string Title;
  std::string Description;
  std::vector<std::string> Tags;
  std::string Owner;
  bool Shared = false;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  std::string Health;
  std::optional<saved::Schedule> Schedule;
  std::optional<saved::Alert> Alert;
  bool Builtin = false;
  std::string Detection;
  std::vector<std::string> Attack;
  std::optional<saved::Correlation> Correlation;
  std::string Baseline;
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;

  // Checks and normalises in place; the first failure as a ValidationError.
  base::Status Validate();
};
ORV_JSON(Search, F("id", &Search::ID), F("title", &Search::Title),
         F("description", &Search::Description, kOmitEmpty), F("tags", &Search::Tags, kOmitEmpty),
         F("owner", &Search::Owner), F("shared", &Search::Shared), F("query", &Search::Query, kOmitEmpty),
         F("earliest", &Search::Earliest, kOmitEmpty), F("latest", &Search::Latest, kOmitEmpty),
         F("health", &Search::Health, kOmitEmpty), F("schedule", &Search::Schedule, kOmitEmpty),
         F("alert", &Search::Alert, kOmitEmpty), F("builtin", &Search::Builtin, kOmitEmpty),
         F("detection", &Search::Detection, kOmitEmpty), F("attack", &Search::Attack, kOmitEmpty),
         F("correlation", &Search::Correlation, kOmitEmpty), F("baseline", &Search::Baseline, kOmitEmpty),
         F("created_at", &Search::CreatedAt), F("updated_at", &Search::UpdatedAt),
         F("updated_by", &Search::UpdatedBy, kOmitEmpty))

// The conditions, comparisons and severities, in the order messages list them.
extern const std::vector<std::string> kConditions;
extern const std::vector<std::string> kComparisons;
extern const std::vector<std::string> kSeverities;

// The name rules, compiled once.
bool IsID(std::string_view s);         // ^[a-z0-9][a-z0-9-]{0,62}$
bool IsFieldName(std::string_view s);  // ^[A-Za-z_][A-Za-z0-9_.:@-]{0,63}$
bool IsTag(std::string_view s);
bool IsHealthName(std::string_view s);
bool IsAttackTag(std::string_view s);
bool IsDomain(std::string_view s);

// Package helpers.
std::string lower(std::string_view s);
std::string trim(std::string_view s);
std::string joinList(const std::vector<std::string>& items);  // ", "
bool contains(const std::vector<std::string>& list, std::string_view v);

}  // namespace orvanel::saved
