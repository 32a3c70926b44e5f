// What the routes' own files share.
#pragma once

#include "internal/routes/routes.h"
#include "internal/server/server.h"

namespace orvanel::routes {

// Fills each area's dependencies that come from the server itself (its
// config and audit call) where the caller left them unset; before any hook
// between the areas is handed.
void fromServer(Areas& areas, const server::Server& s);

}  // namespace orvanel::routes
