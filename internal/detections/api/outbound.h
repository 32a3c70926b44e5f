// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/detections/store.h"
#include "internal/egress/api/api.h"

namespace orvanel::detections::api {

// Where Sigma rules were imported from by URL: the detections' own record
// of it ("url <address>"), one row per origin.
egress::api::DestinationSource ruleDestinations(std::shared_ptr<detections::Store> store);

}  // namespace orvanel::detections::api
