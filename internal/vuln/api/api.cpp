#include "internal/vuln/api/api.h"

#include <absl/time/clock.h>

#include "internal/cluster/local_file.h"
#include "internal/server/reply.h"
#include "internal/vuln/sbom.h"

namespace orvanel::vuln::api {
namespace {

using server::Request;
using server::ResponseWriter;

constexpr auto kStale = absl::Minutes(15);

// Go through this instead of reading d.Bins directly, so that Ensure has run. With no path
// configured it looks at the running program itself through /proc.
const vulnBinaries& bins(const Deps& d) {
  d.Bins->Ensure(d.Version, d.Builds.get(), d.Exe.empty() ? "/proc/self/exe" : d.Exe);
  return *d.Bins;
}

}  // namespace

HostResult vulnComponents(const Deps& d, const base::Context& ctx) {
  const auto& b = bins(d);
  // Copies the shared lists, because the host's components and warnings are appended to them
  // below.
  HostResult out{b.comps, b.warn};
  auto host = hostComponents(ctx, d.Nodes ? d.Nodes() : std::vector<geoip::Node>{}, d.Root, b.runtime);
  for (auto& c : host.components) out.components.push_back(std::move(c));
  for (auto& w : host.warnings) out.warnings.push_back(std::move(w));
  return out;
}

// Null means there is no cluster state to show. A node without version data is still listed, just
// without those fields.
json::Value vulnNodes(const Deps& d, const base::Context& ctx) {
  if (!d.ClusterState) return nullptr;
  auto local = cluster::LoadCluster(d.Root.empty() ? "/" : d.Root);
  if (!local || !*local) return nullptr;
  std::map<std::string, NodeVersions> versions;
  if (d.ClusterVersions) versions = d.ClusterVersions(ctx);
  json::Value::Array out;
  absl::Time now = absl::Now();
  for (const auto& n : (*local)->Nodes) {
    // The members' roles live with the cluster's membership, which this
    // engine does not read yet: the list stays empty, never absent.
    json::Value::Object o{{"name", n.Name}, {"roles", json::Value::Array{}}};
    if (n.Name == (*local)->This) o.emplace_back("this", true);
    auto v = versions.find(n.Name);
    if (v != versions.end()) {
      if (!v->second.Engine.empty()) o.emplace_back("engine", v->second.Engine);
      if (!v->second.ClickHouse.empty()) o.emplace_back("clickhouse", v->second.ClickHouse);
      if (!v->second.Vector.empty()) o.emplace_back("vector", v->second.Vector);
      if (v->second.Seen != base::kZeroTime) {
        o.emplace_back("seen", base::FormatRFC3339(v->second.Seen));
        // A node last seen exactly 15 minutes ago is not yet stale; the flag is left out rather
        // than set to false.
        if (now - v->second.Seen > kStale) o.emplace_back("stale", true);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

void handleVulnComponents(const Deps& d, ResponseWriter& w, Request& r) {
  auto inv = vulnComponents(d, r.ctx);
  json::Value::Array comps;
  for (const auto& c : Merge(inv.components)) comps.push_back(json::ToValue(c));
  // Stays null when there are no warnings, instead of becoming an empty array.
  json::Value warnings = nullptr;
  if (!inv.warnings.empty()) {
    json::Value::Array a(inv.warnings.begin(), inv.warnings.end());
    warnings = std::move(a);
  }
  server::writeOrdered(w, 200,
                       json::Value::Object{{"components", std::move(comps)},
                                           {"warnings", std::move(warnings)},
                                           {"version", d.Version},
                                           {"call_graph", !bins(d).calls.empty()},
                                           {"nodes", vulnNodes(d, r.ctx)}});
}

void handleVulnSBOM(const Deps& d, ResponseWriter& w, Request& r) {
  auto format = r.QueryAll("format");
  // Only the first format parameter counts. None, or an empty one, gives CycloneDX.
  std::string f = format.empty() ? "" : format[0];
  if (!f.empty() && f != "cyclonedx" && f != "spdx") return server::writeError(w, 400, "format is cyclonedx or spdx");
  SBOM doc{"orvanel", d.Version, absl::Now(), Merge(vulnComponents(d, r.ctx).components)};
  bool spdx = f == "spdx";
  auto bytes = spdx ? doc.SPDX() : doc.CycloneDX();
  // The document is complete in memory before any header is set, so a failure can still be
  // answered with a 500.
  if (!bytes) return server::writeError(w, 500, bytes.error().message());
  std::string name = "orvanel-" + d.Version + "-sbom" + (spdx ? ".spdx.json" : ".cdx.json");
  w.Header().Set("Content-Type", spdx ? "application/spdx+json" : "application/vnd.cyclonedx+json");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

}  // namespace orvanel::vuln::api
