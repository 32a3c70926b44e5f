#include "internal/cluster/api/internal.h"

namespace orvanel::cluster::api {

void registerUpgrades(server::Router&, const std::shared_ptr<const Deps>&) {}

}  // namespace orvanel::cluster::api
