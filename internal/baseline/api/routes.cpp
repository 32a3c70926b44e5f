// The rule routes: the list, one rule, create, change, remove, build and
// the progress of a build or removal.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/auth/api/owner.h"
#include "internal/auth/store.h"
#include "internal/baseline/api/access.h"
#include "internal/baseline/api/api.h"
#include "internal/baseline/api/internal.h"
#include "internal/logx/logx.h"
#include "internal/search/api/api.h"
#include "internal/server/forbidden.h"
#include "internal/spl/parse.h"

namespace orvanel::baseline::api {

using server::Request;
using server::ResponseWriter;

// Each handler here calls this first and returns at once on false, since the refusal is already
// written. Later code dereferences Baselines, Saved and Scheduler unchecked and relies on it. The
// test for missing parts precedes the one for capabilities, so a feature that is off answers 404
// to writers too.
bool baselinesOn(const Deps& d, ResponseWriter& w, const Request& r, bool writer) {
  if (!d.Baselines || !d.Saved || !d.Scheduler) {
    server::writeError(w, 404, "Unusual activity alerts need a data directory and ClickHouse", "not_found");
    return false;
  }
  if (writer && !canWriteBaselines(server::principalFrom(r))) {
    server::writeError(w, server::NeedCapability(
                              "Unusual activity alerts need alerts.write and searches.schedule, or searches.admin",
                              {"alerts.write", "searches.schedule"}));
    return false;
  }
  return true;
}

// An empty result means the error answer is already written: the caller returns and writes nothing
// more. It dereferences d.Baselines, so baselinesOn comes first.
std::optional<Rule> pathRule(const Deps& d, ResponseWriter& w, const Request& r) {
  auto rule = readableBaseline(*d.Baselines, d.Auth.get(), server::actorOf(r), r.PathValue("id"));
  if (!rule) {
    baselineError(w, rule.error());
    return std::nullopt;
  }
  return std::move(*rule);
}

// A rule the caller may not read ends in pathRule's answer; the 403 with the route's own refusal
// goes to one who can read the rule but not edit it.
std::optional<Rule> editableRule(const Deps& d, ResponseWriter& w, const Request& r, std::string_view refusal) {
  auto rule = pathRule(d, w, r);
  if (rule && !canEditBaseline(server::principalFrom(r), *rule)) {
    server::writeError(w, 403, refusal, "forbidden");
    return std::nullopt;
  }
  return rule;
}

// An error that matches none of the tests falls through to 500, so a new kind of refusal from the
// manager needs its own line here to answer as the caller's mistake.
void baselineError(ResponseWriter& w, const base::Error& err) {
  if (const auto* v = AsValidationError(err)) return server::writeError(w, 400, v->Msg, "invalid");
  if (err.Is(spl::kErrParse)) return server::writeError(w, 400, err.message(), "invalid");
  if (err.Is(ErrNoSuchRule)) return server::writeError(w, 404, err.message(), "not_found");
  if (err.Is(ErrRuleChanged) || err.Is(ErrBuildRunning) || err.Is(ErrRuleExists)) {
    return server::writeError(w, 409, err.message(), "conflict");
  }
  server::writeError(w, 500, err.message(), "failure");
}

// Falls back to d.Client when there are no replicas or the pick holds no client, so the result can
// still be empty and callers must allow for that. A context in confirm switches Pick to
// PickConfirmed. The note takes the pick's OutOfStep text even when d.Client is used in the end.
std::optional<ch::Client> baselineClient(const Deps& d, const base::Context* confirm, std::string* note) {
  if (d.Replicas) {
    auto rep = confirm ? d.Replicas->PickConfirmed(*confirm) : d.Replicas->Pick();
    if (note) *note = rep.OutOfStep;
    if (rep.Client) return rep.Client;
  }
  return d.Client;
}

void setNote(json::Value& out, const std::string& note) {
  if (note.empty()) return;
  json::Value messages = json::Value::NewArray();
  messages.Push(note);
  out.Set("messages", std::move(messages));
}

absl::Time nowOf(const Deps& d) { return d.Now ? d.Now() : absl::Now(); }

// The null error pointer lets a failed read of the saved searches pass: the alert search then
// shows as not existing, but a change already made is still answered as done. handleBaseline, a
// plain read, answers 500 instead.
json::Value ruleAnswer(const Deps& d, const Request& r, const Rule& rule) {
  auto searches = baselineSearches(d, nullptr);
  json::Value out = json::Value::NewObject();
  out.Set("rule", baselineView(d, server::principalFrom(r), rule, searches, d.Scheduler->States(), true, nowOf(d)));
  return out;
}

namespace {

const logx::Logger& logOf(const Deps& d) {
  return d.Log ? *d.Log : *logx::Default();
}

void audit(const Deps& d, const Request& r, std::string_view event, std::string_view target,
           const base::Error* err, server::Details details) {
  if (d.Audit) d.Audit->audit(r, event, target, err, std::move(details));
}

json::Value strings(std::initializer_list<std::string_view> list) {
  json::Value v = json::Value::NewArray();
  for (auto s : list) v.Push(std::string(s));
  return v;
}

// With no progress record the key is still set, to an empty value, because this follows a Start or
// Delete that was accepted; handleBaselineProgress answers 404 for the same gap.
json::Value progressAnswer(const Deps& d, std::string_view id) {
  json::Value out = json::Value::NewObject();
  auto p = d.Baselines->Progress(id);
  out.Set("progress", p ? json::ToValue(*p) : json::Value());
  return out;
}

// A reading may take up to ten seconds, so its figures are kept in d.Usage when there is one. With
// no client they are those of a default Usage, and are kept just the same.
Usage storageUsed(const Deps& d, const Request& r, absl::Time now) {
  auto read = [&] {
    Usage u;
    if (auto c = baselineClient(d)) u = d.Baselines->StorageUsed(r.ctx.WithTimeout(std::chrono::seconds(10)), *c);
    return u;
  };
  if (!d.Usage) return read();
  // One reading at a time; the others wait for its figures.
  std::lock_guard lock(d.Usage->mu);
  // The test against at matters when the clock steps back: with at 12:00:05 and now 12:00:00 the
  // age is minus five seconds, which would pass as younger than kUsageFresh. Such figures are read
  // again.
  if (d.Usage->last && now >= d.Usage->at && now - d.Usage->at < kUsageFresh) return *d.Usage->last;
  d.Usage->last = read();
  // The time passed in dates from before the lock and the query, so figures that took eight
  // seconds to read already count as eight seconds old.
  d.Usage->at = now;
  return *d.Usage->last;
}

void handleBaselines(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, false)) return;
  auto rules = d.Baselines->List();
  if (!rules) return server::writeError(w, 500, rules.error().message());
  base::Status read;
  auto searches = baselineSearches(d, &read);
  if (!read) return server::writeError(w, 500, read.error().message());
  auto states = d.Scheduler->States();
  const server::principal* p = server::principalFrom(r);
  const search::api::Actor actor = server::actorOf(r);
  const std::vector<std::string> patterns = readerIndexes(d.Auth.get(), actor);
  const absl::Time now = nowOf(d);
  json::Value views = json::Value::NewArray();
  for (const auto& rule : *rules) {
    if (!baselineReadableBy(d.Auth.get(), actor.User, patterns, rule)) continue;
    views.Push(baselineView(d, p, rule, searches, states, false, now));
  }
  Usage usage = storageUsed(d, r, now);
  // Set on this request's copy, so the count is that of the list just read even when the storage
  // figures are older. It is the size of the full list, not of views.
  usage.Rules = std::ssize(*rules);
  json::Value out = json::Value::NewObject();
  out.Set("rules", std::move(views));
  out.Set("can_edit", canWriteBaselines(p));
  out.Set("presets", presetsView());
  out.Set("templates", templatesView());
  out.Set("severities", strings({"info", "low", "medium", "high", "critical"}));
  out.Set("metrics", strings({"count", "dc", "sum", "avg"}));
  out.Set("spans", strings({"5m", "10m", "15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d"}));
  out.Set("seasons", strings({"auto", "week", "day", "none"}));
  out.Set("max_rules", static_cast<int64_t>(kMaxRules));
  out.Set("usage", json::ToValue(usage));
  out.Set("me", actor.User);
  server::writeOrdered(w, 200, out);
}

