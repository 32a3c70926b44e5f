// The /api/saved routes built so far: the list with its vocabularies, the
// health checks, one search, create, update, delete, run now and putting
// the built-ins back.
#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <absl/strings/strip.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/auth/api/owner.h"
#include "internal/auth/owner.h"
#include "internal/notify/webhook.h"
#include "internal/saved/api/api.h"
#include "internal/saved/api/rules.h"
#include "internal/saved/recipients.h"
#include "internal/saved/sends.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/server/http.h"
#include "internal/server/reply.h"

namespace orvanel::saved::api {

namespace {

using server::Request;
using server::ResponseWriter;

// Serves saved searches over HTTP: each handler on stored searches checks that the area has a
// store and a scheduler, finds the search the caller may see, checks the right to change it, acts,
// audits and then answers. Helpers that refuse write the reply themselves, so a handler just
// returns when one says no. Create and update share the action check, the warnings and the list of
// refused webhooks, while run and update share the check that the caller's access covers the
// owner's. Register ties the handlers to their paths and guards, and the preview handler is
// registered here too.
json::Value Strings(std::initializer_list<std::string_view> list) {
  json::Value v = json::Value::NewArray();
  for (auto s : list) v.Push(std::string(s));
  return v;
}

// On false the 404 is already written, so the caller must return without writing again. Handlers
// call this first, since the code after it dereferences the store and the scheduler unchecked.
bool savedOn(const Area& a, ResponseWriter& w) {
  if (a.deps().Saved && a.scheduler()) return true;
  server::writeError(w, 404, "no data directory configured");
  return false;
}

}  // namespace

// Maps a store or validation error to a status and a kind: bad input is 400, a stale edit or a
// taken id is 409, an unknown search is 404. An error that matches none of these becomes a 500.
void writeSavedError(ResponseWriter& w, const base::Error& err) {
  if (AsValidationError(err) || err.Is(kErrInvalid)) return server::writeError(w, 400, err.message(), "invalid");
  if (err.Is(ErrSearchChanged)) return server::writeError(w, 409, err.message(), "conflict");
  if (err.Is(ErrSearchExists)) return server::writeError(w, 409, err.message(), "exists");
  if (err.Is(ErrNoSuchSearch)) return server::writeError(w, 404, err.message(), "not_found");
  server::writeError(w, 500, err.message(), "failure");
}

namespace {

// The stored search when the caller may see it; else the 404 is written.
std::optional<Search> visibleSearch(const Area& a, ResponseWriter& w, const Request& r) {
  const auto* p = server::principalFrom(r);
  auto s = a.deps().Saved->Get(r.PathValue("id"));
  // Missing, not visible and no caller all end in one 404, so someone else's private search cannot
  // be told from an id that was never used.
  if (!s || !p || !visible(*p, *s)) {
    server::writeError(w, 404, "no such saved search", "not_found");
    return std::nullopt;
  }
  return *s;
}

// Says why the owner's account would keep the search from running, or nothing. Built-ins are
// skipped because they run as the engine and not under an account; without accounts there is
// nothing to ask.
std::optional<auth::ownerProblem> problemOf(const Area& a, const Search& s) {
  if (s.Builtin || !a.deps().Auth) return std::nullopt;
  return auth::ownerIssue(*a.deps().Auth, s.Owner, {"search"});
}

void handleSaved(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  auto list = a.deps().Saved->List();
  if (!list) return server::writeError(w, 500, list.error().message());
  const auto* p = server::principalFrom(r);
  // States and the time are read once before the loop, so the whole list is shown against one
  // snapshot and one instant.
  auto states = a.scheduler()->States();
  base::Time now = absl::Now();
  json::Value searches = json::Value::NewArray();
  std::map<std::string, std::optional<auth::ownerProblem>> problems;
  for (const auto& s : *list) {
    if (!p || !visible(*p, s)) continue;
    auto it = states.find(s.ID);
    auto v = makeView(*p, s, it == states.end() ? std::nullopt : std::optional<State>(it->second), false,
                      a.scheduler()->Running(s.ID), now);
    // Asked once per owner: the list often holds many of one account's.
    if (!s.Builtin) {
      // An owner without a problem is stored as an empty value, which still counts as asked. Two
      // searches of one healthy account therefore cost one lookup.
      auto [at, fresh] = problems.try_emplace(s.Owner);
      if (fresh) at->second = problemOf(a, s);
      v.OwnerProblem = at->second;
    }
    searches.Push(viewJSON(v));
  }
  json::Value out = json::Value::NewObject();
  out.Set("searches", std::move(searches));
  out.Set("mail_configured", a.deps().Mail && a.deps().Mail->Configured());
  // These word lists are written out by hand, so a new condition, operator, action type or token
  // is not listed to clients until it is added here as well.
  out.Set("conditions", Strings({"results", "no_results", "count", "always", "health"}));
  out.Set("severities", Strings({"info", "low", "medium", "high", "critical"}));
  out.Set("action_types", Strings({"index", "webhook", "email", "slack", "teams", "pagerduty", "chat"}));
  out.Set("ops", Strings({">", ">=", "<", "<=", "=", "!="}));
  out.Set("modes", Strings({"once", "each_row"}));
  out.Set("alert_tokens", Strings({"id", "title", "description", "severity", "condition", "count", "message", "owner",
                                   "query", "earliest", "latest", "health", "host", "link", "page", "time", "group",
                                   "detection", "item", "item_link", "details"}));
  json::Value limits = json::Value::NewObject();
  limits.Set("each_row_default", kEachRowRunLimit);
  limits.Set("ceiling", kRunCeiling);
  limits.Set("window_max", int64_t{100000});
  limits.Set("allowed_domains", int64_t{20});
  out.Set("limits", std::move(limits));
  server::writeOrdered(w, 200, out);
}

// Needs neither the store nor the scheduler, so it does not call savedOn. Without a health source
// the list is empty, still with status 200.
void handleSavedChecks(const Area& a, ResponseWriter& w, Request& r) {
  std::vector<std::string> names;
  if (a.deps().Health) {
    for (const auto& c : a.deps().Health(r.ctx)) names.push_back(c.Name);
  }
  std::sort(names.begin(), names.end());
  json::Value out = json::Value::NewObject();
  out.Set("checks", json::ToValue(names));
  server::writeJSON(w, 200, std::move(out));
}

// Adds to the list's view the token warnings and the recent send counts, which the list leaves
// out.
void handleSavedSearch(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  auto s = visibleSearch(a, w, r);
  if (!s) return;
  auto states = a.scheduler()->States();
  auto it = states.find(s->ID);
  auto v = makeView(*server::principalFrom(r), *s, it == states.end() ? std::nullopt : std::optional<State>(it->second),
                    true, a.scheduler()->Running(s->ID), absl::Now());
  v.OwnerProblem = problemOf(a, *s);
  json::Value out = json::Value::NewObject();
  out.Set("search", viewJSON(v));
  json::Value warnings = json::Value::NewArray();
  for (const auto& t : TokenWarnings(*s)) warnings.Push(t);
  out.Set("warnings", std::move(warnings));
  // Per action with sends on record, from 1: those of the last hour and day.
  json::Value sent = json::Value::NewObject();
  // A search with no state yet passes null. The book counts actions from 0 and the answer from 1,
  // so sends recorded for the second action, position 1, appear under "2".
  sendBook book = startBook(it == states.end() ? nullptr : &it->second, absl::Now(), *s);
  for (const auto& [pos, c] : book.prior) {
    json::Value counts = json::Value::NewObject();
    counts.Set("hour", c.hour);
    counts.Set("day", c.day);
    sent.Set(std::to_string(pos + 1), std::move(counts));
  }
  out.Set("sent", std::move(sent));
  server::writeOrdered(w, 200, out);
}

// The capabilities a run of this search calls on. A plain search needs "search" alone; one with a
// schedule and an alert needs all three.
std::vector<auth::Capability> runNeeds(const Search& s) {
  std::vector<auth::Capability> needs = {"search"};
  if (s.Schedule) needs.push_back("searches.schedule");
  if (s.Alert) needs.push_back("alerts.write");
  return needs;
}

// True means go on. On false the refusal has been answered, so callers return at once. The event
// name goes along with the audit so that a refusal is recorded under the action that was tried.
// With no accounts configured everything passes.
bool ownerCovered(const Area& a, ResponseWriter& w, Request& r, const Search& s,
                  const std::vector<auth::Capability>& needs, std::string_view event) {
  if (!a.deps().Auth) return true;
  return auth::api::ownerCovered(w, r, *a.deps().Auth, a.deps().Audit.get(),
                                 {.Owner = s.Owner,
                                  .Needs = needs,
                                  .Event = std::string(event),
                                  .Target = s.ID,
                                  .Details = {{"owner", s.Owner}, {"title", s.Title}},
                                  .Engine = s.Builtin});
}

// Runs the search at once and waits for it to end. Visibility is checked before the right to edit,
// so a private search gives others a 404 and a shared one a 403.
void handleRunSaved(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  auto s = visibleSearch(a, w, r);
  if (!s) return;
  const auto* p = server::principalFrom(r);
  if (!canEditSaved(*p, *s)) {
    return server::writeError(w, 403,
                              "only the owner or an admin can run this saved search here; open it on the search page "
                              "instead",
                              "forbidden");
  }
  // A built-in runs as the engine over every index and sends what it finds:
  // run now is, like a change of its actions, for a caller who reads them all.
  if (!ownerCovered(a, w, r, *s, runNeeds(*s), "savedsearch.run")) return;
  // The same limits as for a preview: 5 minutes when no timeout is set, with 30 seconds more for
  // the context.
  auto limit = a.deps().Timeout.count() > 0 ? a.deps().Timeout : std::chrono::nanoseconds(std::chrono::minutes(5));
  base::Context ctx = r.ctx.WithTimeout(limit + std::chrono::seconds(30));
  server::requestActor who = server::actorOf(r);
  Actor actor{.User = p->User.Name, .Via = "manual", .IP = who.IP, .RequestID = who.RequestID};
  base::Result<Run> run = base::Fail("not run");
  // Minutes of waiting, off the worker pool.
  server::LongWait([&] { run = a.scheduler()->RunNow(ctx, *s, actor); });
  server::Details details{{"title", s->Title}, {"owner", s->Owner}};
  // A run whose query failed is still a run: its error is recorded as run_error and the answer is
  // 200 with the error inside. The 409 and 500 below are for a run that RunNow could not carry
  // out.
  if (run) {
    details["count"] = run->Count;
    details["fired"] = run->Fired;
    details["suppressed"] = run->Suppressed;
    if (!run->Error.empty()) details["run_error"] = run->Error;
  }
  if (a.deps().Audit) a.deps().Audit->audit(r, "savedsearch.run", s->ID, run ? nullptr : &run.error(), details);
  if (!run) {
    if (run.error().Is(kErrRunning)) return server::writeError(w, 409, run.error().message(), "running");
    return server::writeError(w, 500, run.error().message(), "failure");
  }
  json::Value out = json::Value::NewObject();
  out.Set("run", json::ToValue(*run));
  server::writeJSON(w, 200, std::move(out));
}

// Chat and paging actions are the destinations' to judge; without them
// (no data directory) they are refused.
base::Status checkActions(const Area& a, const Search& s) {
  // The configured check replaces the fallback below entirely. The fallback trims and lowercases
  // the type, so " Slack " is refused like "slack".
  if (a.deps().CheckActions) return a.deps().CheckActions(s);
  if (!s.Alert) return {};
  for (size_t i = 0; i < s.Alert->Actions.size(); ++i) {
    std::string t = absl::AsciiStrToLower(absl::StripAsciiWhitespace(s.Alert->Actions[i].Type));
    if (t == "slack" || t == "teams" || t == "pagerduty" || t == "chat") {
      return base::Fail(Invalid(fmt::format("action {}: chat and paging need a data directory", i + 1)));
    }
  }
  return {};
}

json::Value warningsOf(const Search& s) {
  json::Value out = json::Value::NewArray();
  for (const auto& t : TokenWarnings(s)) out.Push(t);
  return out;
}

// The webhook actions the address policy would refuse when the alert fires,
// each with why and the setting that allows it: saved all the same, as the
// setting may follow.
json::Value refusedOf(const base::Context& ctx, const Search& s) {
  json::Value out = json::Value::NewArray();
  if (!s.Alert) return out;
  for (size_t i = 0; i < s.Alert->Actions.size(); ++i) {
    const Action& act = s.Alert->Actions[i];
    // A webhook without a URL has no address to judge and is passed over. Numbers in the messages
    // count from 1 over all actions, so a webhook after an index action is action 2.
    if (absl::AsciiStrToLower(act.Type) != "webhook" || act.URL.empty()) continue;
    if (std::string why = notify::WebhookRefused(ctx, act.URL); !why.empty()) {
      out.Push(fmt::format("action {} (webhook) would be refused when the alert fires: {}", i + 1, why));
    }
  }
  return out;
}

void handleCreateSaved(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  Search s;
  if (!server::decode(w, r, &s)) return;
  const auto* p = server::principalFrom(r);
  // There is no stored search to compare with, hence the null.
  if (!savedCaps(w, nullptr, *p, s)) return;
  // Whatever the body says about owner, built-in mark and detection fields is overwritten here,
  // before anything is stored.
  s.Owner = p->User.Name;
  s.UpdatedBy = p->User.Name;
  s.Detection.clear();
  s.Attack.clear();
  s.Baseline.clear();
  s.Builtin = false;
  base::Result<Search> made = base::Fail("not created");
  // A refused action becomes the error in made, so the audit and the error reply below serve both
  // this refusal and a failure of the store.
  if (auto st = checkActions(a, s); !st) {
    made = base::Fail(st.error());
  } else {
    made = a.deps().Saved->Create(s);
  }
  if (a.deps().Audit) {
    // A failed create has no id, so it is audited with an empty target.
    a.deps().Audit->audit(r, "savedsearch.create", made ? made->ID : "", made ? nullptr : &made.error(),
                          savedAuditDetails(s));
  }
  if (!made) return writeSavedError(w, made.error());
  json::Value out = json::Value::NewObject();
  out.Set("search", viewJSON(makeView(*p, *made, std::nullopt, false, false, absl::Now())));
  out.Set("warnings", warningsOf(*made));
  out.Set("refused", refusedOf(r.ctx, *made));
  server::writeOrdered(w, 201, out);
}

// Replaces a stored search with the body, keeping what the client may not set. The checks run from
// visibility to edit right, capabilities, the built-in lock and the owner's access, and nothing is
// stored until they pass.
void handleUpdateSaved(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  auto stored = visibleSearch(a, w, r);
  if (!stored) return;
  const auto* p = server::principalFrom(r);
  if (!canEditSaved(*p, *stored)) {
    return server::writeError(w, 403, "only the owner or an admin can change this saved search", "forbidden");
  }
  Search s;
  if (!server::decode(w, r, &s)) return;
  if (!savedCaps(w, &*stored, *p, s)) return;
  // The updated_at in the body says which version the client edited. Update compares it with the
  // stored one and reports a conflict when the search has changed since, so sending one body twice
  // gets 200 and then 409.
  base::Time loaded = s.UpdatedAt;
  // The id comes from the search found by the path, so an id in the body cannot redirect the
  // change.
  s.ID = stored->ID;
  s.UpdatedBy = p->User.Name;
  s.Detection = stored->Detection;
  s.Attack = stored->Attack;
  s.Baseline = stored->Baseline;
  if (stored->Builtin && builtinSearchChanged(*stored, s)) {
    base::Error err = Invalid(
        "a built-in alert's search, time range and health check are read-only; Duplicate it to change the search in "
        "a copy of your own");
    // This refusal never reaches the store or the audit further down, so it is recorded here.
    if (a.deps().Audit) {
      a.deps().Audit->audit(r, "savedsearch.update", stored->ID, &err, {{"owner", stored->Owner}, {"builtin", true}});
    }
    return server::writeError(w, 403, err.message(), "builtin");
  }
  // A built-in runs as the engine, over every index: its actions are the
  // engine's to send, so only a caller who reads what it reads changes them.
  if (savedActsChanged(*stored, s) && !ownerCovered(a, w, r, *stored, runNeeds(s), "savedsearch.update")) return;
  base::Result<Search> updated = base::Fail("not updated");
  if (auto st = checkActions(a, s); !st) {
    updated = base::Fail(st.error());
  } else {
    updated = a.deps().Saved->Update(s, loaded);
  }
  if (a.deps().Audit) {
    a.deps().Audit->audit(r, "savedsearch.update", stored->ID, updated ? nullptr : &updated.error(),
                          savedAuditDetails(s));
  }
  if (!updated) return writeSavedError(w, updated.error());
  auto states = a.scheduler()->States();
  auto it = states.find(updated->ID);
  auto v = makeView(*p, *updated, it == states.end() ? std::nullopt : std::optional<State>(it->second), true,
                    a.scheduler()->Running(updated->ID), absl::Now());
  v.OwnerProblem = problemOf(a, *updated);
  json::Value out = json::Value::NewObject();
  out.Set("search", viewJSON(v));
  out.Set("warnings", warningsOf(*updated));
  // Judged on the search as stored, not on the body: an edit sent back without its webhook URL is
  // still checked against the URL that was kept.
  out.Set("refused", refusedOf(r.ctx, *updated));
  server::writeOrdered(w, 200, out);
}

// Puts back the built-ins that are gone and answers with their ids. A second call right after
// finds nothing to add and answers an empty list.
void handleSeedSaved(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  auto added = a.deps().Saved->Seed(true);
  std::vector<std::string> ids = added ? *added : std::vector<std::string>{};
  if (a.deps().Audit) {
    a.deps().Audit->audit(r, "savedsearch.seed", "", added ? nullptr : &added.error(),
                          {{"added", json::ToValue(ids)}});
  }
  if (!added) return server::writeError(w, 500, added.error().message(), "failure");
  json::Value out = json::Value::NewObject();
  out.Set("added", json::ToValue(ids));
  server::writeJSON(w, 200, std::move(out));
}

void handleSavedResults(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  const auto* p = server::principalFrom(r);
  std::string id = r.PathValue("id");
  // A token bound to one search is checked before the lookup, so it gets the same 403 for any
  // other id, whether or not that id exists.
  if (p && p->Via == "token" && !p->Token.SavedSearch.empty() && p->Token.SavedSearch != id) {
    return server::writeError(w, 403, "this token is limited to the results of the saved search " + p->Token.SavedSearch,
                              "forbidden");
  }
  auto s = visibleSearch(a, w, r);
  if (!s) return;
  // A search that watches a health check has an empty query, and there is nothing to run.
  if (s->Query.empty()) {
    return server::writeError(w, 400, "this saved search watches a health check and has no results", "invalid");
  }
  search::api::SearchRequest req{.Query = s->Query, .Earliest = s->Earliest, .Latest = s->Latest};
  int64_t limit = 0;
  // Text that is not a whole number above 0 is ignored and not refused: "3" limits to three rows,
  // while "0", "-1" and "abc" leave the default in place.
  if (std::string text = r.Query("limit"); absl::SimpleAtoi(text, &limit) && limit > 0) req.Limit = limit;
  server::Details extra{{"saved_search", s->ID}};
  search::api::serveSearch(*a.deps().Search, w, r, &extra, std::move(req));
}

void handleDeleteSaved(const Area& a, ResponseWriter& w, Request& r) {
  if (!savedOn(a, w)) return;
  auto s = visibleSearch(a, w, r);
  if (!s) return;
  if (!canEditSaved(*server::principalFrom(r), *s)) {
    return server::writeError(w, 403, "only the owner or an admin can delete this saved search", "forbidden");
  }
  // The copy read above outlives the stored search, which is how the audit can still name the
  // title and owner after the delete.
  auto st = a.deps().Saved->Delete(s->ID);
  if (a.deps().Audit) {
    a.deps().Audit->audit(r, "savedsearch.delete", s->ID, st ? nullptr : &st.error(),
                          {{"title", s->Title}, {"owner", s->Owner}, {"builtin", s->Builtin}});
  }
  if (!st) return writeSavedError(w, st.error());
  server::writeOK(w);
}

}  // namespace

// Each route's closure holds its own shared pointer to the area, so the area lives as long as the
// router can call a handler.
void Register(server::Router& router, std::shared_ptr<Area> area) {
  auto add = [&](std::string_view pattern, server::guard g, void (*h)(const Area&, ResponseWriter&, Request&)) {
    router.Add(pattern, std::move(g), [area, h](ResponseWriter& w, Request& r) { h(*area, w, r); });
  };
  add("GET /api/saved", {.any = {"search"}, .searchScope = true}, handleSaved);
  add("GET /api/saved/checks", {.any = {"search"}, .searchScope = true}, handleSavedChecks);
  add("POST /api/saved", {.any = {"searches.save", "searches.admin"}}, handleCreateSaved);
  add("POST /api/saved/builtins", {.any = {"searches.admin"}}, handleSeedSaved);
  add("POST /api/saved/preview", {.any = {"alerts.write", "searches.admin"}, .budget = true}, handlePreviewSaved);
  add("PUT /api/saved/{id}", {.any = {"searches.save", "searches.admin"}}, handleUpdateSaved);
  add("GET /api/saved/{id}", {.any = {"search"}, .searchScope = true}, handleSavedSearch);
  // The one route marked savedResults. A token bound to a saved search reads here and is refused
  // by the list and by the single search.
  add("GET /api/saved/{id}/results", {.any = {"search"}, .searchScope = true, .savedResults = true},
      handleSavedResults);
  add("DELETE /api/saved/{id}", {.any = {"searches.save", "searches.admin"}}, handleDeleteSaved);
  add("POST /api/saved/{id}/run", {.any = {"searches.save", "searches.admin"}}, handleRunSaved);
}

}  // namespace orvanel::saved::api
