// Advisory data prepared on a connected machine for a host that has none:
// the OSV records for a list of components, written as a result file that
// the host imports. `vulns fetch` reads the SBOM and hands its components
// here.
//
//   auto said = vuln::fetchAdvisories(ctx, components, client, "r.json", absl::Now());
//   // *said: "Asked about 12 components: 3 advisories in r.json. ..."
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/vuln/osv_client.h"

namespace orvanel::vuln {

// Asks OSV about the components with an ecosystem and a version, fetches
// every advisory named (and the GHSA or CVE records behind advisories that
// carry no severity), writes the result file at out (mode 0644, replaced
// whole) and gives the line to print. Nothing is written on a failure.
base::Result<std::string> fetchAdvisories(const base::Context& ctx, const std::vector<PackageVersion>& components,
                                          const Client& client, const std::string& out, absl::Time now);

}  // namespace orvanel::vuln