void handleBaseline(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, false)) return;
  auto rule = pathRule(d, w, r);
  if (!rule) return;
  base::Status read;
  auto searches = baselineSearches(d, &read);
  if (!read) return server::writeError(w, 500, read.error().message());
  json::Value out = json::Value::NewObject();
  out.Set("rule", baselineView(d, server::principalFrom(r), *rule, searches, d.Scheduler->States(), true, nowOf(d)));
  out.Set("presets", presetsView());
  server::writeOrdered(w, 200, out);
}

struct baselineBody {
  baseline::Rule Rule;
  // Left out, it counts as true: an enabled rule is built on creation unless the caller sends
  // false.
  std::optional<bool> Build;
};
ORV_JSON(baselineBody, F("rule", &baselineBody::Rule), F("build", &baselineBody::Build, kOmitEmpty))

void handleCreateBaseline(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, true)) return;
  baselineBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  const std::string actor = server::actorOf(r).User;
  auto made = d.Baselines->Create(actor, body.Rule);
  // Folds two failures into one status: Create returning no rule, or the Sync of a rule it did
  // return. In the second case the audit entry still carries the rule's ID.
  base::Status result = made ? made->Sync : base::Status(std::unexpected(made.error()));
  audit(d, r, "baseline.create", made ? made->rule.ID : "", result ? nullptr : &result.error(),
        {{"title", body.Rule.Title}, {"mode", body.Rule.Mode}, {"query", body.Rule.Query},
         {"by", json::ToValue(body.Rule.By)}});
  if (!result) return baselineError(w, result.error());
  const Rule& stored = made->rule;
  if (stored.Enabled && body.Build.value_or(true)) {
    // The rule is stored by now, so a build that fails to start is logged and the answer stays
    // 201.
    if (auto st = d.Baselines->Start(stored.ID, actor); !st) {
      logOf(d).Warn("baseline: the first build did not start", {{"rule", stored.ID}, {"err", st.error()}});
    }
  }
  server::writeOrdered(w, 201, ruleAnswer(d, r, stored));
}

