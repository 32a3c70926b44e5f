/*
 * Reads the YAML section of a correlation rule into a Correlation and puts one into a line of
 * words. parseCorrelation takes the keys in a fixed order, with NameList for the lists of names,
 * ParseTimespan for the span and the two name patterns for fields. A returned error ends the
 * reading at once and the record is lost, while an entry in Problems lets it go on. The checks
 * that join several keys come last, when type, rules and condition are all known.
 */
#include "internal/sigma/correlation.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/sigma/internal_sigma.h"

namespace orvanel::sigma {

namespace internal {
// A number gives its text as the parser holds it, so a rule named 5 reads as "5". Text is trimmed
// and may come out empty, which callers test for themselves. Other kinds give nullopt.
std::optional<std::string> ScalarText(const yaml::Value& v) {
  if (v.IsNum()) return v.text;
  if (v.IsText()) return std::string(base::TrimSpace(v.text));
  return std::nullopt;
}
}  // namespace internal

namespace {

using internal::ScalarText;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameRest(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == ':' || c == '@' || c == '-'; }

constexpr int64_t kMaxRules = 10;
constexpr int64_t kMaxGroupBy = 5;
constexpr int64_t kMaxSeconds = 86400;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A missing or null key gives an empty list, not an error: the caller decides whether that is
// allowed, as it is for group-by but not for rules. A single scalar counts as a list of one.
base::Result<std::vector<std::string>> NameList(const yaml::Map& m, std::string_view key) {
  std::vector<std::string> out;
  const yaml::Value* v = m.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (v->IsNum() || v->IsText()) {
    out.push_back(*ScalarText(*v));
    return out;
  }
  if (v->kind != yaml::Value::Kind::kList) return base::Failf("{}: a list was expected", key);
  for (const auto& item : v->list) {
    auto t = ScalarText(item);
    if (!t || t->empty()) return base::Failf("{}: a list of names was expected", key);
    // A repeated name is dropped and the first place kept: [a, b, a] becomes [a, b]. The limits
    // and the two-rule minimum therefore count distinct names.
    if (!Contains(out, *t)) out.push_back(std::move(*t));
  }
  return out;
}

bool Begins(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

bool IsGroupByName(std::string_view s) {
  // The empty test must come first, since s[0] and begin() + 1 below need at least one character.
  if (s.empty() || s.size() > 64 || !(IsLetter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), IsNameRest);
}

bool IsCountedField(std::string_view s) {
  // Wider than the group-by pattern: up to 128 characters, and a digit or @ may lead, so "1user"
  // passes here and fails there.
  if (s.empty() || s.size() > 128 || !(IsLetter(s[0]) || IsDigit(s[0]) || s[0] == '_' || s[0] == '@')) return false;
  return std::all_of(s.begin() + 1, s.end(), IsNameRest);
}

base::Result<int64_t> ParseTimespan(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  auto bad = [&] { return base::Failf("timespan {}: a number and s, m, h or d (5m, 1h)", base::Quote(text)); };
  size_t i = 0;
  while (i < t.size() && IsDigit(t[i])) ++i;
  // i is now the number of digits. The limit of six keeps stoll in range and the product far
  // inside int64_t: 999999 days is 86399913600 seconds. "300" stops here, having no character left
  // for a unit.
  if (i == 0 || i > 6 || t.size() < i + 1) return bad();
  // Skips blanks up to the last character, which has to be the unit. In "5 m" j goes from 1 to 2
  // and fits; in "5mm" it stays at 1 while the last index is 2, so the text is refused.
  size_t j = i;
  while (j < t.size() - 1 && base::IsASCIISpace(t[j])) ++j;
  if (j != t.size() - 1) return bad();
  int64_t n = std::stoll(std::string(t.substr(0, i)));
  int64_t mult = 0;
  switch (t.back()) {
    case 's': mult = 1; break;
    case 'm': mult = 60; break;
    case 'h': mult = 3600; break;
    case 'd': mult = 86400; break;
    default: return bad();
  }
  // No sign gets past the digit scan, so only a zero count such as "0m" ends here.
  if (n * mult <= 0) return base::Failf("timespan {}: longer than nothing", base::Quote(text));
  return n * mult;
}

base::Result<Correlation> parseCorrelation(const yaml::Value& v) {
  const yaml::Map* m = v.map();
  if (m == nullptr) return base::Fail("a mapping (type, rules, group-by, timespan, condition) was expected");
  Correlation c;
  auto problem = [&](std::string p) { c.Problems.push_back(std::move(p)); };

  std::optional<std::string> type;
  if (const auto* t = m->Find("type")) type = ScalarText(*t);
  if (!type || type->empty()) return base::Fail("the correlation has no type (event_count, value_count, temporal)");
  // Lowered before the comparisons, so Event_Count is taken as event_count and stored that way.
  c.Type = base::ToLower(*type);
  if (c.Type == "event_count" || c.Type == "value_count" || c.Type == "temporal") {
  } else if (c.Type == "value_sum" || c.Type == "value_avg" || c.Type == "value_median" ||
             c.Type == "value_percentile") {
    problem(fmt::format("type {}: not supported; event_count, value_count and temporal are", c.Type));
  } else if (c.Type == "temporal_ordered") {
    problem("type temporal_ordered: rules that must match in a set order are not supported; temporal, the rules in any order, is");
  } else {
    problem(fmt::format("type {}: not a correlation type this engine knows (event_count, value_count, temporal)",
                        base::Quote(c.Type)));
  }

  c.Rules = ORV_TRY(NameList(*m, "rules"));
  if (c.Rules.empty()) return base::Fail("the correlation names no rules");
  if (static_cast<int64_t>(c.Rules.size()) > kMaxRules)
    problem(fmt::format("rules: at most {} rules in one correlation", kMaxRules));

  c.GroupBy = ORV_TRY(NameList(*m, "group-by"));
  if (static_cast<int64_t>(c.GroupBy.size()) > kMaxGroupBy) problem(fmt::format("group-by: at most {} fields", kMaxGroupBy));
  for (const auto& g : c.GroupBy) {
    if (!IsGroupByName(g))
      problem(fmt::format("group-by: {} is not a field name an alert groups by (a letter or _ first, up to 64 characters)",
                          base::Quote(g)));
  }

  // timeframe is read only when the timespan key is absent. A timespan present but null still
  // fails, even with a timeframe beside it.
  const yaml::Value* span = m->Find("timespan");
  if (span == nullptr) span = m->Find("timeframe");
  if (span == nullptr || span->IsNull()) return base::Fail("the correlation has no timespan (5m, 1h)");
  // Numbers are let through so that a bare 300 reaches ParseTimespan, whose message names the
  // units.
  if (!span->IsNum() && !span->IsText()) return base::Fail("timespan: a text value (5m, 1h) was expected");
  c.Timespan = *ScalarText(*span);
  c.Seconds = ORV_TRY(ParseTimespan(c.Timespan));
  // Exactly 1d (86400) passes; 2d keeps its 172800 seconds and gains a problem.
  if (c.Seconds > kMaxSeconds)
    problem(fmt::format("timespan {}: at most a day; every run reads the window again, so a longer one is refused",
                        c.Timespan));

  if (const auto* g = m->Find("generate"); g != nullptr && !g->IsNull()) {
    if (g->kind != yaml::Value::Kind::kBool) return base::Fail("generate: true or false");
    c.Generate = g->boolean;
  }

  if (const auto* a = m->Find("aliases"); a != nullptr && !a->IsNull()) {
    const yaml::Map* am = a->map();
    if (am == nullptr) return base::Fail("aliases: a mapping of alias names was expected");
    for (const auto& alias : am->Keys) {
      const yaml::Map* rules = am->Find(alias)->map();
      if (rules == nullptr) return base::Failf("aliases: {}: a mapping of rule names to fields was expected", alias);
      if (!IsGroupByName(alias)) problem(fmt::format("aliases: {} is not a field name", base::Quote(alias)));
      // Creates the entry even when the alias maps no rules, so the name stays in the record.
      auto& fields = c.Aliases[alias];
      for (const auto& rule : rules->Keys) {
        auto f = ScalarText(*rules->Find(rule));
        if (!f || f->empty()) return base::Failf("aliases: {}: {}: a field name was expected", alias, rule);
        fields[rule] = std::move(*f);
      }
    }
  }

  if (const auto* cond = m->Find("condition"); cond != nullptr && !cond->IsNull()) {
    const yaml::Map* cm = cond->map();
    if (cm == nullptr) return base::Fail("condition: a mapping (gte: 10) was expected");
    // Keys come in the order of Keys and a later threshold overwrites an earlier one: {gt: 5, gte:
    // 7} ends as gte 7 with one problem.
    for (const auto& key : cm->Keys) {
      const yaml::Value& val = *cm->Find(key);
      if (key == "field") {
        auto f = ScalarText(val);
        if (!f || f->empty()) return base::Fail("condition: field: a field name was expected");
        c.Field = std::move(*f);
        if (!IsCountedField(c.Field)) problem(fmt::format("condition: field {} is not a field name", base::Quote(c.Field)));
      } else if (key == "gt" || key == "gte") {
        // A list or other non-scalar becomes "", which is refused like any text that is no whole
        // number. A quoted '10' reads as 10.
        auto n = base::ParseInt(ScalarText(val).value_or(""), 10, 64);
        if (!n || *n < 0) return base::Failf("condition: {}: a whole number was expected", key);
        if (!c.Op.empty()) problem("condition: one threshold, gt or gte, not both");
        c.Op = key;
        c.Value = *n;
      } else if (key == "lt" || key == "lte" || key == "eq" || key == "neq") {
        problem(fmt::format(
            "condition: {}: only a threshold to reach (gt or gte) is supported; a count over a sliding window crosses it on the way up",
            key));
      } else {
        return base::Failf("condition: {} is not gt, gte, lt, lte, eq, neq or field", base::Quote(key));
      }
    }
  }

  const bool counted = c.Type == "event_count" || c.Type == "value_count";
  // Messages that begin with "condition:" silence this one, so {lt: 3} is reported once and not
  // also as a missing threshold. Rewording that prefix above would change the outcome.
  if (counted && c.Op.empty() &&
      std::none_of(c.Problems.begin(), c.Problems.end(), [](const std::string& p) { return Begins(p, "condition:"); }))
    problem("condition: a threshold (gte: 10) is needed");
  if (c.Type == "value_count" && c.Field.empty())
    problem("condition: value_count needs the field whose distinct values it counts (field: User)");
  if ((c.Type == "event_count" || c.Type == "temporal") && !c.Field.empty())
    problem(fmt::format("condition: field: only value_count counts a field's values, not {}", c.Type));
  if (c.Type == "temporal" && c.Rules.size() < 2) problem("temporal: two or more rules are needed");
  return c;
}

std::string Correlation::Describe() const {
  std::string out = Type;
  if (Type == "value_count" && !Field.empty()) out += " of " + Field;
  // Any Op other than "gt" prints as >=.
  if (!Op.empty()) out += fmt::format(" {} {}", Op == "gt" ? ">" : ">=", Value.value_or(0));
  if (!Timespan.empty()) out += " within " + Timespan;
  if (!GroupBy.empty()) out += " by " + fmt::format("{}", fmt::join(GroupBy, ", "));
  if (!Rules.empty()) out += " over " + fmt::format("{}", fmt::join(Rules, ", "));
  return out;
}

}  // namespace orvanel::sigma
