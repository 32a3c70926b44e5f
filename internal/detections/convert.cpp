#include "internal/detections/convert.h"

#include <utility>

namespace orvanel::detections {

namespace {

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

sigma::Options optionsFor(const sigma::Table& table, const Detection& d) {
  Effective e = d.Effective();
  return sigma::Options{.Table = table, .Fields = std::move(e.Fields), .Index = std::move(e.Index)};
}

}  // namespace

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
  std::vector<Ref> refs;
  refs.reserve(names.size());
  for (const std::string& name : names) {
    Ref ref{.Name = name};
    if (const Detection* d = named(all, name, own_id)) {
      if (auto p = Parse(d->YAML)) {
        ref.Rule = std::move(p->Rule);
        ref.Title = d->Title;
        ref.Options = optionsFor(table, *d);
      }
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

sigma::Result Convert(const sigma::Table& table, const std::vector<Detection>& all, const Detection& d) {
  sigma::Result r;
  if (d.Builtin()) {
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
  auto p = Parse(d.YAML);
  if (!p) {
    r.Problems.push_back(p.error().message());
    return r;
  }
  Effective e = d.Effective();
  if (p->Rule.Correlation) {
    return convertCorrelation(p->Rule, Refs(p->Rule.Correlation->Rules, table, all, d.ID), e.Every);
  }
  return sigma::Convert(p->Rule, sigma::Options{.Table = table, .Fields = std::move(e.Fields),
                                                .Index = std::move(e.Index)});
}

std::string SearchID(std::string_view id) {
  if (std::optional<Builtin> b = BuiltinOf(id); b && !b->SearchID.empty()) return b->SearchID;
  return "sigma-" + std::string(id);
}

saved::Search Search(const saved::Search* stored, std::string_view owner, const Detection& d,
                     const sigma::Result& r) {
  saved::Search s;
  if (stored != nullptr) {
    s = *stored;
  } else {
    s.ID = SearchID(d.ID);
    s.Owner = std::string(owner);
    s.Shared = true;
  }
  std::vector<saved::Action> actions;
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
  if (e.InboxGroupBy) {
    a.Inbox = e.InboxGroupBy->empty() ? saved::InboxOptions{.Whole = true}
                                      : saved::InboxOptions{.GroupBy = *e.InboxGroupBy};
  }
  s.Alert = std::move(a);
  s.Detection = d.ID;
  s.Attack = d.Attack;
  if (s.Attack.size() > kMaxAttackTags) s.Attack.resize(kMaxAttackTags);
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
