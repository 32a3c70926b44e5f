// The engine's two light health questions: GET /healthz, the liveness probe
// for monitors (public, "ok" or "degraded"), and GET /api/health, the short
// summary the web interface's status dot polls (version, ClickHouse, and the
// cluster and firewall notes of their areas). Beside them the Health page's
// answers: the host status report with the engine's own rows, the host's
// backups, and a service's restart and journal through the root helper.
// The report's sweep, the backups' answer and the vulnerability rows are the
// doctor's and the backup room's, which sit on the installer: the serve
// command hands them in (internal/routes/host), so this library links neither.
//
//   health::api::Register(srv.router(), {.Version = "1.9.0", .Ping = ping});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/health/report.h"
#include "internal/json/json.h"
#include "internal/limits/limiter.h"
#include "internal/server/handler.h"

namespace orvanel::guard {
class Guard;
}
namespace orvanel::ingest::api {
class Area;
}
namespace orvanel::state {
class Store;
}
namespace orvanel::limits {
class Limiter;
}
namespace orvanel::server {
class Auditor;
}

namespace orvanel::health::api {

// One of the engine's own report rows; each gives its rows, or none.
using EngineRows = std::function<std::vector<health::Check>(const base::Context&)>;

struct Deps;
// The status report's JSON: the host's sweep over the report's sources in
// d with d's engine rows added.
using StatusSweep = std::function<json::Value(const base::Context& ctx, const Deps& d)>;

struct Deps {
  std::string Version;
  // ClickHouse's version, or why it does not answer; empty: no ClickHouse.
  std::function<base::Result<std::string>(const base::Context&)> Ping;
  // The summary's members of other areas, each absent until its area is
  // built in: "cluster" (name and node) and "firewall" (its notes).
  std::function<std::optional<json::Value>()> Cluster;
  std::function<std::optional<json::Value>()> Firewall;

  // The status report's sources: the install root (empty: "/"), the
  // engine's ClickHouse, its data directory and start.
  std::string Root;
  std::optional<ch::Client> Client;
  std::string Database;
  std::string DataDir;
  base::Time Started = base::kZeroTime;
  // The ingest area's "by_sourcetype" and "by_input"; absent: null lists.
  std::function<void(const base::Context&, json::Value*, json::Value*)> IngestRates;
  // The engine's rows in their order (vulnerabilities, firewall, agents,
  // outbound, run-as, resource guard, summaries); an absent area has none.
  std::vector<EngineRows> Rows;
  std::shared_ptr<limits::Limiter> Limiter;
  std::shared_ptr<guard::Guard> Guard;  // absent: the guard's defaults
  std::shared_ptr<const server::Auditor> Audit;

  // What the host's rooms answer (internal/routes/host fills them). The
  // status sweep; unset: GET /api/health/report is not served.
  StatusSweep Sweep;
  // GET /api/backups's body over the install root; unset: not served.
  std::function<json::Value(const std::string& root)> Backups;
  // The vulnerability rows over the state store at a time; unset: none.
  std::function<std::vector<health::Check>(std::shared_ptr<state::Store>, base::Time)> VulnChecks;
};

// GET /healthz, GET /api/health, GET /api/health/report, GET /api/backups,
// POST /api/services/{name}/restart and GET /api/services/{name}/logs.
void Register(server::Router& router, Deps deps);

// The limiter's status as a caller may see it: without "searches.admin"
// only its own searches and its own entry of "by_user".
limits::Status visibleSearches(const limits::Status& all, const server::principal* p);
// The guard's marks and readings; the defaults when there is no guard.
json::Value healthGuard(const guard::Guard* g);

// Whether Vector answers, from the inputs area; none without one.
EngineRows VectorRows(std::function<const ingest::api::Area*()> inputs);

}  // namespace orvanel::health::api
