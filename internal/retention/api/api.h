// The retention routes: GET and PUT /api/retention (the policy with the state
// of its apply) and POST /api/retention/preview, all for "settings.write". A
// replaced policy is audited as "retention.update" and kicks the reconciler.
// A policy that begins to export an index is refused (409) while no export
// can be made on this host.
//
//   retention::api::Register(router, {.Reconciler = rec, .Client = client, .Database = "orvanel"});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/ch/client.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::retention {
class Reconciler;
}

namespace orvanel::retention::api {

struct Deps {
  // Absent: every route answers 404 "retention is off".
  std::shared_ptr<retention::Reconciler> Reconciler;
  // Absent: the preview answers 404 "retention is off".
  std::optional<ch::Client> Client;
  std::string Database;
  std::shared_ptr<const server::Auditor> Audit;
  // Why no export of expiring days can be made on this host, or empty; a
  // policy that begins to export an index is refused while it says why.
  // Absent: exports can be made.
  std::function<std::string()> NoExport;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::retention::api
