// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/destinations/destinations.h"
#include "internal/egress/api/api.h"

namespace orvanel::destinations::api {

// The chat and paging destinations: where each enabled one posts.
egress::api::DestinationSource chatDestinations(std::shared_ptr<destinations::Store> store);

}  // namespace orvanel::destinations::api
