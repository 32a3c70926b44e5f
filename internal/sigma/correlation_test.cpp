/*
 * Checks the reading of correlation sections, the parsing of time spans, the one-line description
 * and the JSON round trip. The two tables turn each result into a string, either the value or
 * "error: " and the message, so that successes and failures sit side by side in one list. Since
 * whole messages and whole JSON texts are compared, a change of wording, key order or omitted
 * fields in the parser or the header shows up here.
 */
#include "internal/sigma/correlation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/yaml/yaml.h"

namespace orvanel::sigma {
namespace {

// The correlation's JSON read from the YAML of its section, or "error: ".
std::string Read(const std::string& section) {
  // EXPECT_TRUE records a failure but does not stop the function, so the early return below is
  // what keeps a failed parse from being dereferenced. Its "yaml" matches no expected text.
  auto v = yaml::ParseYAML(section);
  EXPECT_TRUE(v) << section;
  if (!v) return "yaml";
  auto c = parseCorrelation(*v);
  if (!c) return "error: " + c.error().message();
  // Marshalling the whole record also checks what is absent: an empty op, an unset value or a
  // false generate leaves no key behind, so an unexpected extra field breaks the comparison.
  return json::Marshal(*c).value();
}

// Two rules, enough for temporal, and a valid span. The closing newline matters: cases append
// their next key straight after it.
const std::string kBase = "rules: [a, b]\ntimespan: 5m\n";

// The cases run roughly in the order in which parseCorrelation reads its keys: type, rules,
// group-by, timespan, condition, aliases, generate. Expected texts with a "problems" key show that
// the record survived with its faulty content still in it, such as all eleven rules or the
// group-by name "1user".
TEST(ParseCorrelation, Table) {
  // Without a condition this gives the problem of a missing threshold, which has a case of its
  // own; the others that use it add a condition mapping or a malformed one.
  const std::string ec = "type: event_count\n" + kBase;
  // The raw strings carry the delimiter j because some messages contain a closing parenthesis
  // followed by a quote, as in "temporal)", which would end a plain raw string early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "error: a mapping (type, rules, group-by, timespan, condition) was expected"},
      {"type: Event_Count\n" + kBase + "condition: {gte: 10}",
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":10})j"},
      // A threshold of 0 is one: written, so that a reader sees "> 0".
      {"type: event_count\n" + kBase + "condition: {gt: 0}",
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gt","value":0})j"},
      {"type: value_sum\n" + kBase + "condition: {gte: 10}",
       R"j({"type":"value_sum","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":10,"problems":["type value_sum: not supported; event_count, value_count and temporal are"]})j"},
      {"type: temporal_ordered\n" + kBase,
       R"j({"type":"temporal_ordered","rules":["a","b"],"timespan":"5m","seconds":300,"problems":["type temporal_ordered: rules that must match in a set order are not supported; temporal, the rules in any order, is"]})j"},
      {"type: value_min\n" + kBase,
       R"j({"type":"value_min","rules":["a","b"],"timespan":"5m","seconds":300,"problems":["type \"value_min\": not a correlation type this engine knows (event_count, value_count, temporal)"]})j"},
      {"type: [a]\n" + kBase, "error: the correlation has no type (event_count, value_count, temporal)"},
      {"type: ''\n" + kBase, "error: the correlation has no type (event_count, value_count, temporal)"},
      {"type: temporal\nrules: a\ntimespan: 5m",
       R"j({"type":"temporal","rules":["a"],"timespan":"5m","seconds":300,"problems":["temporal: two or more rules are needed"]})j"},
      {"type: temporal\nrules: [a, b, a]\ntimespan: 5m",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"5m","seconds":300})j"},
      {"type: temporal\nrules: [a, 5]\ntimespan: 5m",
       R"j({"type":"temporal","rules":["a","5"],"timespan":"5m","seconds":300})j"},
      {"type: temporal\nrules: []\ntimespan: 5m", "error: the correlation names no rules"},
      {"type: temporal\ntimespan: 5m", "error: the correlation names no rules"},
      {"type: temporal\nrules: [a, [b]]\ntimespan: 5m", "error: rules: a list of names was expected"},
      {"type: temporal\nrules: [a, '']\ntimespan: 5m", "error: rules: a list of names was expected"},
      {"type: temporal\nrules: {a: 1}\ntimespan: 5m", "error: rules: a list was expected"},
      {"type: temporal\nrules: [a, b, c, d, e, f, g, h, i, j, k]\ntimespan: 5m",
       R"j({"type":"temporal","rules":["a","b","c","d","e","f","g","h","i","j","k"],"timespan":"5m","seconds":300,"problems":["rules: at most 10 rules in one correlation"]})j"},
      {"type: temporal\n" + kBase + "group-by: [1user, user.name, src:ip]",
       R"j({"type":"temporal","rules":["a","b"],"group_by":["1user","user.name","src:ip"],"timespan":"5m","seconds":300,"problems":["group-by: \"1user\" is not a field name an alert groups by (a letter or _ first, up to 64 characters)"]})j"},
      {"type: temporal\n" + kBase + "group-by: [a, b, c, d, e, f]",
       R"j({"type":"temporal","rules":["a","b"],"group_by":["a","b","c","d","e","f"],"timespan":"5m","seconds":300,"problems":["group-by: at most 5 fields"]})j"},
      {"type: temporal\nrules: [a, b]\ntimespan: 300", "error: timespan \"300\": a number and s, m, h or d (5m, 1h)"},
      {"type: temporal\nrules: [a, b]\ntimeframe: 1h",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"1h","seconds":3600})j"},
      {"type: temporal\nrules: [a, b]\ntimeframe: 1h\ntimespan: 2m",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"2m","seconds":120})j"},
      {"type: temporal\nrules: [a, b]\ntimespan: 2d",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"2d","seconds":172800,"problems":["timespan 2d: at most a day; every run reads the window again, so a longer one is refused"]})j"},
      {"type: temporal\nrules: [a, b]\ntimespan: 1d",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"1d","seconds":86400})j"},
      {"type: temporal\nrules: [a, b]\ntimespan: 5M", "error: timespan \"5M\": a number and s, m, h or d (5m, 1h)"},
      {"type: temporal\nrules: [a, b]\ntimespan: 5 minutes",
       "error: timespan \"5 minutes\": a number and s, m, h or d (5m, 1h)"},
      {"type: temporal\nrules: [a, b]\ntimespan: ' 5 m '",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"5 m","seconds":300})j"},
      {"type: temporal\nrules: [a, b]\ntimespan: 0m", "error: timespan \"0m\": longer than nothing"},
      {"type: temporal\nrules: [a, b]", "error: the correlation has no timespan (5m, 1h)"},
      {"type: temporal\nrules: [a, b]\ntimespan:", "error: the correlation has no timespan (5m, 1h)"},
      {"type: temporal\nrules: [a, b]\ntimespan: [5m]", "error: timespan: a text value (5m, 1h) was expected"},
      {ec + "condition: {gte: '10'}",
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":10})j"},
      {ec + "condition: {gte: -1}", "error: condition: gte: a whole number was expected"},
      {ec + "condition: {gte: 1.5}", "error: condition: gte: a whole number was expected"},
      {ec + "condition: {gt: [1]}", "error: condition: gt: a whole number was expected"},
      {ec + "condition: {gt: 5, gte: 7}",
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":7,"problems":["condition: one threshold, gt or gte, not both"]})j"},
      {ec + "condition: {lt: 3}",
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"problems":["condition: lt: only a threshold to reach (gt or gte) is supported; a count over a sliding window crosses it on the way up"]})j"},
      {ec + "condition: {GTE: 3}", "error: condition: \"GTE\" is not gt, gte, lt, lte, eq, neq or field"},
      {ec + "condition: 3", "error: condition: a mapping (gte: 10) was expected"},
      {ec,
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"problems":["condition: a threshold (gte: 10) is needed"]})j"},
      {"type: temporal\n" + kBase, R"j({"type":"temporal","rules":["a","b"],"timespan":"5m","seconds":300})j"},
      {"type: value_count\n" + kBase + "condition: {gte: 2}",
       R"j({"type":"value_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":2,"problems":["condition: value_count needs the field whose distinct values it counts (field: User)"]})j"},
      {ec + "condition: {gte: 2, field: User}",
       R"j({"type":"event_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":2,"field":"User","problems":["condition: field: only value_count counts a field's values, not event_count"]})j"},
      {"type: value_count\n" + kBase + "condition: {gte: 2, field: 'a b'}",
       R"j({"type":"value_count","rules":["a","b"],"timespan":"5m","seconds":300,"op":"gte","value":2,"field":"a b","problems":["condition: field \"a b\" is not a field name"]})j"},
      {ec + "condition: {field: ''}", "error: condition: field: a field name was expected"},
      {"type: temporal\n" + kBase + "aliases:\n  user:\n    rule_a: TargetUserName\n    rule_b: SubjectUserName",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"5m","seconds":300,"aliases":{"user":{"rule_a":"TargetUserName","rule_b":"SubjectUserName"}}})j"},
      {"type: temporal\n" + kBase + "aliases:\n  user:\n    rule_a: ''", "error: aliases: user: rule_a: a field name was expected"},
      {"type: temporal\n" + kBase + "aliases:\n  user: x", "error: aliases: user: a mapping of rule names to fields was expected"},
      {"type: temporal\n" + kBase + "aliases: [x]", "error: aliases: a mapping of alias names was expected"},
      {"type: temporal\n" + kBase + "aliases:\n  1u:\n    a: f",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"5m","seconds":300,"aliases":{"1u":{"a":"f"}},"problems":["aliases: \"1u\" is not a field name"]})j"},
      {"type: temporal\n" + kBase + "generate: True",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"5m","seconds":300,"generate":true})j"},
      {"type: temporal\n" + kBase + "generate: False",
       R"j({"type":"temporal","rules":["a","b"],"timespan":"5m","seconds":300})j"},
      {"type: temporal\n" + kBase + "generate: yes", "error: generate: true or false"},
  };
  // The input is added to a failure's output, since the loop runs every case under the same line
  // number.
  for (const auto& [in, want] : cases) EXPECT_EQ(Read(in), want) << in;
}

