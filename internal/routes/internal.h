// What the routes' own files share.
#pragma once

#include "internal/routes/routes.h"
#include "internal/server/server.h"

namespace orvanel::ops::api {
struct Deps;
}

namespace orvanel::routes {

// Fills each area's dependencies that come from the server itself (its
// config and audit call) where the caller left them unset; before any hook
// between the areas is handed.
void fromServer(Areas& areas, const server::Server& s);

// The upgrade page's area over the server's configuration (also handed to
// *areas.UpgradeArea); it keeps the engine's newest release, which the
// vulnerability routes read, and takes the operations routes' notice of a
// started upgrade.
std::shared_ptr<release::api::Area> upgradeArea(Areas& areas, const server::Server& s, ops::api::Deps& ops);

}  // namespace orvanel::routes
