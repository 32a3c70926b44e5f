// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/egress/api/api.h"
#include "internal/lookup/store.h"

namespace orvanel::lookup::api {

// The URL lookups, each where its rows are fetched from.
egress::api::DestinationSource lookupDestinations(std::shared_ptr<lookup::Store> store);

}  // namespace orvanel::lookup::api
