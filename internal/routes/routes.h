// The engine's whole route table: the server made from its configuration,
// the start-up steps run, and every area's routes registered in the order of
// the route table, the web interface and the catch-all 404s last.
//
//   routes::Areas areas;
//   areas.Macros->Macros = macroStore;     // with internal/macro/api/api.h
//   auto srv = routes::New(cfg, std::move(areas));
//   srv->ListenAndServe(ctx, addr, cert, key);
#pragma once

#include <memory>
#include <utility>

#include "internal/server/server.h"

// Areas names every area's dependencies but holds each behind a pointer, so
// that a file setting one area includes only that area's header, not all of
// them (this header once cost every route test some eight seconds).
namespace orvanel {
namespace auth::api { struct Deps; }
namespace macro::api { struct Deps; }
namespace ingest::api { struct Deps; class Area; }
namespace ingest::library::api { struct Deps; }
namespace search::api { struct Deps; }
namespace extract { class Store; }
namespace extract::api { struct Deps; }
namespace health::api { struct Deps; }
namespace backup::api { struct Deps; }
namespace storage::api { struct Deps; }
namespace cluster::api { struct Deps; }
namespace history::api { struct Deps; }
namespace catalogue::api { struct Deps; }
namespace jobs { class Manager; }
namespace jobs::api { struct Deps; }
namespace baseline { class Manager; }
namespace baseline::api { struct Deps; }
namespace destinations::api { struct Deps; class Hooks; }
namespace egress::api { struct Deps; }
namespace support::api { struct Deps; class Area; }
namespace inbox::api { struct Deps; }
namespace summary { class Manager; }
namespace summary::api { struct Deps; }
namespace notify::api { struct Deps; }
namespace saved::api { struct Deps; class Area; }
namespace lookup::api { struct Deps; }
namespace dashboard { class Store; }
namespace dashboard::api { struct Deps; }
namespace geoip::api { struct Deps; }
namespace apps::api { struct Deps; }
namespace intel { class Manager; }
namespace intel::api { struct Deps; }
namespace detections::api { struct Deps; }
namespace retention::api { struct Deps; }
namespace firewall::api { struct Deps; }
namespace guard::api { struct Deps; class Hooks; }
namespace sso::api { struct Deps; }
namespace deploy::api { struct Deps; }
namespace confgit { class Repo; }
namespace sso { class Store; }
namespace vuln::api { struct Deps; }
namespace release::api { class Area; }
}  // namespace orvanel

namespace orvanel::routes {

// One area's dependencies, made (empty) on first use: areas.Saved->Saved =
// store. Only a file that reaches into an area needs its header.
template <typename T>
class Part {
 public:
  Part() = default;
  Part(Part&&) noexcept = default;
  Part& operator=(Part&&) noexcept = default;
  ~Part() = default;

