// The Health page's answers: the status report and the backups as the
// host's rooms give them, and service restart and logs through the root
// helper.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "internal/base/number.h"
#include "internal/guard/guard.h"
#include "internal/guard/settings.h"
#include "internal/health/api/api.h"
#include "internal/health/api/internal_host.h"
#include "internal/helper/client/client.h"
#include "internal/server/reply.h"

namespace orvanel::health::api {
namespace {

using server::Request;
using server::ResponseWriter;

// Bounds the helper call within the request's own context, so whichever ends first stops the wait.
constexpr auto kRestartLimit = std::chrono::seconds(90);
constexpr auto kLogsLimit = std::chrono::seconds(20);
constexpr int kDefaultLines = 200;

// An empty root means the host's real one; the helper's socket and the backups are both looked up
// under it.
std::string rootOf(const Deps& d) { return d.Root.empty() ? "/" : d.Root; }

}  // namespace

// Callers that arrive while a sweep runs share it; nothing outlives it. The
// first caller runs it under the sweep's own context, so that one caller
// leaving does not cut the others' answer short.
json::Value hostState::report(const Deps& d) {
  // Fulfilled only by the caller that runs the sweep; for a caller that joins, it is dropped
  // unused.
  std::promise<json::Value> mine;
  std::shared_future<json::Value> f;
  {
    // Checking for a sweep and announcing a new one happen under one lock, so two callers arriving
    // together cannot both start one. The lock is released before the sweep, or later callers
    // would block here instead of joining.
    std::lock_guard lock(mu_);
    if (running_.valid()) {
      f = running_;
    } else {
      running_ = mine.get_future().share();
    }
  }
  // f is valid only for a caller that found a sweep running; it blocks here until that sweep's
  // value is set. The caller that runs the sweep has left f empty and goes on.
  if (f.valid()) return f.get();
  json::Value r = d.Sweep(base::Context::Background(), d);
  {
    // Cleared before the value is published, so a caller that arrives once the result is out
    // starts a fresh sweep rather than getting a finished one. Those already waiting hold their
    // own copies of the shared future, which this reset does not touch.
    std::lock_guard lock(mu_);
    running_ = {};
  }
  mine.set_value(r);
  return r;
}

// Cuts the list and the per-user counts down to the caller's own unless it holds searches.admin;
// the totals and limits stay as they are. With ann, bob and cat running one search each, bob still
// sees Running 3 but only his own search and {bob: 1}. Without a principal the name is empty and
// only searches under an empty name match.
limits::Status visibleSearches(const limits::Status& all, const server::principal* p) {
  if (p && p->Access.Can("searches.admin")) return all;
  limits::Status s = all;
  std::string me = p ? p->User.Name : "";
  s.Searches.clear();
  for (const auto& search : all.Searches) {
    if (search.User == me) s.Searches.push_back(search);
  }
  auto it = all.ByUser.find(me);
  // The caller's entry is present even with nothing running, as 0.
  s.ByUser = {{me, it == all.ByUser.end() ? 0 : it->second}};
  return s;
}

// Works without a guard: the default settings and an empty status stand in, "running" is false and
// the resource list is empty. Flags, reasons and times are written only when set, so a reader must
// take a missing key as false or unknown.
json::Value healthGuard(const guard::Guard* g) {
  guard::Settings set = g ? g->Settings() : guard::Defaults();
  guard::Status st = g ? g->Status() : guard::Status{};
  json::Value v = json::Value::NewObject();
  v.Set("running", g != nullptr);
  // Off counts from either the settings or the live status, but is reported only for a guard that
  // exists.
  if (g && (set.Off || st.Off)) v.Set("off", true);
  v.Set("disk", json::ToValue(set.Disk));
  v.Set("memory", json::ToValue(set.Memory));
  v.Set("disk_action", set.DiskAction);
  v.Set("memory_action", set.MemoryAction);
  v.Set("early_minutes", set.EarlyMinutes);
  if (st.Hold.Halted) v.Set("halted", true);
  if (st.Shedding) v.Set("shedding", true);
  if (!st.Hold.Reason.empty()) v.Set("reason", st.Hold.Reason);
  if (st.Hold.Since != base::kZeroTime) v.Set("since", json::ToValue(st.Hold.Since));
  json::Value list = json::Value::NewArray();
  for (const auto& res : st.Resources) {
    json::Value o = json::Value::NewObject();
    o.Set("id", res.ID);
    o.Set("kind", res.Kind);
    o.Set("name", res.Name);
    o.Set("total", res.Total);
    o.Set("used", res.Used);
    o.Set("free", res.Free);
    o.Set("pct", res.Pct);
    o.Set("level", res.Level);
    if (res.Since != base::kZeroTime) o.Set("since", json::ToValue(res.Since));
    // Tested for presence, not for zero: an estimate of 0 minutes is still sent, while the
    // percentages below are left out at 0.
    if (res.FullInMin) o.Set("full_in_min", *res.FullInMin);
    if (res.Early) o.Set("early", true);
    if (res.Grace) o.Set("grace", true);
    o.Set("headroom", res.Headroom);
    if (!res.Uses.empty()) {
      json::Value uses = json::Value::NewArray();
      for (const auto& u : res.Uses) uses.Push(u.What);
      o.Set("uses", std::move(uses));
    }
    o.Set("thresholds", json::ToValue(res.Thresholds));
    if (res.Memory) {
      if (double h = res.Memory->HostPct(); h != 0) o.Set("host_pct", h);
      if (double c = res.Memory->ClickHousePct(); c != 0) o.Set("clickhouse_pct", c);
    }
    if (!res.Error.empty()) o.Set("error", res.Error);
    list.Push(std::move(o));
  }
  v.Set("resources", std::move(list));
  return v;
}

// Searches and guard are added after the shared sweep, for each request: what a caller may see of
// the searches depends on who asks, so that part must not go into the result the callers share.
void handleStatus(const Deps& d, hostState& h, ResponseWriter& w, Request& r) {
  json::Value v = h.report(d);
  v.Set("searches",
        json::ToValue(visibleSearches(d.Limiter ? d.Limiter->Status() : limits::Status{}, server::principalFrom(r))));
  v.Set("guard", healthGuard(d.Guard.get()));
  server::writeJSON(w, 200, std::move(v));
}

void handleBackups(const Deps& d, ResponseWriter& w, Request&) { server::writeJSON(w, 200, d.Backups(rootOf(d))); }

// The name, when it is one of the product's services; else the 404 is sent.
std::optional<std::string> serviceName(ResponseWriter& w, const Request& r) {
  std::string name = r.PathValue("name");
  if (!helper::ServiceUnits().contains(name)) {
    server::writeError(w, 404, "no such service");
    return std::nullopt;
  }
  return name;
}

// 503 when the helper is not running, 502 for any other failure of the call.
void writeHelperError(ResponseWriter& w, const base::Error& err) {
  server::writeError(w, base::Is(err, helper::kErrHelperNotRunning) ? 503 : 502, err.message());
}

// The order matters: an unknown name is refused before the helper is contacted or anything is
// audited, and the audit event is written before the error reply, so a failed restart is recorded
// too.
void handleServiceRestart(const Deps& d, ResponseWriter& w, Request& r) {
  auto name = serviceName(w, r);
  if (!name) return;
  helper::HelperClient helper{helper::HelperSocket(rootOf(d))};
  auto out = helper.Restart(r.ctx.WithTimeout(kRestartLimit), *name);
  if (d.Audit) d.Audit->audit(r, "service.restart", *name, out ? nullptr : &out.error());
  if (!out) return writeHelperError(w, out.error());
  json::Value v = json::Value::NewObject();
  v.Set("ok", true);
  v.Set("message", *out);
  server::writeJSON(w, 200, std::move(v));
}

void handleServiceLogs(const Deps& d, ResponseWriter& w, Request& r) {
  auto name = serviceName(w, r);
  if (!name) return;
  int lines = 0;
  if (auto n = base::ParseInt(r.Query("lines"), 10, 32)) lines = int(*n);
  // Missing, unparsable, zero and negative counts all end here as the default: "abc" leaves 0 and
  // becomes 200, "-5" becomes 200, "5" stays 5. Parsing to 32 bits keeps the conversion to int in
  // range.
  if (lines <= 0) lines = kDefaultLines;
  helper::HelperClient helper{helper::HelperSocket(rootOf(d))};
  auto out = helper.Logs(r.ctx.WithTimeout(kLogsLimit), *name, lines);
  // Records the count sent to the helper, after the default is applied, not the raw query text.
  if (d.Audit) d.Audit->audit(r, "service.logs", *name, out ? nullptr : &out.error(), {{"lines", lines}});
  if (!out) return writeHelperError(w, out.error());
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*out);
}

// The report and backups routes exist only when their providers are set, so their handlers call
// them without a check. The service routes are added regardless. One hostState serves every report
// request of this router, which is what lets them share a sweep.
void registerHost(server::Router& router, std::shared_ptr<const Deps> d) {
  auto h = std::make_shared<hostState>();
  if (d->Sweep) {
    router.Add("GET /api/health/report", {.any = {"health.read"}},
               [d, h](ResponseWriter& w, Request& r) { handleStatus(*d, *h, w, r); });
  }
  if (d->Backups) {
    router.Add("GET /api/backups", {.any = {"health.read"}},
               [d](ResponseWriter& w, Request& r) { handleBackups(*d, w, r); });
  }
  router.Add("POST /api/services/{name}/restart", {.any = {"services.control"}},
             [d](ResponseWriter& w, Request& r) { handleServiceRestart(*d, w, r); });
  router.Add("GET /api/services/{name}/logs", {.any = {"services.control"}},
             [d](ResponseWriter& w, Request& r) { handleServiceLogs(*d, w, r); });
}

}  // namespace orvanel::health::api
