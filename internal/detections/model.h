// Detections: one Sigma rule (or a built-in rule another area provides) kept
// as a state document with the settings its saved search runs under. This
// header holds the records, the reading of one rule text, the settings in
// force and their checks, and the process's registry of built-ins.
//
//   auto p = detections::Parse(text);                 // one rule, 64 KiB
//   detections::Detection d{.ID = detections::newID(p->Rule.Title, taken)};
//   detections::fill(d, p->Rule, p->Text);
//   detections::Effective e = d.Effective();          // "*/15 * * * *", "-16m@m"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/saved/action.h"
#include "internal/sigma/rule.h"

namespace orvanel::detections {

// Refused input, answered as a bad request with its one sentence.
inline constexpr base::Kind kErrInvalid{"invalid", "the detection is not valid", base::Category::kValidation};
// A detection that is on but whose rule does not convert.
inline constexpr base::Kind kErrRefused{"refused", "the detection cannot run here", base::Category::kValidation};
inline constexpr base::Kind ErrNoSuchDetection{"no_such_detection", "no such detection",
                                               base::Category::kNotFound};
inline constexpr base::Kind ErrDetectionChanged{
    "detection_changed", "the detection changed since it was loaded; reload and try again",
    base::Category::kConflict};

struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};

struct RefusedError : base::Detail {
  std::string Title;
  std::vector<std::string> Problems;
  // "<title> cannot run here: a; b".
  std::string Error() const;
};

base::Error Invalid(std::string msg);
base::Error Refused(std::string title, std::vector<std::string> problems);
const ValidationError* AsValidationError(const base::Error& err);
const RefusedError* AsRefusedError(const base::Error& err);

inline constexpr size_t kMaxRuleBytes = 65536;
inline constexpr size_t kMaxNotesBytes = 4000;
inline constexpr size_t kMaxSourceBytes = 300;
inline constexpr size_t kMaxDetections = 3000;
inline constexpr size_t kMaxActions = 10;
inline constexpr int64_t kMaxThrottleS = 2592000;
inline constexpr size_t kMaxRenames = 100;
inline constexpr size_t kMaxGroupFields = 5;

// The periods a schedule may have, in minutes, and the severities.
extern const std::vector<int> kEveries;
extern const std::vector<std::string> kSeverities;

struct Settings {
  int Every = 0;  // minutes; 0: the default
  std::string Severity;
  std::optional<int64_t> ThrottleS;
  std::optional<std::vector<std::string>> ThrottleFields;
  std::string Index;
  std::map<std::string, std::string> Fields;
  std::optional<std::vector<std::string>> InboxGroupBy;

  // Validates and normalises in place; the first failure as a ValidationError.
  base::Status Check();
  bool operator==(const Settings&) const = default;
};
ORV_JSON(Settings, F("every", &Settings::Every, kOmitEmpty), F("severity", &Settings::Severity, kOmitEmpty),
         F("throttle_s", &Settings::ThrottleS, kOmitEmpty),
         F("throttle_fields", &Settings::ThrottleFields, kOmitEmpty), F("index", &Settings::Index, kOmitEmpty),
         F("fields", &Settings::Fields, kOmitEmpty), F("inbox_group_by", &Settings::InboxGroupBy, kOmitEmpty))

struct Effective {
  int Every = 0;
  std::string Cron;
  std::string Earliest;
  std::string Latest;
  std::string Severity;
  int64_t ThrottleS = 0;
  std::vector<std::string> ThrottleFields;
  std::string Index;
  std::map<std::string, std::string> Fields;
  std::optional<std::vector<std::string>> InboxGroupBy;  // null when nothing gives one
};
ORV_JSON(Effective, F("every", &Effective::Every), F("cron", &Effective::Cron),
         F("earliest", &Effective::Earliest), F("latest", &Effective::Latest),
         F("severity", &Effective::Severity), F("throttle_s", &Effective::ThrottleS),
         F("throttle_fields", &Effective::ThrottleFields), F("index", &Effective::Index),
         F("fields", &Effective::Fields), F("inbox_group_by", &Effective::InboxGroupBy))

struct Detection {
  std::string ID;
  std::string Kind;  // non-empty: built in
  std::string RuleID;
  std::string Name;
  std::string Title;
  std::string Level;
  std::string Status;
  std::string Description;
  std::string Author;
  std::vector<std::string> Tags;
  std::vector<std::string> Attack;
  sigma::Logsource Logsource;
  std::vector<std::string> FalsePositives;
  std::vector<std::string> References;
  std::optional<sigma::Correlation> Correlation;
  std::string YAML;
  std::string Source;
  std::string App;
  bool Enabled = false;
  detections::Settings Settings;
  std::string Notes;
  std::vector<saved::Action> Actions;
  base::Time CreatedAt = base::kZeroTime;
  std::string CreatedBy;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;

