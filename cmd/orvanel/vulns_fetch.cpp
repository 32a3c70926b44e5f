// vulns fetch: advisory data prepared on a connected machine for a host that
// has none. It reads the host's SBOM, asks OSV about its components and
// writes the result file the host imports; it opens no data directory.
#include "cmd/orvanel/vulns_fetch.h"

#include "internal/fsutil/fsutil.h"
#include "internal/release/manifest.h"
#include "internal/vuln/fetch.h"
#include "internal/vuln/sbom.h"

namespace orvanel::cmd {

base::Status vulnsFetch(const base::Context& ctx, std::string_view sbom, std::string_view out, std::string_view osv,
                        const std::function<void(std::string_view)>& print) {
  if (sbom.empty() || out.empty()) return base::Fail(usageErr("vulns fetch needs --sbom <file> and -o <result file>"));
  auto bytes = fsutil::ReadFile(std::string(sbom));
  if (!bytes) return base::Fail(std::move(bytes).error());
  auto doc = vuln::ParseCycloneDX(*bytes);
  if (!doc) return base::Fail(std::move(doc).error());
  std::vector<vuln::PackageVersion> comps;
  for (const auto& c : doc->components) comps.push_back({c.Ecosystem, c.Name, c.Version});
  vuln::Client client{.Base = std::string(osv), .Agent = "orvanel/" + std::string(release::Version())};
  auto said = vuln::fetchAdvisories(ctx, comps, client, std::string(out), absl::Now());
  if (!said) return base::Fail(std::move(said).error());
  if (print) {
    print(*said);
  } else {
    writeAll(1, *said);
  }
  return base::kOk;
}

}  // namespace orvanel::cmd
