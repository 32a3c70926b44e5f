// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/egress/api/api.h"
#include "internal/saved/store.h"

namespace orvanel::saved::api {

// The alert webhooks: each webhook action of every alert, under the
// search's title.
egress::api::DestinationSource webhookDestinations(std::shared_ptr<saved::Store> store);

}  // namespace orvanel::saved::api