  // The state store's version this copy was read at ("" for one not stored
  // yet); writes expect it. Not part of the document.
  std::string Version;

  bool Builtin() const { return !Kind.empty(); }
  detections::Effective Effective() const;
};
ORV_JSON(Detection, F("id", &Detection::ID), F("kind", &Detection::Kind, kOmitEmpty),
         F("rule_id", &Detection::RuleID, kOmitEmpty), F("name", &Detection::Name, kOmitEmpty),
         F("title", &Detection::Title), F("level", &Detection::Level, kOmitEmpty),
         F("status", &Detection::Status, kOmitEmpty), F("description", &Detection::Description, kOmitEmpty),
         F("author", &Detection::Author, kOmitEmpty), F("tags", &Detection::Tags, kOmitEmpty),
         F("attack", &Detection::Attack, kOmitEmpty), F("logsource", &Detection::Logsource),
         F("falsepositives", &Detection::FalsePositives, kOmitEmpty),
         F("references", &Detection::References, kOmitEmpty),
         F("correlation", &Detection::Correlation, kOmitEmpty), F("yaml", &Detection::YAML, kOmitEmpty),
         F("source", &Detection::Source, kOmitEmpty), F("app", &Detection::App, kOmitEmpty),
         F("enabled", &Detection::Enabled), F("settings", &Detection::Settings),
         F("notes", &Detection::Notes, kOmitEmpty), F("actions", &Detection::Actions, kOmitEmpty),
         F("created_at", &Detection::CreatedAt), F("created_by", &Detection::CreatedBy, kOmitEmpty),
         F("updated_at", &Detection::UpdatedAt), F("updated_by", &Detection::UpdatedBy, kOmitEmpty))

// A built-in detection another area registers at start-up; not stored.
struct Builtin {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Description;
  std::string Level;
  std::vector<std::string> Tags;
  std::string SearchID;  // empty: "sigma-<id>"
  int Every = 0;         // 0 or less: 15
  std::optional<std::vector<std::string>> ThrottleFields;
  // The search for the stored detection, and the reasons it cannot run.
  std::function<std::pair<std::string, std::vector<std::string>>(const Detection&)> Query;
};

// A partial change read from a request body; absent leaves the stored value.
struct Change {
  std::optional<detections::Settings> Settings;
  std::optional<std::string> Notes;
  std::optional<bool> Enabled;
  std::optional<std::string> YAML;
  std::optional<std::vector<saved::Action>> Actions;
  base::Time UpdatedAt = base::kZeroTime;  // zero: no version check
};
ORV_JSON(Change, F("settings", &Change::Settings, kOmitEmpty), F("notes", &Change::Notes, kOmitEmpty),
         F("enabled", &Change::Enabled, kOmitEmpty), F("yaml", &Change::YAML, kOmitEmpty),
         F("actions", &Change::Actions, kOmitEmpty), F("updated_at", &Change::UpdatedAt))

// The outcome of one rule of an import.
struct Imported {
  std::string ID;
  std::string Title;
  std::string Action;  // "created", "replaced", "unchanged", "failed", "disabled"
  std::string Error;
  bool Enabled = false;
  bool operator==(const Imported&) const = default;
};
ORV_JSON(Imported, F("id", &Imported::ID, kOmitEmpty), F("title", &Imported::Title, kOmitEmpty),
         F("action", &Imported::Action), F("error", &Imported::Error, kOmitEmpty),
         F("enabled", &Imported::Enabled))

// One rule text handed to an import.
struct Rule {
  std::string YAML;
  std::string Source;
};
ORV_JSON(Rule, F("yaml", &Rule::YAML), F("source", &Rule::Source, kOmitEmpty))

struct Parsed {
  sigma::Rule Rule;
  std::string Text;  // the document trimmed, one newline after it
};

// One rule text of at most 64 KiB holding exactly one document; the error's
// text is the sentence to show.
base::Result<Parsed> Parse(std::string_view text);
// Copies the rule's descriptive fields and its text into d.
void fill(Detection& d, const sigma::Rule& rule, std::string text);
// A new id from the title, at most 50 characters before a "-2" suffix.
std::string newID(std::string_view title, const std::unordered_set<std::string>& taken);
// "*/15 * * * *", "0 * * * *", "0 */4 * * *", "0 0 * * *".
std::string cronFor(int minutes);
// Whether a stored document's id is one this store would find.
bool IsID(std::string_view id);

void RegisterBuiltin(Builtin b);
std::optional<Builtin> BuiltinOf(std::string_view id);
// Every registered built-in, in no fixed order.
std::vector<Builtin> Builtins();

}  // namespace orvanel::detections
