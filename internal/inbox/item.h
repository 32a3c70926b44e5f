// Inbox items: one per alerting entity of a rule, with its firings, a sample
// of the rows behind them, its triage state and its log.
//
// Items are stored as compact JSON in the field order below; the optional
// members are left out when empty.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::inbox {

// The kind of every ValidationError: invalid input, answered with 400.
inline constexpr base::Kind kErrInvalid{"invalid", "the inbox change is not valid",
                                        base::Category::kValidation};
inline constexpr base::Kind kErrNoSuchItem{"no_such_item", "no such item", base::Category::kNotFound};
inline constexpr base::Kind kErrKeptChanging{
    "item_kept_changing", "the item kept changing while this change was made; try again",
    base::Category::kConflict};

// One sentence shown to the user; the error's message is Msg.
struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};
// An error of kind kErrInvalid carrying a ValidationError.
base::Error Invalid(std::string msg);
template <typename... Args>
base::Error Invalidf(fmt::format_string<Args...> f, Args&&... args) {
  return Invalid(fmt::format(f, std::forward<Args>(args)...));
}
// The ValidationError inside err (also when wrapped), or null.
const ValidationError* AsValidationError(const base::Error& err);

inline constexpr std::array<std::string_view, 5> Statuses = {"new", "in_progress", "resolved",
                                                             "false_positive", "benign"};
inline constexpr std::array<std::string_view, 5> Severities = {"info", "low", "medium", "high",
                                                               "critical"};

// Bounds of every stored item.
inline constexpr size_t kMaxHits = 60;
inline constexpr size_t kMaxActivity = 300;
inline constexpr size_t kMaxRows = 50;
inline constexpr size_t kMaxRowsBytes = 65536;
inline constexpr size_t kMaxColumns = 100;
inline constexpr size_t kMaxTags = 20;
inline constexpr size_t kMaxGroupBy = 5;
inline constexpr size_t kMaxRowValue = 1024;
inline constexpr size_t kMaxSeen = 5000;  // the engine's cap on a search's events

// One firing filed on an item.
struct Hit {
  base::Time At = base::kZeroTime;
  int64_t Count = 0;
  std::string Via;
};
ORV_JSON(Hit, F("at", &Hit::At), F("count", &Hit::Count), F("via", &Hit::Via, kOmitEmpty))

// One kept result row.
struct Row {
  base::Time At = base::kZeroTime;
  std::map<std::string, json::Value> Fields;
};
ORV_JSON(Row, F("at", &Row::At), F("fields", &Row::Fields))

// One entry of an item's log; By is empty for the system.
struct Activity {
  base::Time At = base::kZeroTime;
  std::string By;
  std::string Kind;
  std::string From;
  std::string To;
  std::string Text;
  std::vector<std::string> Mentions;
};
ORV_JSON(Activity, F("at", &Activity::At), F("by", &Activity::By, kOmitEmpty),
         F("kind", &Activity::Kind), F("from", &Activity::From, kOmitEmpty),
         F("to", &Activity::To, kOmitEmpty), F("text", &Activity::Text, kOmitEmpty),
         F("mentions", &Activity::Mentions, kOmitEmpty))

struct Item {
  int64_t ID = 0;
  std::string Key;
  std::string Source;
  std::string Rule;
  std::string RuleTitle;
  std::string Detection;
  std::vector<std::string> Attack;
  std::string Severity;
  std::map<std::string, std::string> Entity;
  std::string EntityLabel;
  std::vector<std::string> GroupBy;
  bool Overflow = false;
  std::string Status;
  std::string Assignee;
  std::vector<std::string> Tags;
  std::optional<base::Time> SnoozedUntil;
  std::string Resolution;
  int64_t Case = 0;
  int64_t Previous = 0;
  base::Time FirstSeen = base::kZeroTime;
  base::Time LastSeen = base::kZeroTime;
  int64_t Count = 0;
  int64_t Events = 0;
  std::string Message;
  std::string LastVia;
  std::vector<Hit> Hits;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  std::string Health;
  std::string Host;
  std::string Link;
  std::vector<std::string> Indexes;
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
  // The prints of the last firing's rows (rowPrint, 12 hex digits each,
  // sorted, at most kMaxSeen): a throttle-held run finds again the events its
  // window shares with the run before, and they are not counted or kept twice.
  // Stored only: every answer leaves it out.
  std::string Seen;
  base::Time CreatedAt = base::kZeroTime;
  std::optional<base::Time> AckAt;
  std::string AckBy;
  std::optional<base::Time> ResolvedAt;
  std::string ResolvedBy;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;
  std::vector<inbox::Activity> Activity;

