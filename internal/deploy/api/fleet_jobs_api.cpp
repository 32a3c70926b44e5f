// POST/GET /api/agent-actions: fleet actions previewed, started, listed,
// read and cancelled, with the selection they act on and the environment
// their planning takes.
#include <algorithm>
#include <chrono>

#include "internal/agentbuilds/builds.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/fleet_query.h"
#include "internal/deploy/registry.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

using server::Request;
using server::ResponseWriter;

namespace {

// 4 << 20 is 4194304, far above the 4096 of a group upgrade's start, because this body can carry a
// list of picked ids.
constexpr int64_t kActionBody = 4 << 20;
// A selection of up to 20 ids is written out in the audit entry; from 21 on the entry has only the
// count and the description.
constexpr size_t kAuditedIDs = 20;

struct actionRequest {
  std::string action;
  deploy::JobArgs args;
  bool preview = false;
  selection sel;
  // The number of ids the preview showed; a start whose selection differs
  // is refused, so a filter that moved cannot reach agents never shown.
  std::optional<int64_t> expect;
};

// The selection is read from the same object as the other fields, so its keys sit beside "action"
// rather than under one of their own. Absent keys keep their defaults, and a null "expect" counts
// as absent.
base::Status FromJSON(const json::Value& v, actionRequest* out) {
  ORV_CHECK(json::FromValue(v, &out->sel));
  if (const auto* f = v.Find("action")) ORV_CHECK(json::FromValue(*f, &out->action));
  if (const auto* f = v.Find("args")) ORV_CHECK(json::FromValue(*f, &out->args));
  if (const auto* f = v.Find("preview")) ORV_CHECK(json::FromValue(*f, &out->preview));
  if (const auto* f = v.Find("expect"); f && !f->is_null()) {
    int64_t n = 0;
    ORV_CHECK(json::FromValue(*f, &n));
    out->expect = n;
  }
  return base::kOk;
}

}  // namespace

// A filter takes precedence: when one is present, the picked ids are ignored. Without it the ids
// are returned as the caller sent them, not looked up here, and an empty list is an error. A
// filter that matches nothing is no error at this point and yields an empty id list.
base::Result<resolvedSelection> resolveSelection(const Deps& d, const base::Context& ctx, const selection& sel) {
  if (!sel.Filter) {
    if (sel.IDs.empty()) return invalid("no collectors selected");
    return resolvedSelection{.ids = sel.IDs, .description = describePicked(sel.IDs.size())};
  }
  // A key the filter lacks reads as an empty string, so the parser and the description see absent
  // and empty parameters alike.
  auto param = [&](std::string_view k) {
    auto it = sel.Filter->find(std::string(k));
    return it == sel.Filter->end() ? std::string() : it->second;
  };
  auto q = parseFleetQuery(param);
  if (!q) return base::Fail(ValidationError, q.error().message());
  // The rows and the selection share this one reading of the clock, so an agent's age cannot
  // differ between the two steps.
  absl::Time now = d.Registry->Now();
  auto rows = d.Registry->FleetRows(fleetSamples(d, ctx), now);
  if (!rows) return base::Fail(std::move(rows).error());
  auto picked = selectFleet(std::move(*rows), *q, now);
  resolvedSelection out;
  for (const auto& row : picked) {
    if (std::find(sel.Except.begin(), sel.Except.end(), row.ID) == sel.Except.end()) out.ids.push_back(row.ID);
  }
  out.description = describeSelection(param, sel.Except.size(), out.ids.size());
  return out;
}

jobEnvironment jobEnv(const Deps& d) {
  jobEnvironment env;
  // The lookup captures its own copy of the build set pointer instead of a reference to d, so it
  // does not depend on d after this function returns.
  env.builds = [set = d.AgentBuilds](std::string_view os, std::string_view arch) -> std::optional<std::string> {
    auto [b, found] = agentbuilds::Find(set.get(), os, arch);
    if (!found) return std::nullopt;
    return b.Version;
  };
  auto s = d.Registry->Settings();
  // Only settings that were read and say exactly "off" turn this on; settings that fail to load
  // give false.
  env.certs_off = s && s->client_certs == "off";
  return env;
}

