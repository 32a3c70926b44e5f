// The one list of the areas, in the order of the route table.
#include "internal/routes/routes.h"
#include "internal/routes/internal.h"

#include "internal/apps/api/api.h"
#include "internal/apps/api/outbound.h"
#include "internal/apps/prepare.h"
#include "internal/auth/api/api.h"
#include "internal/auth/owner.h"
#include "internal/backup/api/outbound.h"
#include "internal/baseline/api/access.h"
#include "internal/baseline/api/api.h"
#include "internal/baseline/manager.h"
#include "internal/catalogue/api/api.h"
#include "internal/chsql/builder.h"
#include "internal/cluster/api/api.h"
#include "internal/confgit/api/api.h"
#include "internal/confgit/api/outbound.h"
#include "internal/confgit/repo.h"
#include "internal/dashboard/api/api.h"
#include "internal/dashboard/api/views.h"
#include "internal/dashboard/store.h"
#include "internal/deploy/api/api.h"
#include "internal/destinations/addresses.h"
#include "internal/destinations/api/api.h"
#include "internal/destinations/api/outbound.h"
#include "internal/destinations/destinations.h"
#include "internal/detections/api/api.h"
#include "internal/detections/api/outbound.h"
#include "internal/detections/store.h"
#include "internal/egress/api/api.h"
#include "internal/extract/api/api.h"
#include "internal/extract/searchfields.h"
#include "internal/extract/store.h"
#include "internal/firewall/api/api.h"
#include "internal/geoip/api/api.h"
#include "internal/guard/api/api.h"
#include "internal/health/api/api.h"
#include "internal/health/api/engine_rows.h"
#include "internal/history/api/api.h"
#include "internal/history/api/views.h"
#include "internal/inbox/api/api.h"
#include "internal/inbox/api/views.h"
#include "internal/inbox/sink/sink.h"
#include "internal/inbox/store.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/library/api/api.h"
#include "internal/ingest/library/api/unparsed.h"
#include "internal/ingest/library/parsed.h"
#include "internal/ingest/store.h"
#include "internal/ingest/trialslot.h"
#include "internal/helper/client/client.h"
#include "internal/intel/api/api.h"
#include "internal/intel/api/detection.h"
#include "internal/intel/api/outbound.h"
#include "internal/intel/manager.h"
#include "internal/jobs/api/api.h"
#include "internal/jobs/api/hooks.h"
#include "internal/lookup/api/api.h"
#include "internal/lookup/api/outbound.h"
#include "internal/lookup/store.h"
#include "internal/macro/api/api.h"
#include "internal/notify/api/api.h"
#include "internal/notify/api/outbound.h"
#include "internal/notify/mail_settings.h"
#include "internal/ops/api/api.h"
#include "internal/release/api/api.h"
#include "internal/render/panel/world.h"
#include "internal/render/report/report.h"
#include "internal/retention/api/api.h"
#include "internal/retention/reconcile.h"
#include "internal/saved/api/api.h"
#include "internal/saved/api/extractions.h"
#include "internal/saved/api/outbound.h"
#include "internal/saved/api/rules.h"
#include "internal/saved/api/views.h"
#include "internal/saved/mail.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/server/core.h"
#include "internal/server/server.h"
#include "internal/settings/api/api.h"
#include "internal/spl/api/api.h"
#include "internal/sso/api/api.h"
#include "internal/sso/store.h"
#include "internal/state/storecmd.h"
#include "internal/storage/api/api.h"
#include "internal/storage/api/outbound.h"
#include "internal/summary/api/api.h"
#include "internal/summary/summary.h"
#include "internal/support/api/api.h"
#include "internal/support/api/outbound.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/api/outbound.h"
#include "internal/vuln/enrich.h"
#include "internal/vuln/osv_client.h"
#include "internal/web/web.h"