  // The status is not a closing one.
  bool Open() const;
  // Snoozed at t: snoozed_until is set and t lies before it.
  bool SnoozedAt(base::Time t) const;
  // A copy without columns, rows, prints and activity, for lists.
  Item Summary() const;
};
ORV_JSON(Item, F("id", &Item::ID), F("key", &Item::Key), F("source", &Item::Source),
         F("rule", &Item::Rule), F("rule_title", &Item::RuleTitle),
         F("detection", &Item::Detection, kOmitEmpty), F("attack", &Item::Attack, kOmitEmpty),
         F("severity", &Item::Severity), F("entity", &Item::Entity, kOmitEmpty),
         F("entity_label", &Item::EntityLabel, kOmitEmpty),
         F("group_by", &Item::GroupBy, kOmitEmpty), F("overflow", &Item::Overflow, kOmitEmpty),
         F("status", &Item::Status), F("assignee", &Item::Assignee, kOmitEmpty),
         F("tags", &Item::Tags, kOmitEmpty), F("snoozed_until", &Item::SnoozedUntil, kOmitEmpty),
         F("resolution", &Item::Resolution, kOmitEmpty), F("case", &Item::Case, kOmitEmpty),
         F("previous", &Item::Previous, kOmitEmpty), F("first_seen", &Item::FirstSeen),
         F("last_seen", &Item::LastSeen), F("count", &Item::Count), F("events", &Item::Events),
         F("message", &Item::Message, kOmitEmpty), F("last_via", &Item::LastVia, kOmitEmpty),
         F("hits", &Item::Hits, kOmitEmpty), F("query", &Item::Query, kOmitEmpty),
         F("earliest", &Item::Earliest, kOmitEmpty), F("latest", &Item::Latest, kOmitEmpty),
         F("health", &Item::Health, kOmitEmpty), F("host", &Item::Host, kOmitEmpty),
         F("link", &Item::Link, kOmitEmpty), F("indexes", &Item::Indexes, kOmitEmpty),
         F("columns", &Item::Columns, kOmitEmpty), F("rows", &Item::Rows, kOmitEmpty),
         F("seen", &Item::Seen, kOmitEmpty), F("created_at", &Item::CreatedAt), F("ack_at", &Item::AckAt, kOmitEmpty),
         F("ack_by", &Item::AckBy, kOmitEmpty), F("resolved_at", &Item::ResolvedAt, kOmitEmpty),
         F("resolved_by", &Item::ResolvedBy, kOmitEmpty), F("updated_at", &Item::UpdatedAt),
         F("updated_by", &Item::UpdatedBy, kOmitEmpty),
         F("activity", &Item::Activity, kOmitEmpty))

// The label an item shows in place of its entity to a caller who may not
// read its events.
inline constexpr std::string_view kHiddenEntity = "(not shown: your index access does not cover these events)";
// What the item's events gave it taken out, for such a caller: the rows,
// the columns, the entity's values, the label and key made of them.
void HideEvents(Item& it);

// "resolved", "false_positive" and "benign" close an item.
bool Closed(std::string_view status);
// 0 for "info" to 4 for "critical"; -1 for anything else.
int SeverityRank(std::string_view severity);
// "inbox/items/<id>.json".
std::string itemDoc(int64_t id);

// Holds an item to the stored bounds: the last 60 hits, the first and last
// 299 activity entries, the newest 50 rows and then no more rows than fit in
// 64 KiB of JSON (one row always stays).
void trimItem(Item& it);

// The stored form: compact JSON with <, > and & escaped.
base::Result<std::string> EncodeItem(const Item& it);

}  // namespace orvanel::inbox
