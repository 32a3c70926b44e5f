// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/egress/api/api.h"
#include "internal/intel/manager.h"

namespace orvanel::intel::api {

// The threat-intelligence feeds that are on, TAXII servers among them.
egress::api::DestinationSource intelDestinations(std::shared_ptr<intel::Manager> intel);

}  // namespace orvanel::intel::api
