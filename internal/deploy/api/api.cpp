#include "internal/deploy/api/api.h"

#include "internal/deploy/api/agents.h"
#include "internal/deploy/api/fleet.h"

#include "internal/deploy/registry.h"
#include "internal/logx/logx.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

using server::Request;
using server::ResponseWriter;

bool deployOn(const Deps& d, ResponseWriter& w) {
  if (d.Registry) return true;
  server::writeError(w, 404, "no data directory configured");
  return false;
}

namespace {

void handleAgentCert(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  std::string id = r.PathValue("id"), action = r.PathValue("action");
  if (action != "allow" && action != "revoke") {
    server::writeError(w, 404, "the actions are revoke and allow", "not_found");
    return;
  }
  auto changed = action == "allow" ? d.Registry->AllowCert(id) : d.Registry->RevokeCert(id);
  if (d.Audit) d.Audit->audit(r, "agent.cert." + action, id, changed ? nullptr : &changed.error());
  if (!changed) return writeDeployError(w, changed.error());
  json::Value out = json::Value::NewObject();
  out.Set("ok", true);
  out.Set("cert_revoked", changed->cert_revoked);
  server::writeJSON(w, 200, std::move(out));
}

void handlePutAgentSettings(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  deploy::Settings body;
  if (!server::decodeUpTo(w, r, &body, 4096)) return;
  const auto* p = server::principalFrom(r);
  // Only the switch is taken from the body; who and when are the engine's.
  auto stored = d.Registry->SetSettings({.client_certs = body.client_certs}, p ? p->User.Name : "");
  if (d.Audit) {
    d.Audit->audit(r, "agent.settings", "", stored ? nullptr : &stored.error(),
                   {{"client_certs", json::Value(body.client_certs)}});
  }
  if (!stored) return writeDeployError(w, stored.error());
  json::Value out = json::Value::NewObject();
  out.Set("settings", json::ToValue(*stored));
  server::writeJSON(w, 200, std::move(out));
}

}  // namespace

void agentError(ResponseWriter& w, int status, std::string_view message, std::string_view kind) {
  if (status == 429 || status == 503) w.Header().Set("Retry-After", "5");
  server::writeJSON(w, status, agent::Error{std::string(message), std::string(kind)});
}

void writeDeployError(ResponseWriter& w, const base::Error& err) {
  if (Is(err, ValidationError)) return server::writeError(w, 400, err.message(), "invalid");
  if (Is(err, ErrNotFound)) return server::writeError(w, 404, err.message());
  server::writeError(w, 500, err.message());
}

server::requestActor agentActor(const Request& r, const deploy::Agent& a) { return agentActor(r, a.name); }

server::requestActor agentActor(const Request& r, std::string_view name) {
  server::requestActor actor;
  actor.User = "agent:" + std::string(name);
  actor.Via = "agent";
  actor.IP = server::clientIP(r);
  actor.RequestID = server::RequestID(r);
  return actor;
}

void Register(server::Router& router, Deps deps) {
  if (!deps.Log) deps.Log = logx::Default();
  if (!deps.Runtime) deps.Runtime = std::make_shared<agentHolder>();
  auto owned = std::make_shared<Deps>(std::move(deps));
  // The hooks hold the deps as the routes do, for as long as either runs.
  fillFleetHooks(*owned);
  std::shared_ptr<const Deps> d = std::move(owned);
  auto agent_route = [&router, d](std::string_view pattern, std::string_view reason,
                                  void (*h)(const Deps&, ResponseWriter&, Request&)) {
    router.Public(pattern, reason, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  constexpr std::string_view kByKey = "the agent API: an enrollment key in the request";
  constexpr std::string_view kByAgent = "the agent API: the agent's client certificate or token";
  agent_route("POST /api/agent/v1/enroll", kByKey, handleAgentEnroll);
  agent_route("POST /api/agent/v1/events", kByAgent, handleAgentEvents);
  agent_route("POST /api/agent/v1/checkin", kByAgent, handleAgentCheckin);
  agent_route("GET /api/agent/v1/builds/{os}/{arch}", kByAgent, handleAgentBuild);
  agent_route("GET /api/agent/v1/package/{os}/{arch}", kByKey, handleAgentPackage);
  agent_route("GET /api/agent/v1/install.ps1", kByKey, handleAgentInstallScript);
  router.Add("GET /api/agents/{id}/tail", server::guard{.any = {"agents.read", "agents.write"}},
             [d](ResponseWriter& w, Request& r) { handleAgentTail(*d, w, r); });
  registerFleetRoutes(router, d);
  server::guard write{.any = {"agents.write"}};
  registerUpgradeRoutes(router, d);
  router.Add("POST /api/agents/{id}/certificate/{action}", write,
             [d](ResponseWriter& w, Request& r) { handleAgentCert(*d, w, r); });
  router.Add("POST /api/agent-downloads", server::guard{.any = {"agents.write"}, .budget = true},
             [d](ResponseWriter& w, Request& r) { handleAgentDownload(*d, w, r); });
  router.Add("PUT /api/agent-settings", write,
             [d](ResponseWriter& w, Request& r) { handlePutAgentSettings(*d, w, r); });
}

}  // namespace orvanel::deploy::api
