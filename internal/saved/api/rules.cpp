#include "internal/saved/api/rules.h"

#include "internal/saved/cron.h"

namespace orvanel::saved::api {

bool visible(const server::principal& p, const Search& s) {
  return s.Shared || p.User.Name == s.Owner || p.Access.Can("searches.admin");
}

bool canEditSaved(const server::principal& p, const Search& s) {
  if (p.Access.Can("searches.admin")) return true;
  if (s.Builtin) return false;
  return p.User.Name == s.Owner && p.Access.Can("searches.save");
}

std::string kindOf(const Search& s) {
  if (s.Alert) return s.Alert->Condition == "always" ? "report" : "alert";
  return s.Schedule ? "scheduled" : "saved";
}

savedView makeView(const server::principal& p, const Search& s, const std::optional<saved::State>& st, bool runs,
                   bool running, base::Time now) {
  savedView v;
  v.search = s;
  if (v.search.Alert) {
    for (auto& a : v.search.Alert->Actions) {
      if (!a.URL.empty()) {
        a.URL.clear();
        a.URLSet = true;
      }
    }
  }
  v.Kind = kindOf(s);
  if (s.Schedule) {
    if (auto c = ParseCron(s.Schedule->Cron)) {
      v.ScheduleText = c->Describe();
      if (s.Schedule->Enabled) {
        base::Time next = c->Next(now, Location(&*s.Schedule));
        if (next != base::kZeroTime) v.NextRun = next;
      }
    }
  }
  if (st) {
    v.State = *st;
    if (!runs) v.State->Runs.clear();
  }
  v.Running = running;
  v.CanEdit = canEditSaved(p, s);
  return v;
}

json::Value viewJSON(const savedView& v) {
  json::Value out = json::ToValue(v.search);
  out.Set("kind", v.Kind);
  if (!v.ScheduleText.empty()) out.Set("schedule_text", v.ScheduleText);
  if (v.NextRun) out.Set("next_run", base::FormatRFC3339Nano(*v.NextRun));
  if (v.State) out.Set("state", json::ToValue(*v.State));
  out.Set("running", v.Running);
  out.Set("can_edit", v.CanEdit);
  if (v.OwnerProblem) out.Set("owner_problem", json::ToValue(*v.OwnerProblem));
  return out;
}

}  // namespace orvanel::saved::api
