// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <string>

#include "internal/egress/api/api.h"

namespace orvanel::apps::api {

// The app library the apps are fetched from.
egress::api::DestinationSource appDestinations(std::string library);

}  // namespace orvanel::apps::api
