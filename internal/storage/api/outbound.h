// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/egress/api/api.h"

namespace orvanel::storage::api {

// Each s3 tier of the storage record: ClickHouse itself calls its bucket.
egress::api::DestinationSource coldTierDestinations(std::string root);

}  // namespace orvanel::storage::api
