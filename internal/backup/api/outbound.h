// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <string>

#include "internal/egress/api/api.h"

namespace orvanel::backup::api {

// The backup target's endpoint or host, read from its document without
// opening any secret; a document that does not read gives no row.
egress::api::DestinationSource backupDestinations(std::string root);

}  // namespace orvanel::backup::api
