#include "internal/sigma/correlate.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/sigma/render.h"
#include "internal/spl/ast.h"
#include "internal/spl/parse.h"

namespace orvanel::sigma {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::to_string(fmt::join(parts, sep));
}

std::string Flag(size_t n) { return fmt::format("{}{}", kRuleFlag, n); }

// A Result that carries only what the caller may see after a problem.
Result Refused(std::vector<std::string> problems, std::string mapping = "") {
  Result r;
  r.Problems = std::move(problems);
  r.Mapping = std::move(mapping);
  return r;
}

// One named rule that compiled.
struct Named {
  std::string name;
  compiled cp;
};

struct Aggregation {
  std::string a;  // the aggregations, and for temporal its by clause and eval
  std::string metric;
  std::string op;
  int64_t value = 0;
};

Aggregation Aggregate(const Correlation& c, const std::string& by, size_t rules) {
  if (c.Type == "value_count")
    return {fmt::format("dc({}) AS {}", c.Field, kValueCount), std::string(kValueCount), c.Op,
            c.Value.value_or(0)};
  if (c.Type == "temporal") {
    std::vector<std::string> counts, seen;
    for (size_t n = 1; n <= rules; ++n) {
      counts.push_back(fmt::format("count({}) AS {}{}", Flag(n), kSeen, n));
      seen.push_back(fmt::format("if({}{}>0, 1, 0)", kSeen, n));
    }
    std::string a =
        Join(counts, ", ") + by + fmt::format(" | eval {}=", kRulesSeen) + Join(seen, " + ");
    // Without a threshold every named rule must be seen.
    if (c.Op.empty()) return {a, std::string(kRulesSeen), "gte", static_cast<int64_t>(rules)};
    return {a, std::string(kRulesSeen), c.Op, c.Value.value_or(0)};
  }
  return {fmt::format("count AS {}", kEventCount), std::string(kEventCount), c.Op, c.Value.value_or(0)};
}

// Whether every text of whole (each head followed by a tail) and head
// itself are within the limit and read back.
bool Reads(const std::string& head,
           std::initializer_list<std::reference_wrapper<const std::string>> whole) {
  if (head.size() > kMaxQueryBytes || !spl::Parse(head)) return false;
  for (const std::string& q : whole) {
    if (q.size() > kMaxQueryBytes || !q.starts_with(head)) return false;
    std::string_view tail = std::string_view(q).substr(head.size());
    if (!tail.starts_with(" | ") || !spl::Parse(tail)) return false;
  }
  return true;
}

}  // namespace

bool splField(std::string_view name) {
  auto p = spl::Parse("x | stats count by " + std::string(name));
  if (!p || p->Commands.size() != 2) return false;
  const auto* s = dynamic_cast<const spl::StatsCmd*>(p->Commands[1].get());
  return s != nullptr && s->By.size() == 1 && s->By[0] == name;
}

std::string evalTarget(std::string_view name) {
  static const RE2* plain = new RE2("^[A-Za-z_][A-Za-z0-9_]*$");
  if (RE2::FullMatch(name, *plain)) return std::string(name);
  return "'" + std::string(name) + "'";
}

