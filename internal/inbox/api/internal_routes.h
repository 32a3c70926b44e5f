// The route groups of the inbox area, registered by Register.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/inbox/api/api.h"
#include "internal/inbox/change.h"
#include "internal/inbox/query.h"

namespace orvanel::inbox::api {

void registerItemRoutes(server::Router& router, const std::shared_ptr<const Deps>& d);
// GET /api/inbox/{id}/events.
void handleInboxEvents(const Deps& d, server::ResponseWriter& w, server::Request& r);
void registerCaseRoutes(server::Router& router, const std::shared_ptr<const Deps>& d);
// The list filter of the query; "me", "mine" and "none" stand for the caller,
// the caller and their roles, and no assignee.
base::Result<Filter> inboxFilter(const Deps& d, const server::Request& r);
// The audit summary of a bulk change.
std::string bulkText(const Change& c);

}  // namespace orvanel::inbox::api
