// The retention policy: how many days events stay in the events table, per
// index and per sourcetype or host inside an index, and how many of those days
// they stay on the host's own disks before the cold tier. Everything here works
// on values; the store (store.h) keeps the policy as "retention.json", ttl.cpp
// compiles it into the table's TTL and preview.h counts what it removes.
//
//   retention::Policy p;
//   p.DefaultDays = 90;
//   p.Indexes["web"] = 30;
//   p.Rules.push_back({.Index = "app", .Host = "fw", .Days = 7});
//   if (auto st = p.Validate(); !st) return st;  // the sentence for the user
//   std::string ttl = p.Clause("cold");          // empty: no TTL at all
//
// Days are whole days from an event's `_time`; 0 means no limit (kept
// forever, never moved).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::retention {

inline constexpr int64_t kMaxDays = 18250;
inline constexpr size_t kMaxRules = 100;
// An exported index keeps this many days past its own, for the nightly export.
inline constexpr int64_t kExportDays = 3;

struct Rule {
  std::string Index;
  std::string Sourcetype;  // empty: any
  std::string Host;        // empty: any
  int64_t Days = 0;

  // "app sourcetype syslog host fw"
  std::string Describe() const;
  // Same index, sourcetype and host; the days are not compared.
  bool same(const Rule& other) const;
  bool operator==(const Rule&) const = default;
};
ORV_JSON(Rule, F("index", &Rule::Index), F("sourcetype", &Rule::Sourcetype, kOmitEmpty),
         F("host", &Rule::Host, kOmitEmpty), F("days", &Rule::Days))

struct Policy {
  int64_t DefaultDays = 0;
  std::map<std::string, int64_t> Indexes;
  int64_t HotDays = 0;
  std::map<std::string, int64_t> Hot;
  // In list order, the first rule that matches an event decides.
  std::vector<Rule> Rules;
  // Indexes whose days are exported before they leave the table.
  std::vector<std::string> Export;

  // The index's days, or the default's for "default" or "".
  void SetDays(std::string_view name, int64_t days);
  // The first problem, in a sentence without prefix.
  base::Status Validate() const;
  // Export sorted, everything else copied as it is.
  Policy Normalized() const;
  // 16 hex digits of the normalized policy's compact JSON.
  std::string Hash() const;
  // The hash of what the reconciler applies: the cold volume counts only
  // where something moves.
  std::string hashFor(std::string_view cold_volume) const;
  // One line without the hot windows: "default 90 days; app 30 days; ...".
  std::string Describe() const;
  // "hot window 7 days (web 3 days)"; empty when nothing has a hot window.
  std::string DescribeHot() const;
  // The normalized policy with days over kMaxDays read as forever, and the
  // sorted names that were over ("default" for the default).
  std::pair<Policy, std::vector<std::string>> Bounded() const;
  // The index's own days, else the default (the export's days not added).
  int64_t Days(std::string_view index) const;
  bool Exports(std::string_view index) const;
  // days + kExportDays for an exported index when days > 0.
  int64_t keptDays(std::string_view index, int64_t days) const;
  bool Moves() const;
  // Days a day's events stay on the host's disks before the whole day can
  // move; 0 = never.
  int64_t EffectiveHot() const;
  // One retention for every event, so the table may drop a day whole.
  bool DropsWholeParts() const;

  // The TTL text of the events table (ttl.cpp); empty for no TTL.
  std::string Clause(std::string_view cold_volume) const;
  // Its part that moves events to the cold volume; empty when none.
  std::string moveClause(std::string_view cold_volume) const;

  bool operator==(const Policy&) const = default;
};
ORV_JSON(Policy, F("default_days", &Policy::DefaultDays), F("indexes", &Policy::Indexes),
         F("hot_days", &Policy::HotDays, kOmitEmpty), F("hot", &Policy::Hot, kOmitEmpty),
         F("rules", &Policy::Rules, kOmitEmpty), F("export", &Policy::Export, kOmitEmpty))

// A policy that begins to export an index while no export can be made: its
// days would stay in the table for ever.
inline constexpr base::Kind kErrNoExport{"retention_no_export", "the index cannot be exported here",
                                         base::Category::kConflict};
// The one check of every writer of a policy (the API, the command, a
// restore): the indexes that next exports and before did not, refused with
// kErrNoExport while why() (the reason no export can be made, asked only
// when an index begins to be exported) is not empty.
base::Status CheckNewExports(const Policy& before, const Policy& next, const std::function<std::string()>& why);

// "forever", "1 day", "30 days".
std::string DaysText(int64_t days);
// "never moves", or the words of DaysText.
std::string HotText(int64_t days);
// Days typed by a person: "30", "30d", "forever", "never", "0".
base::Result<int64_t> ParseDays(std::string_view text);

// The index name rule: ^[a-z0-9_][a-z0-9_-]{0,62}$.
bool validIndexName(std::string_view name);

}  // namespace orvanel::retention
