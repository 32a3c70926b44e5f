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

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/intel/fetch.h"
#include "internal/intel/parse.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// An edit based on an older version of the feed than the one stored.
inline constexpr base::Kind ErrFeedChanged{"feed_changed", "the feed changed since it was loaded; reload and try again",
                                           base::Category::kConflict};

inline constexpr size_t kFeedsLimit = 100;

// A partial update of a feed: absent fields are left alone.
struct Change {
  std::optional<std::string> Name, Description, URL, Format;
  std::optional<intel::Mapping> Mapping;
  std::optional<intel::Auth> Auth;
  std::optional<int64_t> Every, Confidence;
  std::optional<bool> SourceConfidence;
  std::optional<int64_t> ExpireDays;
  std::optional<bool> Keep;
  std::optional<std::vector<std::string>> Types;
  std::optional<bool> Enabled;
  std::optional<std::string> Collection;
  base::Time UpdatedAt = base::kZeroTime;  // zero: no guard against concurrent edits
};
ORV_JSON(Change, F("name", &Change::Name, kOmitEmpty), F("description", &Change::Description, kOmitEmpty),
         F("url", &Change::URL, kOmitEmpty), F("format", &Change::Format, kOmitEmpty),
         F("mapping", &Change::Mapping, kOmitEmpty), F("auth", &Change::Auth, kOmitEmpty),
         F("every", &Change::Every, kOmitEmpty), F("confidence", &Change::Confidence, kOmitEmpty),
         F("source_confidence", &Change::SourceConfidence, kOmitEmpty),
         F("expire_days", &Change::ExpireDays, kOmitEmpty), F("keep", &Change::Keep, kOmitEmpty),
         F("types", &Change::Types, kOmitEmpty), F("enabled", &Change::Enabled, kOmitEmpty),
         F("collection", &Change::Collection, kOmitEmpty), F("updated_at", &Change::UpdatedAt))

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
