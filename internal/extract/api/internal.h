// Shared by the two route files of the area.
#pragma once

#include "internal/server/handler.h"

namespace orvanel::extract::api {

// The four workbench routes; they read no store.
void registerWorkbench(server::Router& router);

}  // namespace orvanel::extract::api