Result ConvertCorrelation(const sigma::Rule& rule, const std::vector<Ref>& refs, int every) {
  if (!rule.Correlation) return Refused({"not a correlation rule"});
  const Correlation& corr = *rule.Correlation;

  // 1. The named rules.
  std::vector<std::string> problems = corr.Problems;
  std::vector<Named> named;
  std::vector<std::string> titles;
  for (const Ref& ref : refs) {
    if (!ref.Rule) {
      problems.push_back(fmt::format(
          "rules: no imported rule has the name or id {}; import it, in the same file or before",
          base::Quote(ref.Name)));
      continue;
    }
    if (ref.Rule->Correlation) {
      problems.push_back(
          fmt::format("rules: {} is a correlation rule; a correlation over another correlation is "
                      "not supported",
                      base::Quote(ref.Name)));
      continue;
    }
    compiled cp = compile(*ref.Rule, ref.Options);
    for (const auto& p : cp.res.Problems)
      problems.push_back(fmt::format("rule {} cannot run here: {}", base::Quote(ref.Name), p));
    named.push_back({ref.Name, std::move(cp)});
    titles.push_back(ref.Rule->Title);
  }
  if (refs.empty()) problems.push_back("the correlation names no rules");
  if (every < 1) problems.push_back("no schedule to report windows on");
  if (!problems.empty()) return Refused(std::move(problems));
  const std::string mapping = corr.Type + " over " + Join(titles, ", ");

  // 2. The events search: with several rules, each event is flagged by the
  // full label of every rule it matches; the search parts only narrow.
  std::string events;
  if (named.size() == 1) {
    auto [search, where] = named[0].cp.terms();
    events = where.empty() ? search : search + " | where " + where;
  } else {
    const bool shared = std::all_of(named.begin(), named.end(), [&](const Named& r) {
      return r.cp.scope == named[0].cp.scope;
    });
    std::vector<std::string> parts, flags, tests;
    for (size_t i = 0; i < named.size(); ++i) {
      parts.push_back("(" + named[i].cp.terms().first + ")");
      auto l = named[i].cp.label(!shared);
      if (!l) {
        problems.push_back(
            fmt::format("rule {}: {}", base::Quote(named[i].name), l.error().message()));
        continue;
      }
      flags.push_back(fmt::format("{}=if({}, 1, null())", Flag(i + 1), *l));
      tests.push_back(fmt::format("isnotnull({})", Flag(i + 1)));
    }
    if (!problems.empty()) return Refused(std::move(problems), mapping);
    events =
        Join(parts, " OR ") + " | eval " + Join(flags, ", ") + " | where " + Join(tests, " OR ");
  }

  // 3. Fields the rules carry under other names are copied into the
  // correlation's own, so counting and grouping see one name.
  std::vector<std::string> copy;
  for (const auto& f : corr.GroupBy) {
    if (std::find(copy.begin(), copy.end(), f) == copy.end()) copy.push_back(f);
  }
  if (corr.Type == "value_count" && std::find(copy.begin(), copy.end(), corr.Field) == copy.end())
    copy.push_back(corr.Field);
  std::vector<std::string> assigns;
  for (const auto& f : copy) {
    const auto alias = corr.Aliases.find(f);
    std::vector<std::string> fields(named.size());
    bool renamed = false;
    for (size_t i = 0; i < named.size(); ++i) {
      std::string look = f;
      if (alias != corr.Aliases.end()) {
        auto it = alias->second.find(named[i].name);
        if (it == alias->second.end()) {
          problems.push_back(
              fmt::format("aliases: {} names no field for rule {}", f, base::Quote(named[i].name)));
          continue;
        }
        look = it->second;
      }
      auto ev = named[i].cp.c.field(look);
      if (!ev) {
        problems.push_back(
            fmt::format("rule {}: {}", base::Quote(named[i].name), ev.error().message()));
        continue;
      }
      fields[i] = *ev;
      renamed |= *ev != f;
    }
    if (!renamed) continue;
    if (!splField(f)) {
      problems.push_back(
          fmt::format("{}: the rules' events carry this field under other names, and it cannot be "
                      "named in a search to copy it",
                      base::Quote(f)));
      continue;
    }
    std::string value;
    if (named.size() == 1) {
      value = evalField(fields[0]);
    } else {
      std::vector<std::string> picks;
      for (size_t i = 0; i < named.size(); ++i)
        picks.push_back(
            fmt::format("if(isnotnull({}), {}, null())", Flag(i + 1), evalField(fields[i])));
      value = "coalesce(" + Join(picks, ", ") + ")";
    }
    assigns.push_back(evalTarget(f) + "=" + value);
  }
  for (const auto& f : copy) {
    if (!splField(f))
      problems.push_back(fmt::format("{} cannot be named in a search", base::Quote(f)));
  }
  if (!problems.empty()) return Refused(std::move(problems), mapping);
  if (!assigns.empty()) events += " | eval " + Join(assigns, ", ");

  // 4. and 5. The window count and the three searches.
  const std::string by = corr.GroupBy.empty() ? "" : " by " + Join(corr.GroupBy, ", ");
  const Aggregation agg = Aggregate(corr, by, named.size());
  const int64_t s = corr.Seconds;
  const std::string base = fmt::format("{} | sort 0 _time | streamstats time_window={}s {}{}",
                                       events, s, agg.a, corr.Type == "temporal" ? "" : by);
  const std::string cond =
      fmt::format("{}{}{}", agg.metric, agg.op == "gt" ? ">" : ">=", agg.value);
  std::vector<std::string> columns = corr.GroupBy;
  columns.insert(columns.end(), {agg.metric, std::string(kWindowStart), std::string(kWindowEnd)});
  const std::string tail = fmt::format(
      " | stats min(_time) AS {first}, max(_time) AS {end}, max({m}) AS {m}{by} | eval "
      "{start}={first}-{s} | table {cols}",
      fmt::arg("first", kFirstEnd), fmt::arg("end", kWindowEnd), fmt::arg("m", agg.metric),
      fmt::arg("by", by), fmt::arg("start", kWindowStart), fmt::arg("s", s),
      fmt::arg("cols", Join(columns, ", ")));
  Result res;
  res.Mapping = mapping;
  // Only windows that end in the last period before the range's end, and
  // of those only the ones no window of the period before reaches into: a
  // burst that goes on across two runs was the earlier run's to report.
  const int64_t period = static_cast<int64_t>(every) * 60;
  res.Query = fmt::format(
      "{base} | addinfo | eval {earlier}=if({cond} AND _time<info_max_time-{p}, _time, null()) | streamstats "
      "time_window={s}s max({earlier}) AS {reported}{by} | where _time>=info_max_time-{p} AND {cond} AND "
      "isnull({reported}){tail}",
      fmt::arg("base", base), fmt::arg("earlier", kEarlierEnd), fmt::arg("cond", cond), fmt::arg("p", period),
      fmt::arg("s", s), fmt::arg("reported", kReportedEnd), fmt::arg("by", by), fmt::arg("tail", tail));
  res.Test = base + " | where " + cond + tail;
  res.Events = events;
  res.GroupBy = corr.GroupBy;
  res.Metric = agg.metric;

  // 6. The checks. Query and Test are the events search followed by commands
  // of their own, and a pipeline reads command by command, so the events
  // search is read once and each tail alone; only when something fails are
  // the whole texts checked again, in order, for the message.
  if (!Reads(res.Events, {res.Query, res.Test})) {
    for (const std::string* q : {&res.Query, &res.Test, &res.Events}) {
      if (auto p = checkSearch(*q)) return Refused({std::move(*p)}, mapping);
    }
  }

  // 7. The fields.
  std::set<std::string> all;
  for (const auto& r : named) all.insert(r.cp.c.fields.begin(), r.cp.c.fields.end());
  res.Fields.assign(all.begin(), all.end());
  return res;
}

}  // namespace orvanel::sigma