namespace orvanel::routes {

// Here, where every area's type is whole.
Areas::Areas() = default;
Areas::~Areas() = default;
Areas::Areas(Areas&&) noexcept = default;
Areas& Areas::operator=(Areas&&) noexcept = default;

// Builds the server in three kinds of steps: it completes the configuration, fills what each area
// still lacks from the server or from other areas, and registers the routes. Nearly every fill
// tests for an empty slot first, so a caller's own value wins. Most areas are moved away when they
// register, so whatever another area needs later is copied or handed over before that; keep this
// in mind when moving a block.
std::unique_ptr<server::Server> New(server::Config cfg, Areas areas) {
  // The guard asks the accounts store the accounts' routes hold.
  if (!cfg.Accounts) cfg.Accounts = auth::api::Guard(areas.Accounts->Auth);
  // The configuration is moved into the server here; from now on it is read through c, which
  // refers to the server's own copy.
  auto s = std::make_unique<server::Server>(server::withDefaults(std::move(cfg)));
  const server::Config& c = s->cfg();
  server::Router& router = s->router();
  // What each area takes from the server itself when the caller left it unset.
  fromServer(areas, *s);
  // The accounts store, which the accounts' routes take with them below.
  const std::shared_ptr<auth::Store> accounts_store = areas.Accounts->Auth;

  // The areas that read saved searches take the store before its own area.
  const std::shared_ptr<saved::Store> saved_store = areas.Saved->Saved;
  // The vulnerability and support routes file in the inbox, whose area takes
  // its deps first.
  const std::shared_ptr<inbox::Store> vuln_inbox = areas.Inbox->Inbox;
  // What a configuration restore writes through, taken before the areas move.
  confgit::api::Deps config_history{.Repo = areas.ConfigHistory, .Audit = s->auditor()};
  // The restore gets the very stores the routes use, so what it writes is seen by them without a
  // reload. Its Input and Firewall hooks are added further down, once those areas exist.
  config_history.Stores = {.Inputs = areas.Inputs->Store,
                    .Auth = accounts_store,
                    .SSO = areas.SSOStore,
                    .Dashboards = areas.Dashboards,
                    .Saved = saved_store,
                    .Mail = areas.Mail->Mail,
                    .Egress = areas.Egress->Store,
                    .Macros = areas.Macros->Macros,
                    .Extractions = areas.Extractions,
                    .Lookups = areas.Lookups->Lookups.Lookups,
                    .NoExport = areas.Retention->NoExport};
  if (auto rec = areas.Retention->Reconciler) {
    // Points at the reconciler's member but shares ownership of the whole reconciler, so the store
    // cannot outlive the object it is part of.
    config_history.Stores.Retention = std::shared_ptr<retention::Store>(rec, &rec->Store);
    config_history.Kick = [rec] { rec->Kick(); };
  }
  auth::api::Deps& accounts = *areas.Accounts;
  // Either side can switch secure cookies on, and neither can switch them off for the other.
  accounts.SecureCookies = accounts.SecureCookies || c.SecureCookies;
  if (!accounts.Saved && areas.Saved->Saved) accounts.Saved = std::make_shared<saved::api::savedSearches>(areas.Saved->Saved);
  // Thin adapters over one dashboard store, which let the other areas ask about dashboards without
  // holding the store's type themselves. Without a store these slots stay as the caller left them.
  if (auto boards = areas.Dashboards) {
    if (!accounts.Dashboards) accounts.Dashboards = std::make_shared<dashboard::api::dashboardFavorites>(boards);
    if (!areas.Macros->Dashboards) areas.Macros->Dashboards = std::make_shared<dashboard::api::dashboardMacroUsers>(boards);
    if (!areas.FieldExtractions->Dashboards) {
      areas.FieldExtractions->Dashboards = std::make_shared<dashboard::api::dashboardExtractionUsers>(boards);
    }
    if (!areas.SummaryRoutes->Dashboards) areas.SummaryRoutes->Dashboards = std::make_shared<dashboard::api::dashboardSummaryUsers>(boards);
  }
  // One of the three is enough: searches, summaries and baselines can each use an extraction, and
  // the adapter is handed all of them, set or not.
  if (!areas.FieldExtractions->Saved && (areas.Saved->Saved || areas.Summaries || areas.Baselines)) {
    areas.FieldExtractions->Saved =
        saved::api::extractionSearches(areas.Saved->Saved, areas.Summaries, areas.Baselines);
  }
  search::api::Deps& search = *areas.Search;
  // Moved into shared ownership early, because the search recorder below and the history routes
  // use the same object. areas.History is not to be read after this.
  auto history = std::make_shared<history::api::Deps>(std::move(*areas.History));
  if (!history->Log) history->Log = c.Logger;
  if (history->History) {
    if (!search.History) search.History = std::make_shared<history::api::Recorder>(history);
    if (!accounts.History) accounts.History = std::make_shared<history::api::clearHistory>(history->History);
  }
  catalogue::api::Deps& catalogue = *areas.Catalogue;
  if (!catalogue.SearchClient) catalogue.SearchClient = search.SearchClient;
  macro::api::Deps& macros = *areas.Macros;
  ingest::api::Deps& inputs = *areas.Inputs;
  // Kept apart because inputs is moved when its routes register, while the restore, detection,
  // support, firewall and health steps further down still need the store.
  const std::shared_ptr<ingest::Store> ingest_store = inputs.Store;
  // Database and table are quoted separately, so the dot between them stays a separator whatever
  // the names contain.
  const std::string events_table = chsql::Quote(c.Database) + "." + chsql::Quote(inputs.EventsTable);
  if (!search.Ingest) search.Ingest = inputs.Store;
  if (!search.Extractions && areas.Extractions) {
    search.Extractions = extract::WithExtractions(areas.Extractions, accounts_store, c.Logger);
  }
  extract::api::Deps& extractions = *areas.FieldExtractions;
  if (!extractions.Extractions) extractions.Extractions = areas.Extractions;
  if (!extractions.Ingest) extractions.Ingest = inputs.Store;
  if (!inputs.PrepareConnector && areas.Apps->Apps) {
    // Captures the two stores by value, since areas is gone once New returns. On a check the
    // ingest store is passed as null instead of the real one.
    inputs.PrepareConnector = [m = areas.Apps->Apps, st = inputs.Store](ingest::Input& in, const ingest::Input* stored,
                                                                         bool check) {
      return apps::prepareConnector(m.get(), check ? nullptr : st.get(), in, stored);
    };
  }
  health::api::Deps& health = *areas.Health;
  if (!health.Ping && c.Client) {
    // Holds its own copy of the client, so a ping does not depend on the lifetime of the
    // configuration.
    health.Ping = [client = *c.Client](const base::Context& ctx) { return client.Ping(ctx); };
  }
  ingest::library::api::Deps& sourcetypes = *areas.Sourcetypes;
  // Both areas must end with one and the same slot, or each could run a trial beside the other's.
  // The source types' own slot wins, then the inputs', then a new one, and the result is written
  // back to the inputs.
  if (!sourcetypes.Trials) sourcetypes.Trials = inputs.Trials;
  if (!sourcetypes.Trials) sourcetypes.Trials = std::make_shared<ingest::TrialSlot>();
  inputs.Trials = sourcetypes.Trials;

  // Resolving a baseline needs the accounts store as well as the manager, so both are handed over.
  if (!search.Baselines && areas.Baselines) {
    search.Baselines = baseline::api::baselineResolver(areas.Baselines, accounts_store, c.Client, search.Replicas);
  }
  lookup::api::Deps& lookups = *areas.Lookups;
  // A reference into lookups, so the fills below also reach the lookup routes when they register.
  lookup::Engine& engine = lookups.Lookups;
  if (!engine.Client) engine.Client = c.Client;
  if (engine.Database.empty()) engine.Database = c.Database;
  if (!engine.Log) engine.Log = c.Logger;
  if (!engine.Leader) engine.Leader = c.Leader;
  if (!lookups.Uses.Inputs) lookups.Uses.Inputs = inputs.Store;
  if (engine.Lookups) {
    // Copied after the fills above: a field set on engine later would reach the lookup routes but
    // not the searches, which share this copy.
    auto shared = std::make_shared<const lookup::Engine>(engine);
    if (!search.LookupWriter) search.LookupWriter = shared;
    if (!search.Lookups) {
      // Makes a resolver for each search, bound to that search's context, time and shards flag.
      search.Lookups = [shared](const base::Context& ctx, const search::api::Actor&, std::string_view at,
                                bool shards) { return lookup::search::NewResolver(*shared, ctx, shards, std::string(at)); };
    }
  }

  geoip::api::Deps& geo = *areas.GeoIP;
  if (geo.GeoIP) {
    // Set on the manager itself, before the search resolver is made from it, so whoever holds the
    // manager sees the nodes.
    if (!geo.GeoIP->Nodes) {
      geo.GeoIP->Nodes = geoip::api::localNodes(c.Client, c.SearchClient);
    }
    if (!search.GeoIP) search.GeoIP = geoip::api::searchResolver(geo.GeoIP);
  }

  if (areas.Intel && !search.Intel) search.Intel = intel::api::searchResolver(areas.Intel);

  // One limiter for the whole engine: the searches, the guard's hooks and the stop further down
  // all use this one.
  if (!search.Limiter) search.Limiter = limits::New(search.Limits);
  // The sign-in flow state, the job manager with its
  // kept-results store, the chat and paging sender and the saved-search
  // scheduler are made here by their areas, in that order, followed by the
  // start-up migrations (roles, then outbound settings).
  egress::api::Deps& outbound = *areas.Egress;
  if (outbound.Helper.SocketPath.empty()) outbound.Helper = {helper::HelperSocket(c.Root)};
  // Every area that calls out names its destinations, so the list and the
  // check before enforcing see them all.
  if (areas.Destinations->Store)
    outbound.Sources.push_back(destinations::api::chatDestinations(areas.Destinations->Store));
  // Each source is added only where its store or reader exists, so an engine with fewer areas has
  // a shorter list rather than failing rows.
  if (areas.Saved->Saved) outbound.Sources.push_back(saved::api::webhookDestinations(areas.Saved->Saved));
  if (areas.Intel) outbound.Sources.push_back(intel::api::intelDestinations(areas.Intel));
  if (areas.Lookups->Lookups.Lookups)
    outbound.Sources.push_back(lookup::api::lookupDestinations(areas.Lookups->Lookups.Lookups));
  // The slot host::Fill sets. The reader is handed over uncalled together with the root, and so is
  // the one for the cold tiers below.
  if (areas.Backups->ReadTarget)
    outbound.Sources.push_back(backup::api::backupDestinations(outbound.Root, areas.Backups->ReadTarget));
  if (areas.Storage->ColdTiers)
    outbound.Sources.push_back(storage::api::coldTierDestinations(outbound.Root, areas.Storage->ColdTiers));
  if (areas.Mail->Mail) outbound.Sources.push_back(notify::api::mailDestinations(areas.Mail->Mail));
  if (areas.Vulns->Manager) outbound.Sources.push_back(vuln::api::vulnDestinations(areas.Vulns->Manager));
  if (areas.Detections->Detections)
    outbound.Sources.push_back(detections::api::ruleDestinations(areas.Detections->Detections));
  if (areas.ConfigHistory) outbound.Sources.push_back(confgit::api::historyDestinations(areas.ConfigHistory));
  // Has to come before the apps area is moved into its routes, since library() is asked of that
  // area.
  if (areas.Apps->Apps) outbound.Sources.push_back(apps::api::appDestinations(areas.Apps->library()));
  // The support service the support cases go to, as serve sets it.
  if (!c.SupportServer.empty()) outbound.Sources.push_back(support::api::supportDestinations(c.SupportServer));
  // Both migrations run before the first area registers, and this one needs accounts, which is
  // moved away a few lines below.
  auth::api::migrateRoles(accounts);
  egress::api::migrateEgress(outbound);

  sso::api::Deps& sign_in = *areas.SignIn;
  // Sign-in takes its store, audit and log from the accounts, so these fills have to come before
  // accounts is moved into its routes.
  if (!sign_in.Auth) sign_in.Auth = accounts.Auth;
  if (!sign_in.Audit) sign_in.Audit = accounts.Audit;
  if (!sign_in.Log) sign_in.Log = accounts.Log;
  sign_in.SecureCookies = sign_in.SecureCookies || accounts.SecureCookies;
  // Made from the finished sign-in settings while both areas are still in place; a fill added to
  // sign_in after this line may come too late for it.
  if (!accounts.Flows) accounts.Flows = sso::api::Flows(sign_in);
  auth::api::Register(router, std::move(accounts));
  sso::api::Register(router, std::move(sign_in));
  spl::api::Register(router);
  // Lets searches learn that the server is stopping; set while the search area is still in its
  // slot.
  if (!search.Stopping) search.Stopping = s->stopping();
  // The search area moves into shared ownership here. Later fills go through search_deps, never
  // through search, and reach everyone who holds the pointer.
  auto search_deps = std::make_shared<search::api::Deps>(std::move(search));
  auto summaries = std::make_shared<summary::api::Wiring>();
  // The manager may be null: the wiring is still made and handed to the summary routes and the
  // health report, while the hooks into the search are set only when there is one.
  summaries->Manager = areas.Summaries;
  summaries->Client = c.Client;
  summaries->Database = c.Database;
  summaries->Logger = c.Logger;
  summaries->Replicas = search_deps->Replicas;
  summaries->Search = search_deps;
  if (auto g = areas.Guard->Guard) {
    // True while the guard has halted or is shedding; either one is enough. Without a guard Hold
    // stays empty.
    summaries->Hold = [g] { return g->Halted().first || g->Shedding(); };
  }
  // Gives the guard the limiter that really governs the searches, including one the caller
  // supplied.
  if (areas.GuardHooks) areas.GuardHooks->SetLimiter(search_deps->Limiter);
  if (areas.Summaries) {
    auto& w = summaries;
    summary::api::wireSummaries(w);
    if (!search_deps->Summaries) {
      // Asked for each user and set of indexes, so the answer can differ from one search to the
      // next.
      search_deps->Summaries = [w](std::string_view user, const std::vector<std::string>& indexes) {
        return summary::api::summaryDefs(*w, user, indexes);
      };
    }
    if (!search_deps->NoteSummaryUse) {
      search_deps->NoteSummaryUse = [w](const plan::SummaryUse& u) { summary::api::noteSummaryUse(*w, u); };
    }
  }
  jobs::api::Deps& jobs_deps = *areas.Jobs;
  jobs_deps.Search = search_deps;
  // The area or the configuration can ask for kept jobs. Keeping them also takes a ClickHouse
  // client, as tested below.
  jobs_deps.KeepJobs = jobs_deps.KeepJobs || c.KeepJobs;
  // Engines share kept jobs only where they share the accounts that own them.
  if (jobs_deps.KeepJobs && !jobs_deps.Kept && c.Client) {
    // Only an engine whose state store is ClickHouse passes the metadata database's name; with
    // another backend the name is left empty.
    jobs_deps.Kept =
        jobs::api::NewKeptStore(*c.Client, c.Logger, c.StoreBackend == state::kBackendClickHouse ? std::string(state::kMetaDatabase) : "");
  }
  // The server lives on the heap, so this pointer stays good when s is returned and the owner
  // changes.
  server::Server* sp = s.get();
  // The server's own background work, which every area's long runs join.
  auto background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  if (!jobs_deps.Background) jobs_deps.Background = background;
  // The jobs area takes search_deps now, and the search gets its job counts from the manager once
  // that exists: each needs the other, so the link is made in two steps.
  auto jobs_area = jobs::api::New(std::move(jobs_deps));
  destinations::api::Deps& dest = *areas.Destinations;
  if (!dest.Saved && saved_store) dest.Saved = destinations::api::SavedStore(saved_store);
  if (!dest.Notices && areas.Inbox->Inbox) dest.Notices = std::make_shared<inbox::api::inboxNotices>(areas.Inbox->Inbox);
  if (!dest.Background) dest.Background = background;
  auto dest_hooks = destinations::api::NewHooks(std::move(dest));
  if (dest_hooks->sender() && dest_hooks->deps().Inbox) {
    // Weak: the inbox store is one of the hooks' own dependencies.
    std::weak_ptr<destinations::api::Hooks> weak = dest_hooks;
    // Once the hooks are gone the lock fails and the change is passed over, so the store may
    // outlive them.
    dest_hooks->deps().Inbox->Changed = [weak](const inbox::Item& it, const std::vector<inbox::Activity>& acts) {
      if (auto h = weak.lock()) h->itemChanged(it, acts);
    };
  }
  // One of the slots through which the caller gets an area back: it owns the place, and New writes
  // the finished object into it when the slot is given.
  if (areas.DestinationsHooks) *areas.DestinationsHooks = dest_hooks;
  // Weak, so that the closures given to the server and to other areas do not keep the manager
  // alive beyond the jobs area.
  std::weak_ptr<jobs::Manager> manager = jobs_area->manager();
  if (areas.JobsManager) *areas.JobsManager = manager;
  search_deps->Jobs = jobs::api::jobCounts(manager);
  s->SetJobsCloser([manager](std::chrono::nanoseconds d) {
    if (auto m = manager.lock()) m->Close(d);
  });
  // At the stop the searches and jobs are cancelled rather than waited for:
  // one on a ClickHouse that does not answer would outlast the wait.
  s->OnStop([manager, lim = search_deps->Limiter] {
    // The searches are cancelled first, with an error that names the stop as the reason; then the
    // manager closes with a wait of zero. Either may be absent by then.
    if (lim) lim->CancelAll(base::Error(search::ErrCancelled, "cancelled because the engine is stopping"));
    if (auto m = manager.lock()) m->Close(std::chrono::nanoseconds::zero());
  });
  // The manager is shared with the caller and filled in place. It comes after search_deps and
  // background, which its plan and its runs need.
  if (auto bm = areas.Baselines) {
    // What the server fills of the manager when the serve command left it empty.
    if (!bm->Saved) bm->Saved = areas.Saved->Saved;
    if (!bm->Plan) bm->Plan = baseline::api::baselinePlan(search_deps, bm);
    if (!bm->Nodes && c.Client) {
      // Without a list of nodes the engine counts as a cluster of one, named "local", reached
      // through its own client.
      bm->Nodes = [client = *c.Client] { return std::vector<baseline::Node>{{"local", client}}; };
    }
    if (!bm->Background) bm->Background = background;
    if (!bm->Audit) bm->Audit = baseline::api::auditVia(s->auditor());
  }
  search::api::Register(router, search_deps);
  jobs::api::Register(router, jobs_area);
  history::api::Register(router, history);
  catalogue::api::Register(router, std::make_shared<catalogue::api::Deps>(std::move(catalogue)));
  saved::api::Deps& saved_deps = *areas.Saved;
  if (!saved_deps.Sink && areas.Inbox->Inbox) {
    // The sink gets a bare pointer, so the inbox store has to outlive it. Sightings are recorded
    // only when threat intelligence is present.
    inbox::sink::Deps sink{.Store = areas.Inbox->Inbox.get(), .Log = c.Logger};
    if (areas.Intel) sink.Intel = intel::api::sightingsSink(areas.Intel);
    saved_deps.Sink = std::make_shared<inbox::sink::inboxSink>(std::move(sink));
  }
  if (!saved_deps.Search) saved_deps.Search = search_deps;
  // Jobs is a weak pointer: expired() is true for one never set as well as for one whose manager
  // is gone, and both get this engine's manager.
  if (saved_deps.Jobs.expired()) saved_deps.Jobs = manager;
  // The sender is read from the hooks, since dest was moved into them above.
  if (!saved_deps.Notifier && dest_hooks->deps().Sender) saved_deps.Notifier = dest_hooks->deps().Sender;
  if (!saved_deps.CheckActions) {
    saved_deps.CheckActions = [dest_hooks](const saved::Search& s) { return dest_hooks->checkActions(s); };
  }
  // Consumes saved_deps; the store and the scheduler are reached through saved_area from here on.
  auto saved_area = saved::api::New(std::move(saved_deps));
  if (areas.SavedArea) *areas.SavedArea = saved_area;
  saved::api::Register(router, saved_area);
  macro::api::Register(router, std::move(macros));
  summary::api::Deps& summary_routes = *areas.SummaryRoutes;
  // Shares the wiring the searches use, so routes and searches see the same manager and settings.
  if (!summary_routes.Wire) summary_routes.Wire = summaries;
  if (!summary_routes.SearchClient) summary_routes.SearchClient = search_deps->SearchClient;
  if (!summary_routes.Saved && saved_store) summary_routes.Saved = std::make_shared<saved::api::summaryReaders>(saved_store);
  // No dashboard store is part of the engine yet: Dashboards stays empty.
  summary::api::Register(router, std::move(summary_routes));
  // Field extractions follow the summary indexes.
  extract::api::Register(router, std::move(extractions));
  auto inputs_area = ingest::api::Register(router, std::move(inputs));
  // A restore readies the inputs it puts back as these routes do.
  if (ingest_store) {
    config_history.Input = [inputs_area](const server::Request& r, ingest::Input& in, const ingest::Input* stored,
                                         bool check) {
      // Prepares the input as the principal of the restore request, so the restore is held to what
      // that caller may do, as on the input routes.
      return inputs_area->PrepareInput(server::principalFrom(r), in, stored, check);
    };
  }
  if (areas.InputsArea) *areas.InputsArea = inputs_area;
  if (areas.GuardHooks) areas.GuardHooks->SetInputs(inputs_area);
  ingest::library::api::Register(router, std::move(sourcetypes));
  // Dashboards and embed links.
  dashboard::api::Deps& boards = *areas.DashboardRoutes;
  if (!boards.Dashboards) boards.Dashboards = areas.Dashboards;
  if (!boards.Jobs) boards.Jobs = jobs_area;
  if (!boards.PDF) boards.PDF = render::report::DashboardPDF;
  if (!boards.SVG) boards.SVG = render::report::DashboardSVG;
  if (!boards.LoadWorld) boards.LoadWorld = render::panel::LoadWorld;
  if (!boards.PanelImage) boards.PanelImage = render::report::PanelSVG;
  if (!boards.Background) boards.Background = background;
  if (!boards.Mail) boards.Mail = areas.Mail->Mail;
  // Const from here on and shared by the routes, the caller's slot and the health report, so
  // complete the dashboards area above this line.
  auto boards_area = std::make_shared<const dashboard::api::Deps>(std::move(boards));
  if (areas.DashboardArea) *areas.DashboardArea = boards_area;
  dashboard::api::Register(router, boards_area);
  settings::api::Register(router, {.Config = c,
                                   .Auth = accounts_store,
                                   .Started = s->started(),
                                   .Audit = s->auditor(),
                                   .Helper = {helper::HelperSocket(c.Root)}});
  detections::api::Deps& detect = *areas.Detections;
  if (!detect.Saved) detect.Saved = saved_area->deps().Saved;
  // States and Running come from the same scheduler and are filled together: a caller that sets
  // States has to set Running too, as it is then left alone. Without a scheduler both stay as they
  // were.
  if (!detect.States && saved_area->scheduler()) {
    detect.States = saved::api::scheduleStates(saved_area->scheduler());
    detect.Running = saved::api::scheduleRunning(saved_area->scheduler());
  }
  if (!detect.CheckActions) {
    detect.CheckActions = [dest_hooks](const saved::Search& s) { return dest_hooks->checkActions(s); };
  }
  if (!detect.Unparsed && ingest_store) {
    // Captures the store, the client and the table name by value, as it runs during requests, long
    // after New has returned.
    detect.Unparsed = [ingest_store, client = c.Client, events_table](const base::Context& ctx, std::string_view st) {
      return ingest::library::api::unparsedReason(ctx, *ingest_store, client, events_table, st);
    };
  }
  if (!detect.Jobs) detect.Jobs = jobs_area;
  // Zero or less means unset. The search's own timeout is taken if it is positive, else the
  // default limits' engine timeout; with 0 here and 30 seconds on the search, detections get 30
  // seconds.
  if (detect.SearchTimeout.count() <= 0) {
    detect.SearchTimeout = search_deps->Timeout.count() > 0 ? search_deps->Timeout : limits::Defaults().EngineTimeout();
  }
  auto detect_area = std::make_shared<const detections::api::Deps>(std::move(detect));
  detections::api::Register(router, detect_area);
  inbox::api::Deps& inbox = *areas.Inbox;
  if (!inbox.RunAs) {
    // The same choice as for detections, so a search the inbox runs also has a positive limit when
    // the search area sets none.
    std::chrono::nanoseconds limit =
        search_deps->Timeout.count() > 0 ? search_deps->Timeout : limits::Defaults().EngineTimeout();
    inbox.RunAs = jobs::api::inboxRunAs(jobs_area, limit);
  }
  if (!inbox.Mail && areas.Mail->Mail) inbox.Mail = inbox::api::MailerOf(saved::MailerOf(areas.Mail->Mail));
  if (!inbox.CheckDestination) inbox.CheckDestination = destinations::api::noticeDestinationCheck(dest_hooks);
  if (!inbox.NoticeToDestination) inbox.NoticeToDestination = destinations::api::noticeSender(dest_hooks);
  if (!inbox.SavedSearch && saved_store) {
    // Holds the store itself, so a case can look up its search by id although the saved area was
    // moved away above.
    inbox.SavedSearch = [saved_store](std::string_view id) { return saved_store->Get(id); };
  }
  if (!inbox.CanEditSaved) {
    // A detection's search changes with the detections, which nobody may change yet.
    inbox.CanEditSaved = [](const server::principal* p, const saved::Search& s) {
      // A request without a principal may edit nothing, and this test has to come first because
      // the last one dereferences p.
      return p && s.Detection.empty() && saved::api::canEditSaved(*p, s);
    };
  }
  inbox::api::Register(router, std::move(inbox));
  notify::api::Deps& mail = *areas.Mail;
  notify::api::Register(router, std::move(mail));
  retention::api::Deps& keep = *areas.Retention;
  storage::api::Deps& storage = *areas.Storage;
  if (!storage.Client) storage.Client = c.Client;
  if (storage.Database.empty()) storage.Database = c.Database;
  // Taken while keep still holds the reconciler, which is why storage registers before retention.
  if (!storage.Retention) storage.Retention = keep.Reconciler;
  storage::api::Register(router, std::move(storage));
  retention::api::Register(router, std::move(keep));
  // The areas of the other subsystems register here, in order: agents (with
  // the fleet), apps, destinations, GeoIP, intel,
  // baselines, vulnerabilities, firewall, egress; then lookups and API
  // tokens. Their costly calls carry guard::budget: the dashboard and case
  // exports, the saved-search, destination, intel, intel allow-list and
  // baseline previews, the destination, mail, egress and sign-in provider
  // tests, and the agent downloads.
  deploy::api::Deps& agents = *areas.Agents;
  if (!agents.Background) agents.Background = background;
  if (!agents.Search) agents.Search = search_deps;
  if (!agents.InputsArea) agents.InputsArea = inputs_area;
  std::shared_ptr<const deploy::api::Deps> agents_area;
  // Fills agents_area with the finished area, which the health report takes further down.
  deploy::api::Register(router, std::move(agents), &agents_area);
  apps::api::Deps& app_deps = *areas.Apps;
  if (!app_deps.Ingest) app_deps.Ingest = inputs.Store;
  apps::api::Register(router, std::move(app_deps));
  // Moved into const shared ownership, because the health report reads the same outbound area the
  // routes use; sources have to be added before this line.
  auto outbound_deps = std::make_shared<const egress::api::Deps>(std::move(outbound));
  egress::api::Register(router, outbound_deps);
  auto ops_deps = std::make_shared<ops::api::Deps>(ops::api::Deps{.Root = c.Root, .Audit = s->auditor()});
  // Runs before the operations routes register, because it also completes ops_deps with what the
  // upgrade page needs from them.
  auto upgrade = upgradeArea(areas, *s, *ops_deps);
  ops::api::Register(router, ops_deps);
  release::api::Register(router, upgrade);
  support::api::Deps& help = *areas.Support;
  // Falls back to the directory of the inputs' store, so that engines with inputs need not name it
  // twice.
  if (help.DataDir.empty() && ingest_store) help.DataDir = ingest_store->Dir;
  if (!help.Background) help.Background = background;
  auto support_area = support::api::New(std::move(help));
  support::api::Register(router, support_area);
  if (areas.SupportArea) *areas.SupportArea = support_area;
  destinations::api::Register(router, dest_hooks);
  std::weak_ptr<geoip::Manager> geo_weak = geo.GeoIP;  // for the vulnerability routes' nodes
  geoip::api::Register(router, std::move(geo));
  intel::api::Deps& intel = *areas.IntelRoutes;
  if (!intel.Intel) intel.Intel = areas.Intel;
  if (!intel.Background) intel.Background = background;
  // The built-in detection follows the settings and the active build.
  if (!intel.Changed) intel.Changed = [detect_area](std::string_view by) { intel::api::intelChanged(*detect_area, by); };
  if (!intel.DetectionView) intel.DetectionView = [detect_area] { return intel::api::intelDetectionView(*detect_area); };
  intel::api::Register(router, std::move(intel));
  baseline::api::Deps& unusual = *areas.BaselineRoutes;
  if (!unusual.Baselines) unusual.Baselines = areas.Baselines;
  if (!unusual.Saved) unusual.Saved = saved_area->deps().Saved;
  if (!unusual.Scheduler) unusual.Scheduler = saved_area->scheduler();
  if (!unusual.Jobs) unusual.Jobs = jobs_area;
  if (!unusual.Replicas) unusual.Replicas = search_deps->Replicas;
  // Unlike the detections' limit there is no further default here: if the search area has no
  // timeout, this one stays unset as well.
  if (unusual.Timeout.count() <= 0) unusual.Timeout = search_deps->Timeout;
  baseline::api::Register(router, std::make_shared<const baseline::api::Deps>(std::move(unusual)));
  vuln::api::Deps& vulns = *areas.Vulns;
  // Uses the copy taken at the top, since the inbox area has been moved into its routes by now.
  if (!vulns.Inbox) vulns.Inbox = vuln_inbox;
  if (!vulns.Destinations) vulns.Destinations = dest_hooks->deps().Store;
  if (!vulns.Sender) vulns.Sender = dest_hooks->deps().Sender;
  if (!vulns.PublicURL) vulns.PublicURL = dest_hooks->deps().PublicURL;
  // Asks through a weak pointer, so these routes do not keep the GeoIP manager alive by
  // themselves.
  if (!vulns.Nodes) vulns.Nodes = geoip::api::replicaNodes(geo_weak, c.Client);
  // Copied before the move on the next line, for the health report.
  std::shared_ptr<vuln::Manager> vuln_manager = vulns.Manager;
  vuln::api::Register(router, std::move(vulns), areas.VulnsArea);
  firewall::api::Deps& fw = *areas.Firewall;
  if (!fw.Inputs) fw.Inputs = ingest_store;
  if (!fw.InputsArea) fw.InputsArea = inputs_area;
  // A restore saves firewall.json as the caller, through the firewall's own save.
  if (fw.Guard && fw.State) {
    // Captures a copy of the whole area, so it has to follow the two fills above and precede the
    // move into the firewall's routes. Without a guard or a state store the restore gets no
    // firewall hook.
    config_history.Firewall = [fw](const server::Request& r, std::string_view text, bool check) {
      return firewall::api::restoreFirewall(fw, r, text, check);
    };
  }
  firewall::api::Register(router, std::move(fw));
  // Waits until here because its Input and Firewall hooks were set along the way; a hook set later
  // would miss the routes.
  confgit::api::Register(router, std::move(config_history));
  guard::api::Deps& resources = *areas.Guard;
  // Comes near the end because the report draws on many areas, which have to be built first. It
  // takes resources before that area is moved into its own routes.
  health::api::wireHealthReport(health, c, accounts_store, vuln_manager, outbound_deps, *search_deps, resources,
                                summaries, s->auditor(), agents_area, saved_area->deps().Saved, boards_area);
  // Follows wireHealthReport so that it tests the client and database as that call leaves them;
  // without a client the rates stay unset.
  if (!health.IngestRates && ingest_store && health.Client) {
    health.IngestRates = ingest::api::ingestRates(ingest_store, *health.Client, health.Database);
  }
  // Writes its part of the report through the pointer to health.Cluster, so it has to run before
  // health is moved into its routes.
  cluster::api::Register(router, std::move(*areas.Cluster), c, s->auditor(), areas.ClusterArea, &health.Cluster);
  guard::api::Register(router, std::move(resources));
  lookup::api::Register(router, std::move(lookups));
  health::api::Register(router, std::move(health));
  server::registerUIRoutes(*s, web::Interface());
  return s;
}

}  // namespace orvanel::routes