// "total" and "counts" cover the whole job, while "agents_total" counts just the agents in the
// asked state, so paging goes by the latter. For a job of 250 agents with 30 failed, state
// "failed", offset 20 and limit 100 give total 250, agents_total 30 and the last 10 rows.
json::Value jobPage(const deploy::Job& job, int64_t offset, int64_t limit, std::string_view state) {
  json::Value out = json::Value::NewObject();
  out.Set("id", job.id);
  out.Set("kind", job.kind);
  out.Set("args", job.args.empty() ? json::Value() : json::ToValue(job.args));
  out.Set("by", job.by);
  out.Set("selection", job.selection);
  out.Set("created", json::ToValue(job.created));
  out.Set("state", job.state);
  out.Set("counts", json::ToValue(job.counts));
  out.Set("total", int64_t(job.agents.size()));
  // The pointers refer into job.agents, which stays unchanged for the length of this call, so
  // filtering copies no agent.
  std::vector<const deploy::JobAgent*> kept;
  for (const auto& a : job.agents) {
    if (state.empty() || a.state == state) kept.push_back(&a);
  }
  auto count = int64_t(kept.size());
  // An offset past the end becomes the count: 500 with 30 kept turns into 30, giving an empty page
  // and "offset" 30 in the answer. A negative one becomes 0.
  offset = std::clamp<int64_t>(offset, 0, count);
  json::Value page = json::Value::NewArray();
  for (int64_t i = offset; i < count && i < offset + limit; ++i) page.Push(json::ToValue(*kept[size_t(i)]));
  out.Set("agents", std::move(page));
  out.Set("agents_total", count);
  out.Set("offset", offset);
  if (!job.ended.IsZero()) out.Set("ended", json::ToValue(job.ended));
  return out;
}

// Preview and start take the same path through decoding, selection and environment, and part only
// after that. A start is audited before its error is answered, so refused starts leave an entry
// too.
void handleStartAgentJob(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  json::Value raw;
  if (!decodeAudited(d, w, r, &raw, kActionBody, "agent.action", "")) return;
  actionRequest req;
  // The action may not have been read when this fails, so the entry goes under plain
  // "agent.action". It records the general error, while the client is told the reason.
  if (auto st = FromJSON(raw, &req); !st) {
    base::Error err = invalid("bad request body").error();
    if (d.Audit) d.Audit->audit(r, "agent.action", "", &err);
    return server::writeError(w, 400, "bad request body: " + server::bodyReason(st.error()));
  }
  auto sel = resolveSelection(d, r.ctx.WithTimeout(std::chrono::seconds(30)), req.sel);
  if (!sel) {
    // A preview changes nothing and is not audited; a start that failed is.
    if (!req.preview && d.Audit) d.Audit->audit(r, "agent.action." + req.action, "", &sel.error());
    return writeDeployError(w, sel.error());
  }
  jobEnvironment env = jobEnv(d);
  if (req.preview) {
    auto p = deploy::PreviewJob(*d.Registry, req.action, req.args, sel->ids, env.builds, env.certs_off);
    if (!p) return writeDeployError(w, p.error());
    json::Value preview = json::Value::NewObject();
    preview.Set("counts", json::ToValue(p->counts));
    preview.Set("notable", json::ToValue(p->notable));
    preview.Set("agents", int64_t(sel->ids.size()));
    preview.Set("selection", sel->description);
    json::Value out = json::Value::NewObject();
    out.Set("preview", std::move(preview));
    return server::writeJSON(w, 200, std::move(out));
  }
  // A Result needs some value to start with; both branches below replace this one.
  base::Result<deploy::Job> job = std::unexpected(base::Error(ErrSelectionMoved));
  // A start without "expect" skips this comparison. With a preview of 12 and a selection that now
  // resolves to 13, nothing is started and the client gets a 409.
  if (req.expect && *req.expect != int64_t(sel->ids.size())) {
    job = base::Failf(ErrSelectionMoved, "the selection now holds {} collectors, not {}; preview again",
                      sel->ids.size(), *req.expect);
  } else {
    job = deploy::StartJob(*d.Registry, req.action, req.args, sel->ids, sel->description, env.builds,
                           env.certs_off, actorName(r));
  }
  if (d.Audit) {
    server::Details details{{"agents", json::Value(int64_t(sel->ids.size()))},
                            {"selection", json::Value(sel->description)},
                            {"args", json::ToValue(req.args)}};
    if (sel->ids.size() <= kAuditedIDs) details["ids"] = json::ToValue(sel->ids);
    if (job) details["counts"] = json::ToValue(job->counts);
    d.Audit->audit(r, "agent.action." + req.action, job ? job->id : "", job ? nullptr : &job.error(),
                   std::move(details));
  }
  if (!job) {
    if (Is(job.error(), ErrSelectionMoved)) return server::writeError(w, 409, job.error().message(), "conflict");
    return writeDeployError(w, job.error());
  }
  if (job->kind == "forget") {
    // The fleet list drops them at once; their records are gone already.
    agentState& st = agents(d);
    std::lock_guard lock(st.mu);
    // Agents the job did not finish keep their last sample and so stay in the seen map. The lock
    // is held until the enclosing block ends, covering each erase.
    for (const auto& a : job->agents) {
      if (a.state != "done") continue;
      if (auto it = st.seen.find(a.id); it != st.seen.end()) st.seen.erase(it);
    }
  }
  json::Value out = json::Value::NewObject();
  // The reply holds the first 100 agents at most; the rest are read through the single-job handler
  // with an offset.
  out.Set("job", jobPage(*job, 0, 100, ""));
  server::writeJSON(w, 201, std::move(out));
}

