// The engine's two light health questions: GET /healthz, the liveness probe
// for monitors (public, "ok" or "degraded"), and GET /api/health, the short
// summary the web interface's status dot polls (version, ClickHouse, and the
// cluster and firewall notes of their areas).
//
//   health::api::Register(srv.router(), {.Version = "1.9.0", .Ping = ping});
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/server/handler.h"

namespace orvanel::health::api {

struct Deps {
  std::string Version;
  // ClickHouse's version, or why it does not answer; empty: no ClickHouse.
  std::function<base::Result<std::string>(const base::Context&)> Ping;
  // The summary's members of other areas, each absent until its area is
  // built in: "cluster" (name and node) and "firewall" (its notes).
  std::function<std::optional<json::Value>()> Cluster;
  std::function<std::optional<json::Value>()> Firewall;
};

// GET /healthz and GET /api/health.
void Register(server::Router& router, Deps deps);

}  // namespace orvanel::health::api
