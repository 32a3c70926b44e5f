// What a policy would do to the events already in the table, before it is
// applied: per rule, per named index and for the default, how many events it
// decides, how many are past their days now and how many reach them within a
// day. One query counts it all, deciding each event as the TTL clause does.
//
//   auto p = retention::RunPreview(ctx, client, "orvanel", "", policy);
//   if (!p) return p.error();        // the validation message, or ClickHouse's
//   std::string text;
//   p->Print(&text);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/retention/policy.h"

namespace orvanel::retention {

struct PreviewEntry {
  std::string Kind;  // "rule", "index" or "default"
  std::string Describe;
  std::string Index;  // empty for the default
  int64_t Rule = 0;   // a rule's place from 0
  int64_t Days = 0;   // kept days: an exported index's include the export's 3
  int64_t Events = 0;
  int64_t Due = 0;
  int64_t NextDay = 0;
  std::string Oldest;  // as ClickHouse writes a date-time; set with events only
  bool operator==(const PreviewEntry&) const = default;
};
ORV_JSON(PreviewEntry, F("kind", &PreviewEntry::Kind), F("describe", &PreviewEntry::Describe),
         F("index", &PreviewEntry::Index, kOmitEmpty), F("rule", &PreviewEntry::Rule),
         F("days", &PreviewEntry::Days), F("events", &PreviewEntry::Events), F("due", &PreviewEntry::Due),
         F("next_day", &PreviewEntry::NextDay), F("oldest", &PreviewEntry::Oldest, kOmitEmpty))

struct Preview {
  std::vector<PreviewEntry> Entries;  // rules, named indexes, the default
  int64_t Events = 0;
  int64_t Due = 0;
  int64_t NextDay = 0;
  bool WholeDays = false;  // DropsWholeParts of the policy
  absl::Time At = base::kZeroTime;

  // The preview as a table for people, appended to out.
  void Print(std::string* out) const;
};
ORV_JSON(Preview, F("entries", &Preview::Entries), F("events", &Preview::Events), F("due", &Preview::Due),
         F("next_day", &Preview::NextDay), F("whole_days", &Preview::WholeDays), F("at", &Preview::At))

// Validates the policy, then counts over database.table ("" is "events"). The
// caller's context bounds the query.
base::Result<Preview> RunPreview(const base::Context& ctx, const ch::Client& client, std::string_view database,
                                 std::string_view table, const Policy& policy);

// The entries without counts, and the condition of every entry but the last
// (the default).
std::pair<std::vector<PreviewEntry>, std::vector<std::string>> previewEntries(const Policy& policy);
// The query and the entries it numbers.
std::pair<std::string, std::vector<PreviewEntry>> previewSQL(const Policy& policy, std::string_view database,
                                                             std::string_view table);

}  // namespace orvanel::retention