void handleAgentJobs(const Deps& d, ResponseWriter& w, Request&) {
  if (!deployOn(d, w)) return;
  auto jobs = deploy::Jobs(*d.Registry);
  if (!jobs) return writeDeployError(w, jobs.error());
  json::Value list = json::Value::NewArray();
  for (const auto& j : *jobs) {
    // A limit of 0 builds no agent rows, and the empty array is then removed, so a listed job
    // keeps its counts and totals without its agents.
    json::Value v = jobPage(j, 0, 0, "");
    v.Remove("agents");
    list.Push(std::move(v));
  }
  json::Value out = json::Value::NewObject();
  out.Set("jobs", std::move(list));
  server::writeJSON(w, 200, std::move(out));
}

void handleAgentJob(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  auto job = deploy::GetJob(*d.Registry, r.PathValue("id"));
  if (!job) return writeDeployError(w, job.error());
  int64_t limit = IntOr0(r.Query("limit"));
  // Out-of-range limits fall back to 100 instead of the nearest bound: 501 gives 100, not 500. The
  // offset needs no check here because jobPage clamps it.
  if (limit < 1 || limit > 500) limit = 100;
  json::Value out = json::Value::NewObject();
  out.Set("job", jobPage(*job, IntOr0(r.Query("offset")), limit, r.Query("state")));
  server::writeJSON(w, 200, std::move(out));
}

void handleCancelAgentJob(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  std::string id = r.PathValue("id");
  auto job = deploy::CancelJob(*d.Registry, id, actorName(r));
  if (d.Audit) {
    std::string kind;
    if (job) {
      kind = job->kind;
    } else if (auto found = deploy::GetJob(*d.Registry, id)) {
      kind = found->kind;
    }
    d.Audit->audit(r, "agent.job.cancel", id, job ? nullptr : &job.error(), {{"kind", json::Value(kind)}});
  }
  if (!job) return writeDeployError(w, job.error());
  json::Value out = json::Value::NewObject();
  out.Set("job", jobPage(*job, 0, 100, ""));
  server::writeJSON(w, 200, std::move(out));
}

}  // namespace orvanel::deploy::api
