// The review of rule files before an import: every YAML document of every
// file as a row, read as a rule or refused with the reason, with the search
// it converts into, what keeps it from running, and whether it is new,
// replaces a stored detection or is stored unchanged. Nothing is stored.
//
//   auto rows = detections::previewRules(store, {{.Name = "pasted", .Text = text}});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/detections/store.h"
#include "internal/json/json.h"
#include "internal/sigma/mapping.h"
#include "internal/sigma/rule.h"

namespace orvanel::detections {

inline constexpr size_t kMaxReviewRules = 3000;

// One file handed to a review: its name (the row source) and its content.
struct previewFile {
  std::string Name;
  std::string Text;
  // Why the file was not read (a zip entry over its limit); not sent.
  std::string Error;
};
ORV_JSON(previewFile, F("name", &previewFile::Name), F("text", &previewFile::Text))

struct previewRule {
  std::string Source;
  int Line = 0;
  std::string YAML;
  std::string Error;
  std::string Title;
  std::string RuleID;
  std::string Level;
  std::string Severity;
  std::string Status;
  std::string Description;
  sigma::Logsource Logsource;
  std::vector<std::string> Attack;
  std::vector<std::string> FalsePositives;
  std::string Query;
  std::string Mapping;
  std::vector<std::string> Problems;
  std::string Correlation;
  std::string Events;
  std::string Existing;
  std::string Action;  // "new", "replace" or "unchanged"
};
ORV_JSON(previewRule, F("source", &previewRule::Source), F("line", &previewRule::Line),
         F("yaml", &previewRule::YAML, kOmitEmpty), F("error", &previewRule::Error, kOmitEmpty),
         F("title", &previewRule::Title, kOmitEmpty), F("rule_id", &previewRule::RuleID, kOmitEmpty),
         F("level", &previewRule::Level, kOmitEmpty), F("severity", &previewRule::Severity, kOmitEmpty),
         F("status", &previewRule::Status, kOmitEmpty), F("description", &previewRule::Description, kOmitEmpty),
         F("logsource", &previewRule::Logsource), F("attack", &previewRule::Attack, kOmitEmpty),
         F("falsepositives", &previewRule::FalsePositives, kOmitEmpty),
         F("query", &previewRule::Query, kOmitEmpty), F("mapping", &previewRule::Mapping, kOmitEmpty),
         F("problems", &previewRule::Problems, kOmitEmpty),
         F("correlation", &previewRule::Correlation, kOmitEmpty), F("events", &previewRule::Events, kOmitEmpty),
         F("existing", &previewRule::Existing, kOmitEmpty), F("action", &previewRule::Action, kOmitEmpty))

// The alert severity a rule level gives: "info" for "informational", the
// level itself for the other four, "medium" for anything else.
std::string severityOf(std::string_view level);

// Why events of a sourcetype are not parsed here yet, "" when they are. A
// rule whose logsource row names only sourcetypes with a reason can match
// nothing yet, which its review says.
using UnparsedFunc = std::function<std::string(std::string_view sourcetype)>;

// The sourcetypes a row's search terms name with sourcetype=, in order;
// none for a pattern or a row without them.
std::vector<std::string> sourcetypesOf(std::string_view search);

// The review of files against the stored detections and the mapping table
// in force; fails only when either cannot be read. Without unparsed no
// sourcetype is checked.
base::Result<std::vector<previewRule>> previewRules(Store& store, const std::vector<previewFile>& files,
                                                    const UnparsedFunc& unparsed = {});
// The same over detections and a table already read.
std::vector<previewRule> previewRules(const std::vector<Detection>& stored, const sigma::Table& table,
                                      const std::vector<previewFile>& files, const UnparsedFunc& unparsed = {});

}  // namespace orvanel::detections
