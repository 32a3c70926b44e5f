/*
 * Turns detections into queries, and a query into the saved search that runs it. A built-in
 * supplies its own query; any other rule goes through a Converter, which parses it and, for a
 * correlation, first gathers the rules it names. The Converter remembers detections by their
 * address in the list, so the list must stay unchanged between its calls. It also changes its own
 * state as it works, so threads can't share one without a lock. Failures come back as problems in
 * the result, and Search lays a result and the settings in force over a stored or new search.
 */
#include "internal/detections/convert.h"

#include <utility>

namespace orvanel::detections {

namespace {

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// A rule named by a correlation is read with its own fields and index, not with those of the
// correlation.
sigma::Options optionsFor(const sigma::Table& table, const Detection& d) {
  Effective e = d.Effective();
  return sigma::Options{.Table = table, .Fields = std::move(e.Fields), .Index = std::move(e.Index)};
}

}  // namespace

// A name wins over a rule id anywhere in the list, since ids are tried only after no name fits.
// Built-ins can't be named, and own_id keeps a correlation from finding itself.
const Detection* named(const std::vector<Detection>& all, std::string_view name, std::string_view own_id) {
  for (const Detection& d : all) {
    if (d.Kind.empty() && d.ID != own_id && d.Name == name) return &d;
  }
  for (const Detection& d : all) {
    if (d.Kind.empty() && d.ID != own_id && d.RuleID == name) return &d;
  }
  return nullptr;
}

std::vector<Ref> Refs(const std::vector<std::string>& names, const sigma::Table& table,
                      const std::vector<Detection>& all, std::string_view own_id) {
  return Converter(table, all).refs(names, own_id);
}

namespace {

// A built-in's query, or the problem that nothing provides it.
sigma::Result builtinResult(const Detection& d) {
  sigma::Result r;
  std::optional<Builtin> b = BuiltinOf(d.ID);
  if (b && b->Query) {
    auto [query, problems] = b->Query(d);
    r.Query = std::move(query);
    r.Problems = std::move(problems);
  } else {
    r.Problems.push_back("this engine does not provide " + d.Title);
  }
  return r;
}

}  // namespace

Converter::Converter(const sigma::Table& table, const std::vector<Detection>& all)
    : table_(table), all_(all), opts_{.Table = table} {}

const Detection* Converter::find(const std::string& name, std::string_view own_id) {
  // The index is built on the first lookup, so a list without correlations does not pay for it.
  if (!indexed_) {
    for (const Detection& d : all_) {
      if (!d.Kind.empty()) continue;
      if (!d.Name.empty()) by_name_[d.Name].push_back(&d);
      if (!d.RuleID.empty()) by_rule_id_[d.RuleID].push_back(&d);
    }
    indexed_ = true;
  }
  for (auto* index : {&by_name_, &by_rule_id_}) {
    auto it = index->find(name);
    if (it == index->end()) continue;
    // The first entry may be the asking detection itself. If IDs 1 and 2 share a name, 1 asking
    // for it gets 2.
    for (const Detection* d : it->second) {
      if (d->ID != own_id) return d;
    }
  }
  return nullptr;
}

// Gives one Ref for each name, in order and with repeats. A name that is not found or whose rule
// does not parse keeps only its Name.
std::vector<Ref> Converter::refs(const std::vector<std::string>& names, std::string_view own_id) {
  std::vector<Ref> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    Ref ref{.Name = name};
    if (const Detection* d = find(name, own_id)) {
      if (auto it = parsed_.find(d); it != parsed_.end()) {
        ref.Rule = it->second;
      } else if (auto p = Parse(d->YAML)) {
        // Copied before the move below; the other way round would copy an emptied rule.
        ref.Rule = p->Rule;
        parsed_.emplace(d, std::move(p->Rule));
      }
      if (ref.Rule) {
        ref.Title = d->Title;
        ref.Options = optionsFor(table_, *d);
      }
    }
    out.push_back(std::move(ref));
  }
  return out;
}

