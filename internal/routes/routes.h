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
#include "internal/baseline/api/api.h"
#include "internal/baseline/manager.h"
#include "internal/dashboard/api/api.h"
#include "internal/dashboard/store.h"
#include "internal/extract/api/api.h"
#include "internal/extract/store.h"
#include "internal/firewall/api/api.h"
#include "internal/geoip/api/api.h"
#include "internal/ingest/api/api.h"
#include "internal/intel/api/api.h"
#include "internal/health/api/api.h"
#include "internal/history/api/api.h"
#include "internal/inbox/api/api.h"
#include "internal/intel/manager.h"
#include "internal/catalogue/api/api.h"
#include "internal/destinations/api/api.h"
#include "internal/detections/api/api.h"
#include "internal/egress/api/api.h"
#include "internal/ingest/library/api/api.h"
#include "internal/jobs/api/api.h"
#include "internal/lookup/api/api.h"
#include "internal/retention/api/api.h"
#include "internal/macro/api/api.h"
#include "internal/notify/api/api.h"
#include "internal/saved/api/api.h"
#include "internal/search/api/api.h"
#include "internal/server/server.h"
#include "internal/summary/api/api.h"
#include "internal/summary/summary.h"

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
  // The extractions routes; their store, the ingest store, the accounts and
  // the audit call are filled in from the above when absent.
  extract::api::Deps FieldExtractions;
  health::api::Deps Health;
  // Absent store: the history routes answer 404.
  history::api::Deps History;
  // The indexes, fields and data sources behind the search and indexes pages.
  catalogue::api::Deps Catalogue;
  // The job manager and its routes; the search area's deps are shared.
  jobs::api::Deps Jobs;
  // The Unusual activity rules; absent: model= searches are refused.
  std::shared_ptr<baseline::Manager> Baselines;
  // The Unusual activity routes; the manager, the saved searches, the
  // scheduler, the job manager and the engine's parts are filled when unset.
  baseline::api::Deps BaselineRoutes;
  // Chat and paging destinations; the sender is made when a store is set.
  destinations::api::Deps Destinations;
  // Set by New: the destinations' hooks, whose minute loop serve starts.
  std::shared_ptr<destinations::api::Hooks>* DestinationsHooks = nullptr;
  // The outbound settings and the destinations list; the other areas add
  // their destination sources here.
  egress::api::Deps Egress;
  // Absent store: the inbox routes answer 404.
  inbox::api::Deps Inbox;
  // The summary manager; absent: searches read the events only. New fills
  // its unset fields and offers its summaries to every search.
  std::shared_ptr<summary::Manager> Summaries;
  // The summaries routes; New fills the wiring, accounts, audit and search
  // client when unset.
  summary::api::Deps SummaryRoutes;
  // The mail settings; an absent store answers 404.
  notify::api::Deps Mail;
  // The saved searches and their scheduler; an absent store answers 404.
  saved::api::Deps Saved;
  // Set by New: the saved-search area, whose scheduler the serve command runs.
  std::shared_ptr<saved::api::Area>* SavedArea = nullptr;
  // The lookup store (absent: the routes answer 404 and searches have no
  // lookups); ClickHouse, the logger and the leader test come from New.
  lookup::api::Deps Lookups;
  // The dashboard store; New serves the accounts, macro, extraction and
  // summary areas' views of it from here when they have none.
  std::shared_ptr<dashboard::Store> Dashboards;
  // The dashboards routes; New fills the store, accounts, audit call,
  // logger and job manager when unset.
  dashboard::api::Deps DashboardRoutes;
  // Set by New to the dashboards routes' deps, for the report loop.
  std::shared_ptr<const dashboard::api::Deps>* DashboardArea = nullptr;
  // The GeoIP manager (absent: the GeoIP routes answer 404 and iplocation
  // says none is loaded); its nodes default to this engine's ClickHouse.
  geoip::api::Deps GeoIP;
  // The threat-intelligence manager; absent: ioc searches say none is
  // loaded and the threat-intel detection cannot run. New gives every search
  // its resolver and the inbox sink its sightings.
  std::shared_ptr<intel::Manager> Intel;
  // The intel routes; the manager (above), the audit call, the background
  // work, the logger and the detection's hooks come from New when unset.
  intel::api::Deps IntelRoutes;
  // The detection store (absent: the detection routes answer 404); the
  // saved-search store, scheduler, destinations check, jobs, audit and
  // logger come from New when unset.
  detections::api::Deps Detections;
  // The retention reconciler (absent: the retention routes answer 404);
  // ClickHouse, its database and the audit call come from New when unset.
  retention::api::Deps Retention;
  firewall::api::Deps Firewall;
};

// Never fails; a route the table refuses is a programming fault and throws.
std::unique_ptr<server::Server> New(server::Config cfg, Areas areas = {});

}  // namespace orvanel::routes
