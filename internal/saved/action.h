// The actions of an alert: what a firing does, and the checks that bring an
// action into its stored form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::saved {

// Limits on an action's sends, and where its mails may go.
struct Limits {
  int64_t MaxPerRun = 0;   // 1 to 1000; 0: the default of send planning
  int64_t MaxPerHour = 0;  // 1 to 100000; 0: none
  int64_t MaxPerDay = 0;   // 1 to 100000; 0: none
  std::vector<std::string> AllowedDomains;  // email only

  bool empty() const {
    return MaxPerRun == 0 && MaxPerHour == 0 && MaxPerDay == 0 && AllowedDomains.empty();
  }
  base::Status validate();
};
ORV_JSON(Limits, F("max_per_run", &Limits::MaxPerRun, kOmitEmpty),
         F("max_per_hour", &Limits::MaxPerHour, kOmitEmpty),
         F("max_per_day", &Limits::MaxPerDay, kOmitEmpty),
         F("allowed_domains", &Limits::AllowedDomains, kOmitEmpty))
inline bool IsEmptyJSON(const Limits& l) { return l.empty(); }

struct Action {
  std::string Type;
  std::string URL;  // webhook; sealed at rest
  bool URLSet = false;  // never stored: a view that hid a stored URL
  std::vector<std::string> To;
  std::string Subject;
  bool AttachCSV = false;
  std::string Destination;
  std::string Mention;
  std::vector<std::string> Fields;
  int64_t Rows = 0;
  std::vector<std::string> Severities;
  std::string Resolve;
  std::string Mode;
  std::vector<std::string> Cc;
  std::string Message;
  std::map<std::string, std::string> BodyFields;
  std::optional<Limits> Limit;  // "limits"

  // Checks and normalises in place; a plain error (no position).
  base::Status validate();
  base::Status checkBodyFields();
  base::Status validateDestination();
};
ORV_JSON(Action, F("type", &Action::Type), F("url", &Action::URL, kOmitEmpty),
         F("url_set", &Action::URLSet, kOmitEmpty), F("to", &Action::To, kOmitEmpty),
         F("subject", &Action::Subject, kOmitEmpty), F("attach_csv", &Action::AttachCSV, kOmitEmpty),
         F("destination", &Action::Destination, kOmitEmpty),
         F("mention", &Action::Mention, kOmitEmpty), F("fields", &Action::Fields, kOmitEmpty),
         F("rows", &Action::Rows, kOmitEmpty), F("severities", &Action::Severities, kOmitEmpty),
         F("resolve", &Action::Resolve, kOmitEmpty), F("mode", &Action::Mode, kOmitEmpty),
         F("cc", &Action::Cc, kOmitEmpty), F("message", &Action::Message, kOmitEmpty),
         F("body_fields", &Action::BodyFields, kOmitEmpty), F("limits", &Action::Limit, kOmitEmpty))

// The action types and modes, in the order messages list them.
extern const std::vector<std::string> kActionTypes;
extern const std::vector<std::string> kModes;
// The keys a webhook body has of its own (25).
extern const std::vector<std::string> kPayloadKeys;

// At most 10 actions, each checked on a copy; a ValidationError with the
// position of the first failure.
base::Result<std::vector<Action>> ValidateActions(const std::vector<Action>& actions);

// The kept, trimmed entries; label opens every message ("recipient", "copy").
base::Result<std::vector<std::string>> checkRecipients(const std::vector<std::string>& entries,
                                                       std::string_view label);

}  // namespace orvanel::saved