// Calls the parser directly, without the one-day limit that parseCorrelation adds. So "999999d",
// the largest count of days that six digits allow, succeeds with 999999 * 86400 = 86399913600,
// while the seven digits of "1234567s" are refused whatever the unit.
TEST(ParseTimespan, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"90s", "90"}, {"5m", "300"}, {"1h", "3600"}, {"999999d", "86399913600"},
      {" 5 m ", "300"}, {"0m", "error: timespan \"0m\": longer than nothing"},
      {"1234567s", "error: timespan \"1234567s\": a number and s, m, h or d (5m, 1h)"},
      {"m", "error: timespan \"m\": a number and s, m, h or d (5m, 1h)"},
      {"5mm", "error: timespan \"5mm\": a number and s, m, h or d (5m, 1h)"},
  };
  for (const auto& [in, want] : cases) {
    auto s = ParseTimespan(in);
    // Both arms are std::string, which lets a number and an error share one column; error() is
    // read only when there is no value.
    EXPECT_EQ(s ? std::to_string(*s) : "error: " + s.error().message(), want) << in;
  }
}

// The records are filled by hand, so Describe is tested apart from the parser and also on
// combinations that the parser would mark with a problem.
TEST(Correlation, Describe) {
  Correlation c;
  c.Type = "value_count";
  c.Field = "User";
  c.Op = "gte";
  c.Value = 10;
  c.Timespan = "5m";
  c.GroupBy = {"src"};
  c.Rules = {"a", "b"};
  // With every clause present this fixes their order: type, field, threshold, span, groups, rules.
  EXPECT_EQ(c.Describe(), "value_count of User >= 10 within 5m by src over a, b");
  // Op stays empty here, so the threshold clause must vanish without leaving a gap between the
  // type and "within".
  Correlation t;
  t.Type = "temporal";
  t.Timespan = "10m";
  t.GroupBy = {"host"};
  t.Rules = {"a", "b"};
  EXPECT_EQ(t.Describe(), "temporal within 10m by host over a, b");
  // The threshold depends on Op alone and so appears for a temporal type too, while the field also
  // depends on the type and stays out.
  t.Op = "gt";
  t.Value = 3;
  t.Field = "x";  // only value_count names its field
  EXPECT_EQ(t.Describe(), "temporal > 3 within 10m by host over a, b");
  // The members not named keep their defaults, so each optional clause is skipped and the type
  // stands alone, with no trailing blank.
  EXPECT_EQ(Correlation{.Type = "event_count"}.Describe(), "event_count");
}

// Each key that is left out when empty, apart from problems, is given a value here, so it has to
// pass through the JSON in both directions. One rule is enough, as the minimum of two applies only
// to temporal.
TEST(Correlation, JSONReadsBack) {
  auto v = yaml::ParseYAML("type: value_count\nrules: [a]\ngroup-by: [h]\ntimespan: 5m\ngenerate: true\n"
                           "aliases: {u: {a: f}}\ncondition: {gt: 3, field: U}");
  // ASSERT leaves the test on failure, which the dereference in the next step relies on; EXPECT
  // would carry on into it.
  ASSERT_TRUE(v);
  auto c = parseCorrelation(*v);
  ASSERT_TRUE(c);
  Correlation back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(*c).value(), &back));
  // The defaulted comparison covers every member, so a field set above but lost in writing or
  // reading makes the two differ.
  EXPECT_EQ(back, *c);
}

}  // namespace
}  // namespace orvanel::sigma
