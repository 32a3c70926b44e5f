// The search macros routes: list, create or replace, delete (refused while a
// stored search calls the macro, unless forced) and try an expansion.
//
//   macro::api::Register(srv.router(), {.Macros = macros, .Audit = srv.auditor()});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::macro {
class Store;
}

namespace orvanel::macro::api {

// The stored searches that may call a macro, as the routes look for callers.
class SavedSearches {
 public:
  struct Search {
    std::string ID, Query;
  };
  virtual ~SavedSearches() = default;
  virtual base::Result<std::vector<Search>> List() = 0;
};
class DashboardStore {
 public:
  struct Dashboard {
    std::string ID;
    // The inputs' searches, the base searches' and the panels' queries, in
    // that order.
    std::vector<std::string> Searches;
  };
  virtual ~DashboardStore() = default;
  virtual base::Result<std::vector<Dashboard>> List() = 0;
};

struct Deps {
  std::shared_ptr<macro::Store> Macros;  // absent without a data directory
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<SavedSearches> Saved;        // may be absent
  std::shared_ptr<DashboardStore> Dashboards;  // may be absent
};

// GET /api/macros, PUT and DELETE /api/macros/{id}, POST /api/macros/expand.
void Register(server::Router& router, Deps deps);

// The stored searches that call the macro with this identity directly:
// "saved search <id>" for each saved search, then "dashboard <id>" for each
// dashboard, in the stores' orders.
std::vector<std::string> macroUsers(const Deps& d, std::string_view id);

}  // namespace orvanel::macro::api
