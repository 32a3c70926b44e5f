// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <string>

#include "internal/egress/api/api.h"

namespace orvanel::support::api {

// The support service the support cases go to.
egress::api::DestinationSource supportDestinations(std::string url);

}  // namespace orvanel::support::api
