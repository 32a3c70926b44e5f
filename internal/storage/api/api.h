// GET /api/storage for "settings.write": the storage report of the events
// table with the host's added disks and cold tiers and how the hot window
// fits. It always answers 200; what could not be read is an error key.
//
//   storage::api::Register(router, {.Client = client, .Database = "orvanel", .Retention = reconciler});
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/ch/client.h"
#include "internal/server/handler.h"

namespace orvanel::retention {
class Reconciler;
}

namespace orvanel::storage::api {

struct Deps {
  // Where storage.json lives: "/" on a host.
  std::string Root = "/";
  // Absent: the report is the error "ClickHouse is not configured in this engine".
  std::optional<ch::Client> Client;
  std::string Database;
  // The retention policy's hot window; absent: 0.
  std::shared_ptr<retention::Reconciler> Retention;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::storage::api
