// The install preflight: before the installer changes anything it reports
// whether this host can take an install and what the operator should know
// first. A failing row stops the install; warnings and skips never do. The
// only side effect is a bind of each probed port for an instant.
//
//   health::Report r = Preflight(ctx, *installer);
//   r.Print(out);
//   if (r.Failed()) return base::Fail("preflight failed");
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/health/report.h"
#include "internal/install/installer.h"

namespace orvanel::install {

// One port the installed system listens on.
struct portUse {
  std::string network;  // "tcp" or "udp"
  int port = 0;
  std::string use;   // what listens there, for the message
  std::string unit;  // the systemd unit that holds it once installed
};

// The eight uses in their fixed order; the web port is 0 when the address
// has no numeric port.
std::vector<portUse> ports(const Options& opt);

// Reads the installer's facts, options, record, profile and root; never fails.
health::Report Preflight(const base::Context& ctx, Installer& in);

// Why an address does not split into host and port ("address 443: missing
// port in address"); empty when it does.
std::string hostPortError(std::string_view addr);

}  // namespace orvanel::install
