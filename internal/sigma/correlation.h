// A correlation rule: the rules it names, how many of their events, distinct
// values or rules must be seen within a sliding time span, per group. Faults
// of form are errors (the rule does not read); faults of content are
// problems, kept with the record so that the rule still reads and shows them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/yaml/yaml.h"

namespace orvanel::sigma {

struct Correlation {
  std::string Type;  // lower case, as written; an unknown type is kept with a problem
  std::vector<std::string> Rules;
  std::vector<std::string> GroupBy;
  std::string Timespan;  // as written, trimmed ("5m")
  int64_t Seconds = 0;
  std::string Op;  // "gt" or "gte"; empty without a threshold
  std::optional<int64_t> Value;  // with Op only: "gt: 0" is a threshold and is written
  std::string Field;  // value_count: the field whose distinct values count
  // alias name -> rule name -> the field that rule carries the alias under
  std::map<std::string, std::map<std::string, std::string>> Aliases;
  bool Generate = false;
  std::vector<std::string> Problems;

  // One line of words: "value_count of User >= 10 within 5m by src over a, b".
  std::string Describe() const;
  bool operator==(const Correlation&) const = default;
};

ORV_JSON(Correlation, F("type", &Correlation::Type), F("rules", &Correlation::Rules),
         F("group_by", &Correlation::GroupBy, kOmitEmpty), F("timespan", &Correlation::Timespan),
         F("seconds", &Correlation::Seconds), F("op", &Correlation::Op, kOmitEmpty),
         F("value", &Correlation::Value, kOmitEmpty), F("field", &Correlation::Field, kOmitEmpty),
         F("aliases", &Correlation::Aliases, kOmitEmpty), F("generate", &Correlation::Generate, kOmitEmpty),
         F("problems", &Correlation::Problems, kOmitEmpty))

// The correlation section of a rule, whatever its kind.
base::Result<Correlation> parseCorrelation(const yaml::Value& v);

// "5m", "90s", "1 h": seconds. One to six digits, a unit of s, m, h or d.
base::Result<int64_t> ParseTimespan(std::string_view text);

// The name patterns: a group-by or alias name, and a counted field.
bool IsGroupByName(std::string_view s);
bool IsCountedField(std::string_view s);

}  // namespace orvanel::sigma
