// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/egress/api/api.h"
#include "internal/storage/api/api.h"

namespace orvanel::storage::api {

// Each bucket tier of the storage record, as tiers reads them under root:
// ClickHouse itself calls its bucket.
egress::api::DestinationSource coldTierDestinations(
    std::string root, std::function<base::Result<std::vector<ColdTier>>(const std::string& root)> tiers);

}  // namespace orvanel::storage::api
