// What the rooms above the installer hand the routes: the backup target's
// document as the outbound list reads it, and the storage report with the
// record's bucket tiers. The serve command fills an
// engine's areas with it before routes::New; a route test that reads a
// host's files fills its own the same way.
//
//   routes::Areas areas;
//   routes::host::Fill(areas);
//   auto srv = routes::New(cfg, std::move(areas));
#pragma once

#include "internal/routes/routes.h"

namespace orvanel::routes::host {

// Sets each host reader the caller left unset.
void Fill(Areas& areas);

}  // namespace orvanel::routes::host
