// Feed removal and edits of hand-kept lists. A removal is refused while the
// feed refreshes; list edits may run during a refresh, the list document's
// versions keeping both whole.
//
//   auto r = m.EditList("hand", {.Text = "evil.test\n198.51.100.7"});
//   ORV_CHECK(m.Delete(ctx, "hand", "admin"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/intel/parse.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// A hand-kept list holds at most this many items; an edit's text at most
// this many bytes.
inline constexpr size_t kListLimit = 200000;
inline constexpr size_t kListTextLimit = size_t{200} << 20;

// One edit of a hand-kept list.
struct ListChange {
  std::string Text;
  std::string Format;
  std::optional<intel::Mapping> Mapping;
  bool Replace = false;
  std::vector<std::string> Remove;
  int64_t Confidence = 0;
  std::string Threat;
  std::vector<std::string> Tags;
};
ORV_JSON(ListChange, F("text", &ListChange::Text), F("format", &ListChange::Format, kOmitEmpty),
         F("mapping", &ListChange::Mapping, kOmitEmpty), F("replace", &ListChange::Replace, kOmitEmpty),
         F("remove", &ListChange::Remove, kOmitEmpty), F("confidence", &ListChange::Confidence, kOmitEmpty),
         F("threat", &ListChange::Threat, kOmitEmpty), F("tags", &ListChange::Tags, kOmitEmpty))

struct ListResult {
  int64_t Added = 0, Updated = 0, Removed = 0, Skipped = 0, Total = 0;
  std::vector<std::string> Notes;
  bool operator==(const ListResult&) const = default;
};
ORV_JSON(ListResult, F("added", &ListResult::Added), F("updated", &ListResult::Updated),
         F("removed", &ListResult::Removed), F("skipped", &ListResult::Skipped), F("total", &ListResult::Total),
         F("notes", &ListResult::Notes, kOmitEmpty))

// An interval in words: "day", "3 days", "hour", "6 hours", "15 minutes".
std::string everyWords(int64_t seconds);

}  // namespace orvanel::intel
