// What every answer of the routes shows of a rule: the view with its alert
// search and runs, the presets and the templates of the builder.
#include <algorithm>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/baseline/api/api.h"
#include "internal/baseline/api/internal.h"
#include "internal/saved/cron.h"
#include "internal/spl/commands.h"

namespace orvanel::baseline::api {

// A null principal may do nothing. The capability searches.admin is enough by itself; without it
// both others are needed, so alerts.write alone gives false.
bool canWriteBaselines(const server::principal* p) {
  if (!p) return false;
  return p->Access.Can("searches.admin") || (p->Access.Can("alerts.write") && p->Access.Can("searches.schedule"));
}

// For all but admins, ownership comes on top of the write capabilities: an owner who has lost
// searches.schedule can no longer edit their own rule.
bool canEditBaseline(const server::principal* p, const Rule& r) {
  if (!p) return false;
  return p->Access.Can("searches.admin") || (canWriteBaselines(p) && p->User.Name == r.Owner);
}

namespace {

// The thresholds as Settings resolves them for a rule, with the warmup in whole seconds. A factor
// of 0 is left out of the JSON.
struct settingsView {
  double Threshold = 0;
  double Factor = 0;
  std::string Direction;
  double MinVolume = 0;
  int64_t WarmupS = 0;
  int64_t MaxEntities = 0;
  int64_t Entities = 0;
};
ORV_JSON(settingsView, F("threshold", &settingsView::Threshold), F("factor", &settingsView::Factor, kOmitEmpty),
         F("direction", &settingsView::Direction), F("min_volume", &settingsView::MinVolume),
         F("warmup_s", &settingsView::WarmupS), F("max_entities", &settingsView::MaxEntities),
         F("entities", &settingsView::Entities))

struct searchView {
  // kSearchPrefix and the rule's ID, as in baseline-r for rule r; also the key into the searches
  // and states maps.
  std::string ID;
  bool Exists = false;
  bool Enabled = false;
  bool Running = false;
  std::string Cron;
  std::string CronText;
  std::string Earliest, Latest;
  std::optional<absl::Time> NextRun, LastRun;
  int64_t LastCount = 0;
  std::string LastError;
  std::optional<absl::Time> LastFired;
  // Fired and Hits add up the runs still held in the state, RunsKept of them, so they say nothing
  // of runs no longer kept. Actions comes from the stored search's alert instead.
  int64_t Fired = 0, Hits = 0, RunsKept = 0, Actions = 0;
  std::vector<saved::Run> Runs;
};
ORV_JSON(searchView, F("id", &searchView::ID), F("exists", &searchView::Exists), F("enabled", &searchView::Enabled),
         F("running", &searchView::Running), F("cron", &searchView::Cron),
         F("cron_text", &searchView::CronText, kOmitEmpty), F("earliest", &searchView::Earliest),
         F("latest", &searchView::Latest), F("next_run", &searchView::NextRun, kOmitEmpty),
         F("last_run", &searchView::LastRun, kOmitEmpty), F("last_count", &searchView::LastCount),
         F("last_error", &searchView::LastError, kOmitEmpty), F("last_fired", &searchView::LastFired, kOmitEmpty),
         F("fired", &searchView::Fired), F("hits", &searchView::Hits), F("runs_kept", &searchView::RunsKept),
         F("actions", &searchView::Actions), F("runs", &searchView::Runs, kOmitEmpty))

searchView searchOf(const Deps& d, const Rule& r, const std::map<std::string, saved::Search>& searches,
                    const std::map<std::string, saved::State>& states, bool full, absl::Time now) {
  // Cron, Earliest and Latest come from the rule itself, so they show even when no alert search is
  // stored. NextRun further down follows the stored search's own cron, and is set just when that
  // search is enabled.
  AlertSchedule sched = Schedule(r);
  searchView v{.ID = std::string(kSearchPrefix) + r.ID, .Cron = sched.Cron, .Earliest = sched.Earliest,
               .Latest = sched.Latest};
  if (auto c = saved::ParseCron(sched.Cron)) v.CronText = c->Describe();
  if (auto it = searches.find(v.ID); it != searches.end()) {
    const saved::Search& s = it->second;
    v.Exists = true;
    v.Enabled = s.Schedule && s.Schedule->Enabled;
    v.Running = d.Scheduler && d.Scheduler->Running(v.ID);
    v.Actions = s.Alert ? std::ssize(s.Alert->Actions) : 0;
    if (v.Enabled) {
      if (auto c = saved::ParseCron(s.Schedule->Cron)) {
        absl::Time next = c->Next(now, saved::Location(&*s.Schedule));
        // The zero time means no next run; the field then stays unset and is left out of the JSON.
        if (next != base::kZeroTime) v.NextRun = next;
      }
    }
  }
  if (auto it = states.find(v.ID); it != states.end()) {
    const saved::State& st = it->second;
    // Set whenever a state is found, even to the zero time, so a state without a run yet shows
    // year 1 rather than no last_run.
    v.LastRun = st.LastRun;
    v.LastCount = st.LastCount;
    v.LastError = st.LastError;
    v.LastFired = st.LastFired;
    v.RunsKept = std::ssize(st.Runs);
    for (const auto& run : st.Runs) {
      if (run.Fired) ++v.Fired;
      // A run's count goes in whether it fired or not: runs of 2 (fired), 0 and 3 (fired) give
      // Fired 2 and Hits 5.
      v.Hits += run.Count;
    }
    if (full) v.Runs = st.Runs;
  }
  return v;
}

}  // namespace

// Starts from the rule's own JSON and sets the derived keys on top. The caller reads searches and
// states once and passes them in, so a list of rules does not repeat those reads. d.Baselines must
// be set, while a null p just makes can_edit false. Without full, the build history and the runs
// are left out to keep list rows small.
json::Value baselineView(const Deps& d, const server::principal* p, const Rule& r,
                         const std::map<std::string, saved::Search>& searches,
                         const std::map<std::string, saved::State>& states, bool full, absl::Time now) {
  json::Value v = json::ToValue(r);
  if (!full) {
    if (json::Value* st = v.Find("status")) st->Remove("builds");
  }
  v.Set("describe", Describe(r));
  // The stored alert search's own query; made afresh when it is missing.
  auto stored = searches.find(std::string(kSearchPrefix) + r.ID);
  v.Set("alert_query", stored != searches.end() ? stored->second.Query : Search(r, nullptr).Query);
  v.Set("summary_query", SummaryQuery(r));
  spl::BaselineThresholds t = Settings(r);
  v.Set("resolved", json::ToValue(settingsView{
                        .Threshold = t.Threshold,
                        .Factor = t.Factor,
                        .Direction = t.Direction,
                        .MinVolume = t.MinVolume,
                        .WarmupS = std::chrono::duration_cast<std::chrono::seconds>(t.Warmup).count(),
                        .MaxEntities = t.MaxEntities,
                        .Entities = t.Entities,
                    }));
  v.Set("search", json::ToValue(searchOf(d, r, searches, states, full, now)));
  if (auto pr = d.Baselines->Progress(r.ID)) {
    // Finished work stays visible for just under ten minutes: at 599 seconds it is shown, at 600
    // it is gone. A record that is neither running nor finished is left out.
    if (pr->State == "running" || (pr->Finished && now - *pr->Finished < absl::Seconds(600))) {
      v.Set("progress", json::ToValue(*pr));
    }
  }
  if (r.Enabled) {
    absl::Time next = now;
    // The next build is due now unless the rule has been built, its shape still matches that build
    // and the build time is known. Then a band rule built at 07:00 is due at 07:00 the next day,
    // and a rule of another mode at 13:00 the same day.
    if (r.Status.Build != 0 && ShapeHash(r) == r.Status.Shape && r.Status.BuiltAt) {
      next = *r.Status.BuiltAt + (r.Mode == "band" ? absl::Hours(24) : absl::Hours(6));
    }
    v.Set("next_build", json::ToValue(next));
  }
  // Says so when the entity cap left values out, as with 2000 tracked of 5000 seen. Equal figures
  // bring no notice, nor does 0 tracked, which would otherwise read as a cap of nothing.
  if (r.Status.Entities > 0 && r.Status.Entities < r.Status.Seen) {
    v.Set("capped", fmt::format("Tracking the {} busiest of {} {} values: raise the cap under Tuning, or narrow the "
                                "search.",
                                r.Status.Entities, r.Status.Seen, absl::StrJoin(r.By, " and ")));
  }
  v.Set("can_edit", canEditBaseline(p, r));
  std::vector<std::string> fields = r.By;
  // Outside band mode the followed field joins the grouping ones: By of user with Field country
  // gives both. A band rule lists By alone, without its metric field.
  if (r.Mode != "band") fields.push_back(r.Field);
  v.Set("fields", json::ToValue(fields));
  return v;
}

json::Value presetsView() {
  json::Value out = json::Value::NewArray();
  for (const auto& p : spl::SensitivityPresets()) {
    json::Value o = json::Value::NewObject();
    o.Set("name", p.Name);
    o.Set("threshold", p.Threshold);
    o.Set("min_volume", p.MinVolume);
    o.Set("warmup", p.Warmup);
    auto span = spl::ParseSpanDuration(p.Warmup);
    // The warmup goes out both as written and in seconds, 7d as 604800. Text that does not parse
    // gives 0 instead of failing the whole answer.
    o.Set("warmup_s", span ? std::chrono::duration_cast<std::chrono::seconds>(*span).count() : int64_t{0});
    o.Set("max_entities", p.MaxEntities);
    o.Set("entities", p.Entities);
    out.Push(std::move(o));
  }
  return out;
}

namespace {

struct baselineTemplate {
  std::string ID, Title, Description, Icon;
  baseline::Rule Rule;
  std::string Needs;
};
ORV_JSON(baselineTemplate, F("id", &baselineTemplate::ID), F("title", &baselineTemplate::Title),
         F("description", &baselineTemplate::Description), F("icon", &baselineTemplate::Icon),
         F("rule", &baselineTemplate::Rule), F("needs", &baselineTemplate::Needs, kOmitEmpty))

struct shape {
  // What a template may set of its rule. makeTemplate assigns each of these, so a member left out
  // here puts an empty string or 0 into the rule, not the default Rule may have. Field lands in
  // MetricField or Field depending on Mode.
  std::string Mode, Query, Metric, Field;
  std::vector<std::string> By;
  std::string Span, Direction;
  int64_t Lookback = 0;
  std::string Severity;
  int64_t Throttle = 0;
};

baselineTemplate makeTemplate(std::string id, std::string title, std::string icon, std::string description,
                              const shape& s, std::string needs = {}) {
  Rule r;
  r.Title = title;
  r.Mode = s.Mode;
  r.Query = s.Query;
  r.Metric = s.Metric;
  // A band rule's field is what its metric reads; the others' the value followed.
  (s.Mode == "band" ? r.MetricField : r.Field) = s.Field;
  r.By = s.By;
  r.Span = s.Span;
  r.Direction = s.Direction;
  r.LookbackDays = s.Lookback;
  r.Severity = s.Severity;
  r.ThrottleS = s.Throttle;
  // The members are filled by position, and description comes before icon here though the
  // parameters have them the other way round. Both are strings, so a swap would compile. The title
  // is moved last, after the rule took its copy.
  return {std::move(id), std::move(title), std::move(description), std::move(icon), std::move(r), std::move(needs)};
}

}  // namespace

// The pointer is a function static, so the first call builds the list even when several requests
// arrive together. It is never deleted, so no destructor runs on it at exit.
json::Value templatesView() {
  // Fixed: made once, copied into each list.
  static const json::Value* const made = new json::Value(json::ToValue(std::vector<baselineTemplate>{
      makeTemplate("signin-failures", "Sign-in failures per user", "lock",
                   "A user who fails to sign in far more than they usually do at that hour: a guessed password, a "
                   "sprayed account.",
                   {.Mode = "band", .Query = "action=failure user=*", .Metric = "count", .By = {"user"},
                    .Direction = "up", .Severity = "high", .Throttle = 3600}),
      makeTemplate("quiet-hosts", "Hosts gone quiet", "pulse",
                   "A host that sends far fewer events than usual for the hour: an agent stopped, a service down, "
                   "logging turned off.",
                   {.Mode = "band", .Query = "index=*", .Metric = "count", .By = {"host"}, .Direction = "down",
                    .Severity = "medium", .Throttle = 21600}),
      makeTemplate("bytes-out", "Data sent per source", "upload",
                   "A source that sends far more bytes than it does at that hour of the week: a large export, an "
                   "exfiltration.",
                   {.Mode = "band", .Query = "bytes_out=*", .Metric = "sum", .Field = "bytes_out", .By = {"src"},
                    .Direction = "up", .Severity = "high", .Throttle = 3600}),
      makeTemplate("fan-out", "Destinations per source", "network",
                   "A source that talks to many more distinct destinations than usual: a scan, a worm, a "
                   "misbehaving job.",
                   {.Mode = "band", .Query = "dest=* src=*", .Metric = "dc", .Field = "dest", .By = {"src"},
                    .Direction = "up", .Severity = "medium", .Throttle = 3600}),
      makeTemplate("errors-per-service", "Errors per service", "alert",
                   "A service that logs more errors than its own usual for the hour.",
                   {.Mode = "band", .Query = "level=error service=*", .Metric = "count", .By = {"service"},
                    .Span = "15m", .Direction = "up", .Severity = "medium", .Throttle = 3600}),
      makeTemplate("new-country", "New country for a user", "globe",
                   "A user signing in from a country they have not signed in from in the last 30 days, through the "
                   "GeoIP database.",
                   {.Mode = "new", .Query = "action=success user=* src=* | iplocation src", .Field = "Country",
                    .By = {"user"}, .Lookback = 30, .Severity = "high", .Throttle = 86400},
                   "a GeoIP database (Settings, Lookups, GeoIP)"),
      makeTemplate("new-source", "New source address for a user", "user",
                   "A user signing in from an address they have not used in the last 30 days.",
                   {.Mode = "new", .Query = "action=success user=* src=*", .Field = "src", .By = {"user"},
                    .Lookback = 30, .Severity = "low", .Throttle = 86400}),
      makeTemplate("new-process", "New process on a host", "terminal",
                   "A process a host has not run in the last 30 days.",
                   {.Mode = "new", .Query = "process=*", .Field = "process", .By = {"host"}, .Lookback = 30,
                    .Severity = "medium", .Throttle = 86400}),
      makeTemplate("rare-process", "Rare process across hosts", "star",
                   "A process that runs on fewer than three hosts in the last 30 days.",
                   {.Mode = "rare", .Query = "process=*", .Field = "process", .By = {"host"}, .Lookback = 30,
                    .Severity = "medium", .Throttle = 86400}),
  }));
  return *made;
}

// Picks the saved searches that belong to a baseline, keyed by ID. A failed read gives an empty
// map, which looks the same as having none: pass err to tell them apart. It is written on failure
// alone, so it must start out as success.
std::map<std::string, saved::Search> baselineSearches(const Deps& d, base::Status* err) {
  std::map<std::string, saved::Search> out;
  auto list = d.Saved->List();
  if (!list) {
    if (err) *err = base::Fail(std::move(list).error());
    return out;
  }
  for (auto& s : *list) {
    // The pair in the map copies its key before the search is moved into it, so s.ID is still
    // whole when read. Should two searches share an ID, emplace keeps the first.
    if (!s.Baseline.empty()) out.emplace(s.ID, std::move(s));
  }
  return out;
}

}  // namespace orvanel::baseline::api
