// The vulnerability routes built so far: GET /api/vulns/components (the
// merged inventory with its warnings and the cluster's nodes) and GET
// /api/vulns/sbom (the inventory as a CycloneDX or SPDX download). Both need
// "settings.write".
//
//   vuln::api::Register(router, {.Version = cfg.Version, .Nodes = nodes, .Root = cfg.Root});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/geoip/clickhouse.h"
#include "internal/json/json.h"
#include "internal/server/handler.h"
#include "internal/server/http.h"
#include "internal/vuln/api/inventory.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::vuln::api {

// What a cluster node last reported of its versions.
struct NodeVersions {
  std::string Engine, ClickHouse, Vector;
  base::Time Seen = base::kZeroTime;
};

struct Deps {
  std::string Version;  // the engine's
  // The agent builds (none: only the engine is read).
  std::shared_ptr<const AgentBuilds> Builds;
  // The executables' cache, read on first use and then kept; made by
  // Register when absent.
  std::shared_ptr<vulnBinaries> Bins;
  // The engine's own executable ("/proc/self/exe" when empty).
  std::string Exe;
  // The ClickHouse nodes asked for their versions.
  std::function<std::vector<geoip::Node>()> Nodes;
  std::string Root;  // installation root; empty: "/"
  // The cluster: its state store (absent outside a cluster) and the
  // versions each node reported, by node name (empty until the cluster's
  // version reports are built).
  std::shared_ptr<state::Store> ClusterState;
  std::function<std::map<std::string, NodeVersions>(const base::Context&)> ClusterVersions;
};

void Register(server::Router& router, Deps deps);

// The cached executables' components and warnings (copies), then the host's.
HostResult vulnComponents(const Deps& d, const base::Context& ctx);
// One object per cluster member, or null outside a cluster.
json::Value vulnNodes(const Deps& d, const base::Context& ctx);

void handleVulnComponents(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleVulnSBOM(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::vuln::api
