// GET /api/storage for "settings.write": the storage report of the events
// table with the host's added disks and cold tiers and how the hot window
// fits. It always answers 200; what could not be read is an error key. The
// report is the storage room's, which sits on the installer: the serve
// command hands it in (internal/routes/host), so this library links neither.
//
//   storage::api::Register(router, {.Client = client, .Database = "orvanel", .Retention = reconciler,
//                                   .Report = storage::ReportJSON});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/server/handler.h"

namespace orvanel::retention {
class Reconciler;
}

namespace orvanel::storage::api {

// A bucket tier of the storage record, as the outbound list names it.
struct ColdTier {
  std::string Name;
  std::string Endpoint;
};

struct Deps {
  // Where storage.json lives: "/" on a host.
  std::string Root = "/";
  // Absent: the report is the error "ClickHouse is not configured in this engine".
  std::optional<ch::Client> Client;
  std::string Database;
  // The retention policy's hot window; absent: 0.
  std::shared_ptr<retention::Reconciler> Retention;
  // The report's body over the record under root, ClickHouse and the hot
  // window; unset: the report is an error key saying so.
  std::function<json::Value(const base::Context& ctx, const std::string& root, const std::optional<ch::Client>& client,
                            const std::string& database, int64_t hot_days)>
      Report;
  // The record's bucket tiers under root; unset: the outbound list has no
  // cold-tier rows.
  std::function<base::Result<std::vector<ColdTier>>(const std::string& root)> ColdTiers;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::storage::api
