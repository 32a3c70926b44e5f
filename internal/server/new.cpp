#include "internal/server/new.h"

#include <stdexcept>

#include "internal/auth/audit.h"
#include "internal/server/auth.h"
#include "internal/server/macros.h"

namespace orvanel::server {
namespace {

void mustRegister(const base::Status& st) {
  // The route table is fixed at build time: a refusal is a fault of this
  // program, and the engine must not listen with part of its table.
  if (!st) throw std::logic_error(st.error().message());
}

}  // namespace

Config withDefaults(Config cfg) {
  if (cfg.MaxEvents == 0) cfg.MaxEvents = 10000;
  if (cfg.Timeout.count() == 0) cfg.Timeout = limits::Defaults().EngineTimeout();
  if (!cfg.Logger) cfg.Logger = logx::Default();
  if (!cfg.SearchClient && cfg.Client) cfg.SearchClient = cfg.Client;
  cfg.Limits = cfg.Limits.WithDefaults(limits::Defaults());
  if (!cfg.Audit) cfg.Audit = std::make_shared<auth::Audit>("");
  return cfg;
}

std::unique_ptr<Server> New(Config cfg) {
  auto s = std::make_unique<Server>(withDefaults(std::move(cfg)));

  // The search limiter, the sign-in flow state, the job manager with its
  // kept-results store, the chat and paging sender and the saved-search
  // scheduler are made here by their areas, in that order, followed by the
  // start-up migrations (roles, then outbound settings).
  migrateRoles(*s);

  mustRegister(registerAuthRoutes(*s));
  registerSettingsRoutes(*s);
  registerSplRoutes(*s);
  registerMacroRoutes(*s);
  // The areas of the other subsystems register here, in order: agents (with
  // the fleet), apps, detections, inbox, destinations, GeoIP, intel,
  // baselines, vulnerabilities, firewall, egress; then lookups, API tokens
  // and the liveness probe.
  registerUIRoutes(*s);
  return s;
}

void registerUIRoutes(Server& s) {
  mustRegister(s.Public("GET /static/", "the UI's own files", handleStatic));
  mustRegister(s.Public("GET /{$}", "the UI's page; it signs in through the API", handlePage));
  mustRegister(s.Public("/api/", "the JSON 404 for an API path nothing answers", [](ResponseWriter& w, Request& r) {
    json::Value v = json::Value::NewObject();
    v.Set("error", "no endpoint answers " + r.method + " " + r.path);
    writeJSON(w, 404, std::move(v));
  }));
  mustRegister(s.Public("/", "the 404 for any other path", NotFound));
}

void registerSettingsRoutes(Server& s) {
  Server* srv = &s;
  mustRegister(s.HandleFunc("GET /api/settings", s.require({.any = {"settings.write"}},
                                                           [srv](ResponseWriter& w, Request& r) {
                                                             handleSettings(*srv, w, r);
                                                           })));
  mustRegister(s.HandleFunc("PUT /api/settings/limits", s.require({.any = {"settings.write"}},
                                                                  [srv](ResponseWriter& w, Request& r) {
                                                                    handlePutLimits(*srv, w, r);
                                                                  })));
}

}  // namespace orvanel::server
