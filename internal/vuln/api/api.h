// The vulnerability routes: the page's data, checks and their progress,
// advisory uploads, the history, the settings, one finding with its
// decisions, inbox filings, and the inventory with its SBOM download. Every
// route needs "settings.write"; without a manager there are none. Register
// also completes the manager: the inventory, the executables' tables and the
// hook that tells people of new findings.
//
//   vuln::api::Register(router, {.Manager = m, .Version = cfg.Version, .Root = cfg.Root});
//   vuln::api::RunVulns(*area, ctx, leader);   // the background loop, in serve
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <absl/time/clock.h>

#include "internal/base/context.h"
#include "internal/cluster/versions.h"
#include "internal/destinations/message.h"
#include "internal/logx/logx.h"
#include "internal/geoip/clickhouse.h"
#include "internal/json/json.h"
#include "internal/release/manifest.h"
#include "internal/server/handler.h"
#include "internal/server/http.h"
#include "internal/vuln/api/inventory.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/records.h"
#include "internal/vuln/view.h"

namespace orvanel::state {
class Store;
}
namespace orvanel::server {
class Auditor;
}
namespace orvanel::auth {
class Store;
}
namespace orvanel::inbox {
class Store;
}
namespace orvanel::destinations {
struct Store;
class Sender;
}

namespace orvanel::vuln::api {

// What a cluster node last reported of its versions: the cluster's own
// record.
using NodeVersions = cluster::NodeVersions;

// The release package's signed manifest and its files.
using Manifest = release::Manifest;
using ReleaseFile = release::File;

// The release line as the vulnerability routes read it.
class ReleaseSource {
 public:
  struct Latest {
    std::optional<Manifest> Found;
    std::string Error;  // of the last lookup
  };
  virtual ~ReleaseSource() = default;
  // fetch: may ask the release server (when its kept answer is older than
  // 15 minutes); otherwise only what is kept. Only a manifest that verifies
  // is kept, and an answer older than the kept one is not taken.
  virtual Latest latest(const base::Context& ctx, bool fetch) = 0;
  // One file of a release, whole, into memory (the caller checks it
  // against the manifest's signed sum).
  virtual base::Result<std::string> Download(const base::Context& ctx, std::string_view version,
                                             std::string_view name) = 0;
};
// Over the release client at base (the release service's, when empty),
// 15 s a call; agent is the User-Agent ("orvanel/1.9.0"); updateCheck "off"
// never asks.
// now is the clock of the 15 minutes.
std::shared_ptr<ReleaseSource> HTTPRelease(std::string base, std::string agent, std::string updateCheck,
                                           std::function<absl::Time()> now = absl::Now);
// Over the newest release the upgrade area keeps for the whole engine:
// latest(ctx, fetch) gives it (fetch: it may ask, as above); files come
// through the release client at base with agent.
std::shared_ptr<ReleaseSource> SharedRelease(
    std::function<ReleaseSource::Latest(const base::Context&, bool fetch)> latest, std::string base,
    std::string agent);

struct Deps {
  // Absent: the engine has no vulnerability routes.
  std::shared_ptr<vuln::Manager> Manager;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  // The decision owners are accounts here; absent: not checked.
  std::shared_ptr<auth::Store> Accounts;
  // Absent: no inbox filings.
  std::shared_ptr<inbox::Store> Inbox;
  // Absent: no chat messages, and a destination cannot be set.
  std::shared_ptr<destinations::Store> Destinations;
  std::shared_ptr<destinations::Sender> Sender;
  // The engine's public address; empty: no links.
  std::function<std::string()> PublicURL;
  // Absent: over release::Server().
  std::shared_ptr<ReleaseSource> Release;
  std::string Host;  // this machine's name; empty: gethostname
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

// The routes; *area (when given) gets the shared deps for RunVulns.
void Register(server::Router& router, Deps deps, std::shared_ptr<const Deps>* area = nullptr);
// The manager's inventory hooks that are still empty, over d: the
// executables' and this host's components, merged, and the executables'
// function tables and call graphs, read once through d->Bins (which must be
// set). The engine's routes and the vulns command check alike through it;
// the caller keeps d for as long as the manager checks.
void FillInventory(const std::shared_ptr<const Deps>& d);
// The manager's loop with the leader test, vulnDone and vulnExpired; ends a
// running check when ctx ends.
void RunVulns(const std::shared_ptr<const Deps>& d, const base::Context& ctx, const std::function<bool()>& leader);

// ---- the state of the page ----

// Answers an error of the manager: 400 invalid, 404, 409 busy, else 502.
void vulnError(server::ResponseWriter& w, const base::Error& err);
Release vulnRelease(const Deps& d, const base::Context& ctx, bool fetch);
struct vulnStateOut {
  vuln::Report Report;
  vuln::Check Check;
  vuln::Settings Settings;
  std::vector<View> Views;
  vuln::Release Release;
};
base::Result<vulnStateOut> vulnState(const Deps& d, const base::Context& ctx);
// GET /api/vulns/export: the views narrowed by the query as a CSV sheet or a
// PDF report (export.cpp).
void handleVulnExport(const Deps& d, server::ResponseWriter& w, server::Request& r);
// The filter of the query: repeated and comma-split lists, Go's booleans.
Filter vulnFilter(const server::Request& r);
// The current view of one finding (fixed ones too).
base::Result<View> findView(const Deps& d, const base::Context& ctx, std::string_view key);

// ---- decisions ----

// "YYYY-MM-DD" as that day's 23:59:59 UTC; blank: no date (zero).
base::Result<absl::Time> endOfDay(std::string_view text);
std::vector<std::string> previewText(const Decision& d, const View& v, absl::Time now);

// ---- the inbox and chat ----

std::map<std::string, json::Value> vulnRow(const Finding& f);
base::Result<int64_t> vulnToInbox(const Deps& d, absl::Time at, const Finding& f);
destinations::Message vulnMessage(const Deps& d, const vuln::Run& run, const std::vector<Finding>& alerting);
void vulnFound(const Deps& d, const base::Context& ctx, const vuln::Run& run, const std::vector<Finding>& found);
void vulnDone(const Deps& d, const base::Status& err, const vuln::Run& run);
void vulnExpired(const Deps& d, const std::vector<Decision>& due);
// The public address without its trailing "/"; empty without one.
std::string alertBaseURL(const Deps& d);

// The cached executables' components and warnings (copies), then the host's.
HostResult vulnComponents(const Deps& d, const base::Context& ctx);
// One object per cluster member, or null outside a cluster.
json::Value vulnNodes(const Deps& d, const base::Context& ctx);

void handleVulnComponents(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleVulnSBOM(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::vuln::api
