// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/egress/api/api.h"
#include "internal/vuln/manager.h"

namespace orvanel::vuln::api {

// Where the vulnerability checks look: the OSV API, and CISA's catalog and
// FIRST's scores when they are on; nothing while the checks are offline.
egress::api::DestinationSource vulnDestinations(std::shared_ptr<vuln::Manager> m);

}  // namespace orvanel::vuln::api
