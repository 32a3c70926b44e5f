// The engine's whole route table: the server made from its configuration,
// the start-up steps run, and every area's routes registered in the order of
// the route table, the web interface and the catch-all 404s last.
//
//   routes::Areas areas;
//   areas.Macros.Macros = macroStore;
//   auto srv = routes::New(cfg, std::move(areas));
//   srv->ListenAndServe(ctx, addr, cert, key);
#pragma once

#include <memory>

#include "internal/auth/api/api.h"
#include "internal/extract/store.h"
#include "internal/geoip/api/api.h"
#include "internal/ingest/api/api.h"
#include "internal/health/api/api.h"
#include "internal/history/api/api.h"
#include "internal/catalogue/api/api.h"
#include "internal/ingest/library/api/api.h"
#include "internal/jobs/api/api.h"
#include "internal/lookup/api/api.h"
#include "internal/macro/api/api.h"
#include "internal/search/api/api.h"
#include "internal/server/server.h"

namespace orvanel::routes {

// The stores and managers of each area, as the serve command made them. New
// fills what every area shares (the accounts store, the audit call, the
// logger, the cookie rule, the version and ClickHouse) from the server's
// configuration.
struct Areas {
  auth::api::Deps Accounts;
  macro::api::Deps Macros;
  // Inputs, their tokens and Vector's configuration.
  ingest::api::Deps Inputs;
  // Set by New: the inputs area, whose applyVector the other callers share.
  std::shared_ptr<ingest::api::Area>* InputsArea = nullptr;
  // Sourcetypes, the library and the workbench; the trial slot is made here
  // when absent, and the input form's trial takes the same one.
  ingest::library::api::Deps Sourcetypes;
  search::api::Deps Search;
  // The field extractions every search through the search deps folds in;
  // absent: none.
  std::shared_ptr<extract::Store> Extractions;
  health::api::Deps Health;
  // Absent store: the history routes answer 404.
  history::api::Deps History;
  // The indexes, fields and data sources behind the search and indexes pages.
  catalogue::api::Deps Catalogue;
  // The job manager and its routes; the search area's deps are shared.
  jobs::api::Deps Jobs;
  // The lookup store (absent: the routes answer 404 and searches have no
  // lookups); ClickHouse, the logger and the leader test come from New.
  lookup::api::Deps Lookups;
  // The GeoIP manager (absent: the GeoIP routes answer 404 and iplocation
  // says none is loaded); its nodes default to this engine's ClickHouse.
  geoip::api::Deps GeoIP;
};

// Never fails; a route the table refuses is a programming fault and throws.
std::unique_ptr<server::Server> New(server::Config cfg, Areas areas = {});

}  // namespace orvanel::routes