// A change is either a full rule or just the enabled switch. When both are sent the rule is
// stored, and the switch goes no further than the audit entry. UpdatedAt is used with the rule
// form alone and is kZeroTime when left out.
struct baselineUpdateBody {
  std::optional<baseline::Rule> Rule;
  std::optional<bool> Enabled;
  absl::Time UpdatedAt = base::kZeroTime;
};
ORV_JSON(baselineUpdateBody, F("rule", &baselineUpdateBody::Rule, kOmitEmpty),
         F("enabled", &baselineUpdateBody::Enabled, kOmitEmpty), F("updated_at", &baselineUpdateBody::UpdatedAt))

void handleUpdateBaseline(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, true)) return;
  auto rule = editableRule(d, w, r, "only the alert's owner or an admin changes it: its searches run as the owner");
  if (!rule) return;
  baselineUpdateBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  if (!body.Rule && !body.Enabled) return server::writeError(w, 400, "send the rule, or enabled");
  // The check names the stored rule's owner, not the caller, since the searches run as the owner
  // even when an admin makes the change. On refusal ownerCovered has written the answer. A body
  // with enabled alone does not pass through here.
  if (body.Rule && d.Auth &&
      !auth::api::ownerCovered(w, r, *d.Auth, d.Audit.get(),
                               {.Owner = rule->Owner,
                                .Needs = {"search", "alerts.write", "searches.schedule"},
                                .Event = "baseline.update",
                                .Target = rule->ID})) {
    return;
  }
  const std::string actor = server::actorOf(r).User;
  base::Result<Stored> done = body.Rule ? d.Baselines->Update(rule->ID, actor, body.UpdatedAt, *body.Rule)
                                        : d.Baselines->SetEnabled(rule->ID, *body.Enabled, actor);
  bool rebuild = false;
  if (done) {
    // For a changed rule the manager's Rebuild decides. For the switch, turning off gives false
    // without asking Due, and turning on does not by itself force a build: Due has to agree.
    rebuild = body.Rule ? done->Rebuild : (*body.Enabled && d.Baselines->Due(nowOf(d), done->rule));
  }
  base::Status result = done ? done->Sync : base::Status(std::unexpected(done.error()));
  audit(d, r, "baseline.update", rule->ID, result ? nullptr : &result.error(),
        {{"rebuild", rebuild}, {"enabled", body.Enabled ? json::Value(*body.Enabled) : json::Value()}});
  if (!result) return baselineError(w, result.error());
  // A disabled rule is not built, though the answer still carries rebuild as true. ErrBuildRunning
  // brings no warning because a build is already under way; on the build route the same error
  // answers 409.
  if (rebuild && done->rule.Enabled) {
    if (auto st = d.Baselines->Start(rule->ID, actor); !st && !st.error().Is(ErrBuildRunning)) {
      logOf(d).Warn("baseline: a rebuild did not start", {{"rule", rule->ID}, {"err", st.error()}});
    }
  }
  json::Value out = ruleAnswer(d, r, done->rule);
  out.Set("rebuild", rebuild);
  server::writeOrdered(w, 200, out);
}

