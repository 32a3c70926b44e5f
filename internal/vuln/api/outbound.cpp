/*
 * Builds the source that tells the outbound list which addresses the vulnerability checks contact.
 * The returned function reads the manager's settings on each call, so a changed setting shows the
 * next time the list is made, and it shares ownership of the manager.
 */
#include "internal/vuln/api/outbound.h"

#include <fmt/format.h>

#include "internal/vuln/enrich.h"
#include "internal/vuln/osv_client.h"

namespace orvanel::vuln::api {

using egress::api::Destinations;

egress::api::DestinationSource vulnDestinations(std::shared_ptr<vuln::Manager> m) {
  return {egress::api::kRankVulns, [m]() -> base::Result<Destinations> {
            auto s = m->Settings();
            // Unreadable settings are passed on as an error, since an empty list would look the
            // same as being offline.
            if (!s) return base::Fail(std::move(s).error());
            Destinations out;
            if (s->Offline) return out;
            // An address left empty in the settings means the built-in default.
            auto url = [](const std::string& set, std::string_view def) { return set.empty() ? std::string(def) : set; };
            out.push_back({.Feature = "Vulnerabilities", .Name = "OSV", .Purpose = "vulns",
                           .URL = url(s->OSV, vuln::kOSVDefault)});
            if (s->KEV) {
              out.push_back({.Feature = "Vulnerabilities", .Name = "CISA's known-exploited catalog", .Purpose = "vulns",
                             .URL = url(s->KEVURL, vuln::kKEVDefault)});
            }
            if (s->EPSS) {
              out.push_back({.Feature = "Vulnerabilities", .Name = "FIRST's EPSS scores", .Purpose = "vulns",
                             .URL = url(s->EPSSURL, vuln::kEPSSDefault)});
            }
            return out;
          }};
}

}  // namespace orvanel::vuln::api
