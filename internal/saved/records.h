// What a firing is made of and leaves behind: the payload every channel
// shows (and plain webhooks receive as their body), the inbox items it
// refers to, each action's outcome and the holds of the throttle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/saved/model.h"

namespace orvanel::saved {

// One result row: field name to value.
using Row = std::map<std::string, json::Value>;

struct ItemRef {
  int64_t ID = 0;
  std::map<std::string, std::string> Entity;
  std::string Label;
  int64_t Case = 0;
  bool New = false;
  std::string Link;
  std::string CaseLink;
};
ORV_JSON(ItemRef, F("id", &ItemRef::ID), F("entity", &ItemRef::Entity, kOmitEmpty),
         F("label", &ItemRef::Label, kOmitEmpty), F("case", &ItemRef::Case, kOmitEmpty),
         F("new", &ItemRef::New, kOmitEmpty), F("link", &ItemRef::Link, kOmitEmpty),
         F("case_link", &ItemRef::CaseLink, kOmitEmpty))

// What the throttle held back of one search or group since its last firing.
// Matches counts each event once: a held run's window shares events with the
// run before it (held or fired), whose rows' prints Seen keeps.
struct Held {
  int64_t Matches = 0;
  int64_t Runs = 0;
  base::Time Since = base::kZeroTime;
  std::string Seen;
};
ORV_JSON(Held, F("matches", &Held::Matches), F("runs", &Held::Runs), F("since", &Held::Since),
         F("seen", &Held::Seen, kOmitEmpty))

struct Payload {
  std::string Alert;
  std::string Title;
  std::string Description;
  std::string Severity;
  std::string Condition;
  std::string Message;
  int64_t Count = 0;
  base::Time FiredAt = base::kZeroTime;
  std::string Owner;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  std::string Health;
  std::string Host;
  std::string Link;
  std::string Page;
  std::vector<ItemRef> Items;
  std::string Detection;
  std::vector<std::string> Attack;
  std::map<std::string, std::string> Group;
  std::optional<saved::Held> Suppressed;
  std::optional<saved::Correlation> Correlation;
  int64_t RowNumber = 0;  // "row": of an each-row send, from 1
  std::vector<std::string> Columns;
  std::vector<Row> Results;
};
ORV_JSON(Payload, F("alert", &Payload::Alert), F("title", &Payload::Title),
         F("description", &Payload::Description, kOmitEmpty), F("severity", &Payload::Severity),
         F("condition", &Payload::Condition), F("message", &Payload::Message), F("count", &Payload::Count),
         F("fired_at", &Payload::FiredAt), F("owner", &Payload::Owner), F("query", &Payload::Query, kOmitEmpty),
         F("earliest", &Payload::Earliest, kOmitEmpty), F("latest", &Payload::Latest, kOmitEmpty),
         F("health", &Payload::Health, kOmitEmpty), F("host", &Payload::Host), F("link", &Payload::Link, kOmitEmpty),
         F("page", &Payload::Page, kOmitEmpty), F("items", &Payload::Items, kOmitEmpty),
         F("detection", &Payload::Detection, kOmitEmpty), F("attack", &Payload::Attack, kOmitEmpty),
         F("group", &Payload::Group, kOmitEmpty), F("suppressed", &Payload::Suppressed, kOmitEmpty),
         F("correlation", &Payload::Correlation, kOmitEmpty), F("row", &Payload::RowNumber, kOmitEmpty),
         F("columns", &Payload::Columns), F("results", &Payload::Results))

// Handed to the chat and paging sender; not written as JSON.
struct Firing {
  saved::Payload Payload;
  std::vector<Row> Rows;  // every row of the send, not cut to 50
  std::vector<ItemRef> Items;
};

struct ActionResult {
  std::string Type;
  std::string Target;
  std::string Group;
  std::string Error;
  std::string Skipped;
  std::string Mode;
  int64_t Sent = 0;
  int64_t Failed = 0;
  std::vector<std::string> To;
  int64_t Duplicates = 0;
  int64_t Empty = 0;
  int64_t Refused = 0;
  int64_t Limited = 0;
  std::string Limit;
  std::vector<std::string> Notes;
};
ORV_JSON(ActionResult, F("type", &ActionResult::Type), F("target", &ActionResult::Target, kOmitEmpty),
         F("group", &ActionResult::Group, kOmitEmpty), F("error", &ActionResult::Error, kOmitEmpty),
         F("skipped", &ActionResult::Skipped, kOmitEmpty), F("mode", &ActionResult::Mode, kOmitEmpty),
         F("sent", &ActionResult::Sent, kOmitEmpty), F("failed", &ActionResult::Failed, kOmitEmpty),
         F("to", &ActionResult::To, kOmitEmpty), F("duplicates", &ActionResult::Duplicates, kOmitEmpty),
         F("empty", &ActionResult::Empty, kOmitEmpty), F("refused", &ActionResult::Refused, kOmitEmpty),
         F("limited", &ActionResult::Limited, kOmitEmpty), F("limit", &ActionResult::Limit, kOmitEmpty),
         F("notes", &ActionResult::Notes, kOmitEmpty))

// A channel that chose not to send; the send counts as skipped, not failed.
inline constexpr base::Kind kErrSkipped{"skipped", "the send was skipped"};
struct SkipError : base::Detail {
  std::string Reason;
  const std::string& Error() const { return Reason; }
};
// An error of kind kErrSkipped whose message is the reason.
base::Error Skip(std::string reason);
const SkipError* AsSkipError(const base::Error& err);

// The JSON of these records as alerts write it: "<", ">" and "&" escaped,
// map keys sorted (also inside result values), record fields in order.
base::Result<std::string> MarshalAlertJSON(const Payload& p);
template <typename T>
base::Result<std::string> MarshalAlertJSON(const T& v) {
  return json::Marshal(v, json::EncodeOptions{.escape_html = true});
}

}  // namespace orvanel::saved