sigma::Result Converter::operator()(const Detection& d) {
  if (d.Builtin()) return builtinResult(d);
  Effective e = d.Effective();
  // Found by address, so this helps only for an element of the list itself; a copy of a detection
  // is parsed again.
  if (auto it = parsed_.find(&d); it != parsed_.end()) {
    // Read already for a correlation naming it; no one asks for it again.
    sigma::Rule rule = std::move(it->second);
    parsed_.erase(it);
    opts_.Fields = std::move(e.Fields);
    opts_.Index = std::move(e.Index);
    return sigma::Convert(rule, opts_);
  }
  auto p = Parse(d.YAML);
  if (!p) {
    sigma::Result r;
    r.Problems.push_back(p.error().message());
    return r;
  }
  if (p->Rule.Correlation) return convertCorrelation(p->Rule, refs(p->Rule.Correlation->Rules, d.ID), e.Every);
  // opts_ is reused from rule to rule, so both must be set each time, or the previous rule's would
  // stay in force.
  opts_.Fields = std::move(e.Fields);
  opts_.Index = std::move(e.Index);
  return sigma::Convert(p->Rule, opts_);
}

sigma::Result Convert(const sigma::Table& table, const std::vector<Detection>& all, const Detection& d) {
  if (d.Builtin()) return builtinResult(d);
  return Converter(table, all)(d);
}

// For example "whoami" gives "sigma-whoami". The view finds a detection's saved search by the same
// ID, so a change here would part existing searches from their detections.
std::string SearchID(std::string_view id) {
  if (std::optional<Builtin> b = BuiltinOf(id); b && !b->SearchID.empty()) return b->SearchID;
  return "sigma-" + std::string(id);
}

saved::Search Search(const saved::Search* stored, std::string_view owner, const Detection& d,
                     const sigma::Result& r) {
  saved::Search s;
  if (stored != nullptr) {
    // Starting from the stored search keeps its ID, owner and sharing, along with whatever is not
    // set below.
    s = *stored;
  } else {
    s.ID = SearchID(d.ID);
    s.Owner = std::string(owner);
    s.Shared = true;
  }
  std::vector<saved::Action> actions;
  // Actions on the stored search win over the detection's. Only without them is the list made
  // anew, with "index" first.
  if (stored != nullptr && stored->Alert && !stored->Alert->Actions.empty()) {
    actions = stored->Alert->Actions;
  } else {
    actions.push_back(saved::Action{.Type = "index"});
    actions.insert(actions.end(), d.Actions.begin(), d.Actions.end());
  }
  Effective e = d.Effective();
  s.Title = cut(d.Title, kMaxSearchTitle);
  s.Description = cut(d.Description, kMaxSearchDescription);
  s.Tags = {d.Builtin() ? d.Kind : "sigma"};
  s.Query = r.Query;
  s.Earliest = e.Earliest;
  s.Latest = e.Latest;
  s.Health.clear();
  s.Schedule = saved::Schedule{.Cron = e.Cron, .Enabled = d.Enabled};
  saved::Alert a;
  a.Condition = "results";
  a.Severity = e.Severity;
  a.ThrottleS = e.ThrottleS;
  a.ThrottleFields = e.ThrottleFields;
  a.Actions = std::move(actions);
  // Three cases: no setting leaves the inbox at its default, an empty list means the whole result
  // as one, and named fields mean one entry per group.
  if (e.InboxGroupBy) {
    a.Inbox = e.InboxGroupBy->empty() ? saved::InboxOptions{.Whole = true}
                                      : saved::InboxOptions{.GroupBy = *e.InboxGroupBy};
  }
  s.Alert = std::move(a);
  s.Detection = d.ID;
  s.Attack = d.Attack;
  if (s.Attack.size() > kMaxAttackTags) s.Attack.resize(kMaxAttackTags);
  // Cleared first, because the copy of a stored search may carry a correlation that no longer
  // applies.
  s.Correlation.reset();
  if (d.Correlation && !r.Events.empty()) {
    s.Correlation = saved::Correlation{.Type = d.Correlation->Type,
                                       .GroupBy = r.GroupBy,
                                       .Metric = r.Metric,
                                       .Timespan = d.Correlation->Timespan,
                                       .Events = r.Events};
  }
  return s;
}

}  // namespace orvanel::detections
