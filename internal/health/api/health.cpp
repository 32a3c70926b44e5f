/*
 * Answers two probes from one kind of ClickHouse ping: a plain-text liveness line and a JSON
 * summary, both 200 when the ping succeeds and 503 when it fails. Register moves the dependencies
 * into one shared constant object, and the route handlers hold it, so it lives as long as they do.
 * It also passes that object on to the host routes.
 */
#include "internal/health/api/api.h"

#include <chrono>
#include <memory>

#include "internal/health/api/internal_host.h"
#include "internal/server/reply.h"

namespace orvanel::health::api {
namespace {

using server::Request;
using server::ResponseWriter;

constexpr auto kLimit = std::chrono::seconds(5);

// A missing Ping is an error like a failed one, so an engine without ClickHouse reports itself
// degraded.
base::Result<std::string> ping(const Deps& d, const Request& r) {
  if (!d.Ping) return base::Fail("no ClickHouse is configured");
  return d.Ping(r.ctx.WithTimeout(kLimit));
}

void handleHealthz(const Deps& d, ResponseWriter& w, Request& r) {
  auto version = ping(d, r);
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(version ? 200 : 503);
  (void)w.Write(version ? "ok\n" : "degraded\n");
}

void handleHealth(const Deps& d, ResponseWriter& w, Request& r) {
  json::Value v = json::Value::NewObject();
  v.Set("version", d.Version);
  // Provisional: set again below when the ping fails.
  v.Set("status", "ok");
  if (d.Cluster) {
    // An empty answer leaves the key out, as a missing provider does.
    if (auto c = d.Cluster()) v.Set("cluster", std::move(*c));
  }
  if (d.Firewall) {
    if (auto f = d.Firewall()) v.Set("firewall", std::move(*f));
  }
  json::Value ch = json::Value::NewObject();
  auto version = ping(d, r);
  if (version) {
    ch.Set("ok", true);
    ch.Set("version", *version);
  } else {
    v.Set("status", "degraded");
    ch.Set("ok", false);
    ch.Set("error", version.error().message());
  }
  v.Set("clickhouse", std::move(ch));
  // The same summary either way, not the error form.
  server::writeJSON(w, version ? 200 : 503, std::move(v));
}

}  // namespace

void Register(server::Router& router, Deps deps) {
  auto d = std::make_shared<const Deps>(std::move(deps));
  // Readable while the first password change is pending: the top bar shows
  // it on the change-password page too.
  router.Add("GET /api/health", {.searchScope = true, .allowMustChange = true},
             [d](ResponseWriter& w, Request& r) { handleHealth(*d, w, r); });
  router.Public("GET /healthz", "the liveness probe: ok and nothing else",
                [d](ResponseWriter& w, Request& r) { handleHealthz(*d, w, r); });
  registerHost(router, d);
}

}  // namespace orvanel::health::api
