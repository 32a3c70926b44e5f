// Changes people make to items (status, assignee, severity, tags, snooze,
// resolution, comments) and the notices they send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/inbox/item.h"
#include "internal/json/json.h"

namespace orvanel::inbox {

// An absent optional leaves that part of the item alone; present and empty
// clears it.
struct Change {
  std::optional<std::string> Status;
  std::optional<std::string> Resolution;
  std::optional<std::string> Assignee;
  std::optional<std::string> Severity;
  std::optional<std::vector<std::string>> Tags;
  std::vector<std::string> AddTags;
  std::vector<std::string> RemoveTags;
  std::optional<base::Time> SnoozeUntil;
  std::string Comment;

  // Validates and normalises in place; a ValidationError on failure.
  base::Status Check();
  // Sets nothing: no field present, no tags to add or remove, a blank comment.
  bool Empty() const;
};
ORV_JSON(Change, F("status", &Change::Status, kOmitEmpty),
         F("resolution", &Change::Resolution, kOmitEmpty),
         F("assignee", &Change::Assignee, kOmitEmpty), F("severity", &Change::Severity, kOmitEmpty),
         F("tags", &Change::Tags, kOmitEmpty), F("add_tags", &Change::AddTags, kOmitEmpty),
         F("remove_tags", &Change::RemoveTags, kOmitEmpty),
         F("snooze_until", &Change::SnoozeUntil, kOmitEmpty),
         F("comment", &Change::Comment, kOmitEmpty))

// One message to one recipient (an account, or "role:" and a role).
struct Notice {
  std::string To;
  base::Time At = base::kZeroTime;
  std::string By;
  std::string Kind;
  int64_t Item = 0;
  int64_t Case = 0;
  std::string Title;
  std::string Text;
  std::string Severity;
  // Accounts already told of this change, the actor among them; never stored.
  std::vector<std::string> Skip;
};
ORV_JSON(Notice, F("to", &Notice::To), F("at", &Notice::At), F("by", &Notice::By, kOmitEmpty),
         F("kind", &Notice::Kind), F("item", &Notice::Item, kOmitEmpty),
         F("case", &Notice::Case, kOmitEmpty), F("title", &Notice::Title),
         F("text", &Notice::Text, kOmitEmpty), F("severity", &Notice::Severity, kOmitEmpty))

// Changes the item in place and gives the new activity entries. Validates
// nothing: Check the change first.
std::vector<Activity> apply(Item& it, std::string_view actor, base::Time now, const Change& c);
// Whether the change would alter the item; nothing is stored or told.
bool WouldChange(const Item& it, std::string_view actor, const Change& c);
// The distinct names mentioned with "@", in order of first appearance.
std::vector<std::string> Mentions(std::string_view text);

// Each tag trimmed, lower-cased and checked; empty ones and repeats dropped.
base::Status normaliseTags(std::vector<std::string>& tags);
// The list joined by ", ".
std::string joinedList(std::span<const std::string_view> list);

// "#<id> <rule title>", with " (<entity label>)" when there is one.
std::string itemTitle(const Item& it);
// "in progress", "false positive", other statuses as they are.
std::string StatusText(std::string_view status);
// "the <role> team" for "role:<role>", other assignees as they are.
std::string assigneeText(std::string_view assignee);
// More than n code points: the first n and "…".
std::string clip(std::string_view text, size_t n);

inline constexpr size_t kMaxResolution = 4000;
inline constexpr size_t kMaxComment = 8000;

}  // namespace orvanel::inbox