  T* operator->() { return &get(); }
  T& operator*() { return get(); }
  T& get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The stores and managers of each area, as the serve command made them. New
// fills what every area shares (the accounts store, the audit call, the
// logger, the cookie rule, the version and ClickHouse) from the server's
// configuration.
struct Areas {
  Part<auth::api::Deps> Accounts;
  // The sign-in providers and flows; New fills the accounts, audit call,
  // logger and cookie rule from the accounts area when unset.
  Part<sso::api::Deps> SignIn;
  Part<macro::api::Deps> Macros;
  // Inputs, their tokens and Vector's configuration.
  Part<ingest::api::Deps> Inputs;
  // Set by New: the inputs area, whose applyVector the other callers share.
  std::shared_ptr<ingest::api::Area>* InputsArea = nullptr;
  // Set by New: the search job manager, whose counts the self-metrics take.
  std::weak_ptr<jobs::Manager>* JobsManager = nullptr;
  // Sourcetypes, the library and the workbench; the trial slot is made here
  // when absent, and the input form's trial takes the same one.
  Part<ingest::library::api::Deps> Sourcetypes;
  Part<search::api::Deps> Search;
  // The field extractions every search through the search deps folds in;
  // absent: none.
  std::shared_ptr<extract::Store> Extractions;
  // The extractions routes; their store, the ingest store, the accounts and
  // the audit call are filled in from the above when absent.
  Part<extract::api::Deps> FieldExtractions;
  Part<health::api::Deps> Health;
  // The cluster report and the upgrades node by node; the root, version,
  // ClickHouse, state store, logger and audit call come from New when unset.
  Part<cluster::api::Deps> Cluster;
  // Set by New: the cluster routes' deps, for the cluster upgrade loop.
  std::shared_ptr<const cluster::api::Deps>* ClusterArea = nullptr;
  // Absent store: the history routes answer 404.
  Part<history::api::Deps> History;
  // The indexes, fields and data sources behind the search and indexes pages.
  Part<catalogue::api::Deps> Catalogue;
  // The job manager and its routes; the search area's deps are shared.
  Part<jobs::api::Deps> Jobs;
  // The Unusual activity rules; absent: model= searches are refused.
  std::shared_ptr<baseline::Manager> Baselines;
  // The Unusual activity routes; the manager, the saved searches, the
  // scheduler, the job manager and the engine's parts are filled when unset.
  Part<baseline::api::Deps> BaselineRoutes;
  // Chat and paging destinations; the sender is made when a store is set.
  Part<destinations::api::Deps> Destinations;
  // Set by New: the destinations' hooks, whose minute loop serve starts.
  std::shared_ptr<destinations::api::Hooks>* DestinationsHooks = nullptr;
  // The outbound settings and the destinations list; the other areas add
  // their destination sources here.
  Part<egress::api::Deps> Egress;
  // The backup target's reader (internal/routes/host, which the serve
  // command fills); unset: the outbound list has no backup row.
  Part<backup::api::Deps> Backups;
  // The Storage routes; ClickHouse, its database and the retention policy
  // come from New when unset, the report and the record's tiers from
  // internal/routes/host (unset: the report is an error key, the outbound
  // list has no cold-tier rows).
  Part<storage::api::Deps> Storage;
  // Absent store: the inbox routes answer 404.
  Part<inbox::api::Deps> Inbox;
  // The summary manager; absent: searches read the events only. New fills
  // its unset fields and offers its summaries to every search.
  std::shared_ptr<summary::Manager> Summaries;
  // The summaries routes; New fills the wiring, accounts, audit and search
  // client when unset.
  Part<summary::api::Deps> SummaryRoutes;
  // The mail settings; an absent store answers 404.
  Part<notify::api::Deps> Mail;
  // The saved searches and their scheduler; an absent store answers 404.
  Part<saved::api::Deps> Saved;
  // Set by New: the saved-search area, whose scheduler the serve command runs.
  std::shared_ptr<saved::api::Area>* SavedArea = nullptr;
  // The lookup store (absent: the routes answer 404 and searches have no
  // lookups); ClickHouse, the logger and the leader test come from New.
  Part<lookup::api::Deps> Lookups;
  // The dashboard store; New serves the accounts, macro, extraction and
  // summary areas' views of it from here when they have none.
  std::shared_ptr<dashboard::Store> Dashboards;
  // The dashboards routes; New fills the store, accounts, audit call,
  // logger and job manager when unset.
  Part<dashboard::api::Deps> DashboardRoutes;
  // Set by New to the dashboards routes' deps, for the report loop.
  std::shared_ptr<const dashboard::api::Deps>* DashboardArea = nullptr;
  // The GeoIP manager (absent: the GeoIP routes answer 404 and iplocation
  // says none is loaded); its nodes default to this engine's ClickHouse.
  Part<geoip::api::Deps> GeoIP;
  // The threat-intelligence manager; absent: ioc searches say none is
  // loaded and the threat-intel detection cannot run. New gives every search
  // its resolver and the inbox sink its sightings.
  std::shared_ptr<intel::Manager> Intel;
  // The intel routes; the manager (above), the audit call, the background
  // work, the logger and the detection's hooks come from New when unset.
  Part<intel::api::Deps> IntelRoutes;
  // The detection store (absent: the detection routes answer 404); the
  // saved-search store, scheduler, destinations check, jobs, audit and
  // logger come from New when unset.
  Part<detections::api::Deps> Detections;
  // The retention reconciler (absent: the retention routes answer 404);
  // ClickHouse, its database and the audit call come from New when unset.
  Part<retention::api::Deps> Retention;
  // The vulnerability manager and its routes (none without a manager); the
  // version, root, ClickHouse nodes, cluster state store, audit call,
  // logger, accounts, inbox, destinations and release source come from New
  // when unset.
  Part<vuln::api::Deps> Vulns;
  // Set by New: the vulnerability routes' deps, for the manager's loop.
  std::shared_ptr<const vuln::api::Deps>* VulnsArea = nullptr;
  // Set by New: the upgrade page's area (made from the server's
  // configuration), whose update check and notice loops serve starts.
  std::shared_ptr<release::api::Area>* UpgradeArea = nullptr;
  Part<firewall::api::Deps> Firewall;
  // The resource guard (absent: the notice is inactive and the other guard
  // routes answer 404); the state store, node and audit call come from New
  // when unset. The hooks get the inputs area and the search limiter, and
  // the summaries hold while the guard halts or sheds.
  Part<guard::api::Deps> Guard;
  std::shared_ptr<guard::api::Hooks> GuardHooks;
  // The agent registry and the certificate routes; absent registry: they
  // answer 404. The audit call and the logger come from New when unset.
  Part<deploy::api::Deps> Agents;
  // The app manager and the connector inputs (either absent: the app routes
  // answer 404); the audit call, accounts and version come from New when unset.
  Part<apps::api::Deps> Apps;
  // The support cases; the root, version, stores, inbox, accounts, public
  // URL, leader, audit call, logger and support server come from New when
  // unset.
  Part<support::api::Deps> Support;
  // Set by New: the support area, for the check for replies' loop.
  std::shared_ptr<support::api::Area>* SupportArea = nullptr;
  // The configuration history; absent: it is off (no git, or it did not open).
  std::shared_ptr<confgit::Repo> ConfigHistory;
  // The sign-in provider settings a configuration restore writes.
  std::shared_ptr<sso::Store> SSOStore;

  Areas();
  ~Areas();
  Areas(Areas&&) noexcept;
  Areas& operator=(Areas&&) noexcept;
};

// Never fails; a route the table refuses is a programming fault and throws.
std::unique_ptr<server::Server> New(server::Config cfg, Areas areas = {});

}  // namespace orvanel::routes