void handleDeleteBaseline(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, true)) return;
  auto rule = editableRule(d, w, r, "only the alert's owner or an admin removes it");
  if (!rule) return;
  // Only "1" previews: any other value would remove the rule on a typo.
  const std::string preview = r.Query("preview");
  if (!preview.empty() && preview != "1") return server::writeError(w, 400, "preview is 1, or left out");
  if (preview == "1") {
    // The counts as the picked replica holds them, which says so when that
    // replica cannot confirm it is in step.
    std::string note;
    std::optional<ch::Client> client = baselineClient(d, &r.ctx, &note);
    auto states = d.Scheduler->States();
    // Number of runs the scheduler keeps for a search, 0 for one without a state. It holds states
    // by reference, so it must not be used after this block.
    auto runs = [&states](std::string_view search) -> int64_t {
      auto it = states.find(std::string(search));
      return it == states.end() ? 0 : std::ssize(it->second.Runs);
    };
    auto plan = d.Baselines->PlanDelete(r.ctx.WithTimeout(std::chrono::seconds(20)), client ? &*client : nullptr,
                                        rule->ID, runs);
    if (!plan) return baselineError(w, plan.error());
    json::Value out = json::Value::NewObject();
    out.Set("preview", json::ToValue(*plan));
    setNote(out, note);
    return server::writeOrdered(w, 200, out);
  }
  std::optional<ch::Client> client = baselineClient(d);
  if (auto st = d.Baselines->Delete(rule->ID, server::actorOf(r).User, client); !st) {
    return baselineError(w, st.error());
  }
  server::writeOrdered(w, 202, progressAnswer(d, rule->ID));
}

// With wait=1 the request stays open until the build ends and answers 200 with the rule. With
// another value, or none, the build is started and 202 goes out with its progress; a mistyped wait
// is not refused, unlike a mistyped preview on removal.
void handleBuildBaseline(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, true)) return;
  auto rule = editableRule(d, w, r, "only the alert's owner or an admin builds it");
  if (!rule) return;
  const std::string actor = server::actorOf(r).User;
  if (r.Query("wait") == "1") {
    base::Context ctx = r.ctx.WithTimeout(std::chrono::seconds(1800));
    // Empty until the lambda fills it; the dereference below relies on LongWait returning after
    // the lambda has run.
    std::optional<base::Result<Rule>> built;
    // Up to half an hour: not on one of the handler workers.
    server::LongWait([&] { built = d.Baselines->Build(ctx, rule->ID, actor); });
    if (!*built) return baselineError(w, built->error());
    return server::writeOrdered(w, 200, ruleAnswer(d, r, **built));
  }
  if (auto st = d.Baselines->Start(rule->ID, actor); !st) return baselineError(w, st.error());
  server::writeOrdered(w, 202, progressAnswer(d, rule->ID));
}

void handleBaselineProgress(const Deps& d, ResponseWriter& w, Request& r) {
  if (!baselinesOn(d, w, r, false)) return;
  auto rule = pathRule(d, w, r);
  if (!rule) return;
  auto p = d.Baselines->Progress(rule->ID);
  if (!p) return server::writeError(w, 404, "nothing has run here for that alert");
  json::Value out = json::Value::NewObject();
  out.Set("progress", json::ToValue(*p));
  server::writeOrdered(w, 200, out);
}

}  // namespace

// Works on its own copy of the Deps, so a usage memo can be added without changing the caller's.
// The routes share that copy, which is how storageUsed can serve several requests from one
// reading.
void Register(server::Router& router, std::shared_ptr<const Deps> given) {
  auto own = std::make_shared<Deps>(*given);
  if (!own->Usage) own->Usage = std::make_shared<usageMemo>();
  std::shared_ptr<const Deps> d = std::move(own);
  using Handler = void (*)(const Deps&, ResponseWriter&, Request&);
  // The helper borrows router and d, but the stored handler holds d and h by value, so the Deps
  // outlive this call for as long as the router keeps the route.
  auto add = [&](std::string_view pattern, server::guard g, Handler h) {
    router.Add(pattern, std::move(g), [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  const std::vector<std::string> readers = {"search"};
  // Wider than the real condition, because any takes one name at a time: alerts.write alone gets
  // past this guard, and baselinesOn then refuses it in the handler for lack of searches.schedule.
  const std::vector<std::string> writers = {"alerts.write", "searches.admin"};
  add("GET /api/baselines", {.any = readers}, handleBaselines);
  add("POST /api/baselines", {.any = writers}, handleCreateBaseline);
  add("POST /api/baselines/preview", {.any = readers, .budget = true}, handleBaselinePreview);
  add("POST /api/baselines/suggest", {.any = readers}, handleBaselineSuggest);
  add("GET /api/baselines/{id}/progress", {.any = readers}, handleBaselineProgress);
  add("GET /api/baselines/{id}", {.any = readers}, handleBaseline);
  add("PUT /api/baselines/{id}", {.any = writers}, handleUpdateBaseline);
  add("DELETE /api/baselines/{id}", {.any = writers}, handleDeleteBaseline);
  add("POST /api/baselines/{id}/build", {.any = writers}, handleBuildBaseline);
  add("GET /api/baselines/{id}/entities", {.any = readers}, handleBaselineEntities);
  add("POST /api/baselines/{id}/entities", {.any = writers}, handleBaselineEntityAction);
}

}  // namespace orvanel::baseline::api
