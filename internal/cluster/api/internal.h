// What the cluster routes' files share.
#pragma once

#include <memory>

#include "internal/cluster/api/api.h"

namespace orvanel::cluster::api {

// GET /api/cluster/upgrades and POST /api/cluster/upgrades/{node}.
void registerUpgrades(server::Router& router, const std::shared_ptr<const Deps>& d);

}  // namespace orvanel::cluster::api
