// What every reader of findings sees, computed from the stored report,
// decisions, run history and settings at the time given: a `View` per
// finding (its status, a plain-language paragraph and how the fix arrives),
// a `Summary` of counts, a `Check` that says how current the findings are,
// and a `Filter` that narrows and orders views. Nothing here writes.
//
//   auto views = vuln::Views(*decisions, &release, now, *report);
//   auto sum = vuln::Summarize(views);                    // sum.Unaddressed, sum.ByPart, ...
//   auto kept = vuln::Filter{.Q = "openssl", .Severities = {"high"}}.Apply(views);
//   auto check = vuln::CheckState(*history, now, *report, settings);   // check.State: "current", ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/json/json.h"
#include "internal/vuln/records.h"

namespace orvanel::vuln {

// How the fix of a finding arrives.
struct Patch {
  std::string Kind;  // "package", "none", "upgrade", "wait" or "release"
  std::string Text;
  std::string Version;
  std::string Command;
};
ORV_JSON_NAMED(Patch, "vuln.Patch", F("kind", &Patch::Kind), F("text", &Patch::Text),
               F("version", &Patch::Version, kOmitEmpty), F("command", &Patch::Command, kOmitEmpty))

// A finding with what is derived from it; in JSON the finding's own members
// come first, at the top level.
struct View {
  vuln::Finding Finding;
  std::string Status;
  std::optional<vuln::Decision> Decision;
  std::string Plain;
  vuln::Patch Patch;
  bool Returned = false;
};
json::Value ToJSON(const View& v);
base::Status FromJSON(const json::Value& v, View* out);

struct Summary {
  std::map<std::string, int64_t> Open;
  int64_t Unaddressed = 0;
  int64_t Accepted = 0;
  int64_t Mitigated = 0;
  int64_t Recheck = 0;
  int64_t Fixed = 0;
  int64_t Linked = 0;
  int64_t KEV = 0;
  int64_t Patchable = 0;
  std::map<std::string, int64_t> ByPart;
  std::optional<View> Oldest;
  std::optional<vuln::Decision> NextExpiry;
};
ORV_JSON_NAMED(Summary, "vuln.Summary", F("open", &Summary::Open), F("unaddressed", &Summary::Unaddressed),
               F("accepted", &Summary::Accepted), F("mitigated", &Summary::Mitigated),
               F("recheck", &Summary::Recheck), F("fixed", &Summary::Fixed), F("linked", &Summary::Linked),
               F("kev", &Summary::KEV), F("patchable", &Summary::Patchable), F("by_part", &Summary::ByPart),
               F("oldest", &Summary::Oldest, kOmitEmpty), F("next_expiry", &Summary::NextExpiry, kOmitEmpty))

// How current the findings are.
struct Check {
  std::string State;  // "never", "failed", "stale" or "current"
  std::string Text;
  Stamp At;
  Stamp AsOf;
  std::string Source;
  Stamp LastTry;
  std::string Error;
  Stamp Next;
  bool Offline = false;
  std::vector<std::string> Warnings;
};
ORV_JSON_NAMED(Check, "vuln.Check", F("state", &Check::State), F("text", &Check::Text),
               F("at", &Check::At, kOmitEmpty), F("as_of", &Check::AsOf, kOmitEmpty),
               F("source", &Check::Source, kOmitEmpty), F("last_try", &Check::LastTry, kOmitEmpty),
               F("error", &Check::Error, kOmitEmpty), F("next", &Check::Next, kOmitEmpty),
               F("offline", &Check::Offline, kOmitEmpty), F("warnings", &Check::Warnings, kOmitEmpty))

// Narrows and orders views; empty members do not restrict.
struct Filter {
  std::string Q;
  std::vector<std::string> Severities;
  std::vector<std::string> Statuses;
  std::vector<std::string> Parts;
  std::string Reach;  // a reach value, or "can-run"
  bool KEV = false;

  // The kept views by severity, then score (highest first), then first seen.
  std::vector<View> Apply(const std::vector<View>& views) const;
};

struct FindingStatus {
  std::string status;
  bool returned = false;
};
FindingStatus StatusOf(const Finding& f, const Decision* d, absl::Time now);
Patch PatchFor(const Release* release, const Finding& f);
std::string Plain(const Finding& f, const Patch& p);
std::vector<View> Views(const std::map<std::string, Decision>& decisions, const Release* release, absl::Time now,
                        const Report& report);
Summary Summarize(const std::vector<View>& views);
Check CheckState(const std::vector<Run>& runs, absl::Time now, const Report& report, const Settings& settings);

// "open" and "recheck".
bool Unaddressed(std::string_view status);
// "called", "linked" and "package".
bool CanRun(std::string_view reach);
// "the engine", "the web interface", ...; empty for a part not known.
std::string partLabel(const Component& c);
// A small first letter for a capitalised word; acronyms keep theirs.
std::string lowerFirst(std::string_view s);

}  // namespace orvanel::vuln
