// The one list of the areas, in the order of the route table.
#include "internal/routes/routes.h"

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/apps/api/api.h"
#include "internal/apps/prepare.h"
#include "internal/auth/api/api.h"
#include "internal/auth/owner.h"
#include "internal/backup/api/outbound.h"
#include "internal/backup/backup_target.h"
#include "internal/baseline/api/access.h"
#include "internal/baseline/api/api.h"
#include "internal/baseline/manager.h"
#include "internal/catalogue/api/api.h"
#include "internal/chsql/builder.h"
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
#include "internal/doctor/doctor.h"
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
#include "internal/inbox/change.h"
#include "internal/inbox/item.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/sink/sink.h"
#include "internal/inbox/store.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/library/api/api.h"
#include "internal/ingest/library/api/unparsed.h"
#include "internal/ingest/library/parsed.h"
#include "internal/ingest/store.h"
#include "internal/ingest/trialslot.h"
#include "internal/install/record.h"
#include "internal/intel/api/api.h"
#include "internal/intel/api/detection.h"
#include "internal/intel/api/outbound.h"
#include "internal/intel/manager.h"
#include "internal/jobs/api/api.h"
#include "internal/lookup/api/api.h"
#include "internal/lookup/api/outbound.h"
#include "internal/lookup/store.h"
#include "internal/macro/api/api.h"
#include "internal/notify/api/api.h"
#include "internal/notify/api/outbound.h"
#include "internal/notify/mail_settings.h"
#include "internal/ops/api/api.h"
#include "internal/release/server.h"
#include "internal/render/panel/world.h"
#include "internal/render/report/report.h"
#include "internal/retention/api/api.h"
#include "internal/retention/reconcile.h"
#include "internal/s3/s3.h"
#include "internal/saved/api/api.h"
#include "internal/saved/api/outbound.h"
#include "internal/saved/api/rules.h"
#include "internal/saved/api/views.h"
#include "internal/saved/mail.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/selfmetrics/ingestrates.h"
#include "internal/server/core.h"
#include "internal/server/server.h"
#include "internal/settings/api/api.h"
#include "internal/spl/api/api.h"
#include "internal/sso/api/api.h"
#include "internal/sso/store.h"
#include "internal/state/storecmd.h"
#include "internal/storage/api/api.h"
#include "internal/storage/api/outbound.h"
#include "internal/storage/storage.h"
#include "internal/summary/api/api.h"
#include "internal/summary/summary.h"
#include "internal/support/api/api.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/api/outbound.h"
#include "internal/vuln/enrich.h"
#include "internal/vuln/osv_client.h"
#include "internal/web/web.h"

namespace orvanel::routes {

namespace {

// Every store that keeps searches, as the field extractions ask who names a
// field: the saved searches (alerts and detections among them), the
// summaries and the Unusual activity baselines. Stores that cannot be read
// add nothing.
class extractionSearches final : public extract::api::SavedSearches {
 public:
  extractionSearches(std::shared_ptr<saved::Store> saved, std::shared_ptr<summary::Manager> summaries,
                     std::shared_ptr<baseline::Manager> baselines)
      : saved_(std::move(saved)), summaries_(std::move(summaries)), baselines_(std::move(baselines)) {}
  base::Result<std::vector<Search>> List() override {
    std::vector<Search> out;
    if (saved_) {
      if (auto list = saved_->List()) {
        for (const auto& s : *list) {
          out.push_back({.ID = s.ID, .Title = s.Title, .Query = s.Query, .Detection = !s.Detection.empty()});
        }
      }
    }
    if (summaries_) {
      if (auto list = summaries_->List()) {
        for (const auto& s : *list) out.push_back({.ID = s.ID, .Title = s.Name, .Query = s.Query, .Kind = "summary"});
      }
    }
    if (baselines_) {
      if (auto list = baselines_->List()) {
        for (const auto& b : *list) {
          out.push_back({.ID = b.ID, .Title = b.Title, .Query = b.Query, .Kind = "baseline"});
        }
      }
    }
    return out;
  }

 private:
  std::shared_ptr<saved::Store> saved_;
  std::shared_ptr<summary::Manager> summaries_;
  std::shared_ptr<baseline::Manager> baselines_;
};


}  // namespace

// Here, where every area's type is whole.
Areas::Areas() = default;
Areas::~Areas() = default;
Areas::Areas(Areas&&) noexcept = default;
Areas& Areas::operator=(Areas&&) noexcept = default;

std::unique_ptr<server::Server> New(server::Config cfg, Areas areas) {
  auto s = std::make_unique<server::Server>(server::withDefaults(std::move(cfg)));
  const server::Config& c = s->cfg();
  server::Router& router = s->router();

  // The areas that read saved searches take the store before its own area.
  const std::shared_ptr<saved::Store> saved_store = areas.Saved->Saved;
  // The vulnerability routes file in the inbox, whose area takes its deps first.
  const std::shared_ptr<inbox::Store> vuln_inbox = areas.Inbox->Inbox;
  // What a configuration restore writes through, taken before the areas move.
  confgit::api::Deps config_history{.Repo = areas.ConfigHistory, .Audit = s->auditor()};
  config_history.Stores = {.Inputs = areas.Inputs->Store,
                    .Auth = c.Auth,
                    .SSO = areas.SSOStore,
                    .Dashboards = areas.Dashboards,
                    .Saved = saved_store,
                    .Mail = areas.Mail->Mail,
                    .Egress = areas.Egress->Store,
                    .Macros = areas.Macros->Macros,
                    .Extractions = areas.Extractions,
                    .Lookups = areas.Lookups->Lookups.Lookups};
  if (auto rec = areas.Retention->Reconciler) {
    config_history.Stores.Retention = std::shared_ptr<retention::Store>(rec, &rec->Store);
    config_history.Kick = [rec] { rec->Kick(); };
  }
  auth::api::Deps& accounts = *areas.Accounts;
  if (!accounts.Auth) accounts.Auth = c.Auth;
  if (!accounts.Audit) accounts.Audit = s->auditor();
  if (!accounts.Log) accounts.Log = c.Logger;
  accounts.SecureCookies = accounts.SecureCookies || c.SecureCookies;
  if (!accounts.Saved && areas.Saved->Saved) accounts.Saved = std::make_shared<saved::api::savedSearches>(areas.Saved->Saved);
  if (auto boards = areas.Dashboards) {
    if (!accounts.Dashboards) accounts.Dashboards = std::make_shared<dashboard::api::dashboardFavorites>(boards);
    if (!areas.Macros->Dashboards) areas.Macros->Dashboards = std::make_shared<dashboard::api::dashboardMacroUsers>(boards);
    if (!areas.FieldExtractions->Dashboards) {
      areas.FieldExtractions->Dashboards = std::make_shared<dashboard::api::dashboardExtractionUsers>(boards);
    }
    if (!areas.SummaryRoutes->Dashboards) areas.SummaryRoutes->Dashboards = std::make_shared<dashboard::api::dashboardSummaryUsers>(boards);
  }
  if (!areas.FieldExtractions->Saved && (areas.Saved->Saved || areas.Summaries || areas.Baselines)) {
    areas.FieldExtractions->Saved =
        std::make_shared<extractionSearches>(areas.Saved->Saved, areas.Summaries, areas.Baselines);
  }
  search::api::Deps& search = *areas.Search;
  if (!search.Client) search.Client = c.Client;
  if (!search.SearchClient) search.SearchClient = c.SearchClient ? c.SearchClient : c.Client;
  if (search.Database.empty()) search.Database = c.Database;
  if (search.Limits == limits::Limits{}) search.Limits = c.Limits;
  if (search.MaxEvents <= 0) search.MaxEvents = c.MaxEvents;
  if (search.Timeout.count() <= 0) search.Timeout = c.Timeout;
  if (search.JobsPerUser <= 0) search.JobsPerUser = c.JobsPerUser;
  if (!search.Auth) search.Auth = c.Auth;
  if (!search.Audit) search.Audit = s->auditor();
  if (!search.Log) search.Log = c.Logger;
  auto history = std::make_shared<history::api::Deps>(std::move(*areas.History));
  if (!history->Log) history->Log = c.Logger;
  if (history->History) {
    if (!search.History) search.History = std::make_shared<history::api::Recorder>(history);
    if (!accounts.History) accounts.History = std::make_shared<history::api::clearHistory>(history->History);
  }
  catalogue::api::Deps& catalogue = *areas.Catalogue;
  if (!catalogue.Client) catalogue.Client = c.Client;
  if (!catalogue.SearchClient) catalogue.SearchClient = search.SearchClient;
  if (catalogue.Database.empty()) catalogue.Database = c.Database;
  if (!catalogue.State) catalogue.State = c.State;
  if (!catalogue.Auth) catalogue.Auth = c.Auth;
  if (!catalogue.Audit) catalogue.Audit = s->auditor();
  if (!catalogue.Log) catalogue.Log = c.Logger;
  macro::api::Deps& macros = *areas.Macros;
  if (!macros.Audit) macros.Audit = s->auditor();
  ingest::api::Deps& inputs = *areas.Inputs;
  const std::shared_ptr<ingest::Store> ingest_store = inputs.Store;
  const std::string events_table = chsql::Quote(c.Database) + "." + chsql::Quote(inputs.EventsTable);
  if (!search.Ingest) search.Ingest = inputs.Store;
  if (!search.Extractions && areas.Extractions) {
    search.Extractions = extract::WithExtractions(areas.Extractions, c.Auth, c.Logger);
  }
  extract::api::Deps& extractions = *areas.FieldExtractions;
  if (!extractions.Extractions) extractions.Extractions = areas.Extractions;
  if (!extractions.Ingest) extractions.Ingest = inputs.Store;
  if (!extractions.Accounts) extractions.Accounts = c.Auth;
  if (!extractions.Audit) extractions.Audit = s->auditor();
  if (!inputs.Audit) inputs.Audit = s->auditor();
  if (!inputs.Log) inputs.Log = c.Logger;
  if (!inputs.PrepareConnector && areas.Apps->Apps) {
    inputs.PrepareConnector = [m = areas.Apps->Apps, st = inputs.Store](ingest::Input& in, const ingest::Input* stored) {
      return apps::prepareConnector(m.get(), st.get(), in, stored);
    };
  }
  health::api::Deps& health = *areas.Health;
  if (health.Version.empty()) health.Version = c.Version;
  if (!health.Ping && c.Client) {
    health.Ping = [client = *c.Client](const base::Context& ctx) { return client.Ping(ctx); };
  }
  ingest::library::api::Deps& sourcetypes = *areas.Sourcetypes;
  if (!sourcetypes.Audit) sourcetypes.Audit = s->auditor();
  if (!sourcetypes.Trials) sourcetypes.Trials = inputs.Trials;
  if (!sourcetypes.Trials) sourcetypes.Trials = std::make_shared<ingest::TrialSlot>();
  inputs.Trials = sourcetypes.Trials;

  if (!search.Baselines && areas.Baselines) {
    search.Baselines = baseline::api::baselineResolver(areas.Baselines, c.Auth, c.Client, search.Replicas);
  }
  lookup::api::Deps& lookups = *areas.Lookups;
  lookup::Engine& engine = lookups.Lookups;
  if (!engine.Client) engine.Client = c.Client;
  if (engine.Database.empty()) engine.Database = c.Database;
  if (!engine.Log) engine.Log = c.Logger;
  if (!engine.Leader) engine.Leader = c.Leader;
  if (!lookups.Audit) lookups.Audit = s->auditor();
  if (!lookups.Uses.Inputs) lookups.Uses.Inputs = inputs.Store;
  if (engine.Lookups) {
    auto shared = std::make_shared<const lookup::Engine>(engine);
    if (!search.LookupWriter) search.LookupWriter = shared;
    if (!search.Lookups) {
      search.Lookups = [shared](const base::Context& ctx, const search::api::Actor&, std::string_view, bool shards) {
        return lookup::search::NewResolver(*shared, ctx, shards);
      };
    }
  }

  geoip::api::Deps& geo = *areas.GeoIP;
  if (!geo.Audit) geo.Audit = s->auditor();
  if (geo.GeoIP) {
    if (!geo.GeoIP->Nodes) {
      std::optional<ch::Client> own = c.Client;
      // The search account only when it is one of its own: a dictionary's
      // source never signs in with the engine's write account.
      std::optional<ch::Client> reader = c.SearchClient;
      if (reader && c.Client && reader->Credentials() == c.Client->Credentials()) reader.reset();
      geo.GeoIP->Nodes = [own, reader] {
        if (!own) return std::vector<geoip::Node>{};
        return std::vector<geoip::Node>{{"local", own, reader}};
      };
    }
    if (!search.GeoIP) {
      std::weak_ptr<geoip::Manager> weak = geo.GeoIP;
      search.GeoIP = [weak](std::string_view node, bool shards) -> base::Result<chsql::GeoIPDef> {
        auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(300));
        return geoip::api::geoipResolver(weak.lock(), ctx, node, shards);
      };
    }
  }

  if (auto im = areas.Intel) {
    std::weak_ptr<intel::Manager> weak = im;
    if (!search.Intel) {
      search.Intel = [weak](const base::Context& ctx, std::string_view node, const std::optional<ch::Client>& client,
                            const std::optional<ch::Client>& reader, bool shards) {
        return intel::api::intelResolver(weak.lock(), ctx, node, client, reader, shards);
      };
    }
  }

  if (!search.Limiter) search.Limiter = limits::New(search.Limits);
  // The sign-in flow state, the job manager with its
  // kept-results store, the chat and paging sender and the saved-search
  // scheduler are made here by their areas, in that order, followed by the
  // start-up migrations (roles, then outbound settings).
  egress::api::Deps& outbound = *areas.Egress;
  if (outbound.Root.empty()) outbound.Root = c.Root;
  if (outbound.ReleaseServer.empty()) outbound.ReleaseServer = c.ReleaseServer;
  if (outbound.UpdateCheck.empty()) outbound.UpdateCheck = c.UpdateCheck;
  if (outbound.ACMEDirectory.empty()) outbound.ACMEDirectory = c.ACMEDirectory;
  if (!outbound.Audit) outbound.Audit = s->auditor();
  if (!outbound.Log) outbound.Log = c.Logger;
  if (outbound.Helper.SocketPath.empty()) outbound.Helper = {install::HelperSocket(c.Root)};
  // Every area that calls out names its destinations, so the list and the
  // check before enforcing see them all.
  if (areas.Destinations->Store)
    outbound.Sources.push_back(destinations::api::chatDestinations(areas.Destinations->Store));
  if (areas.Saved->Saved) outbound.Sources.push_back(saved::api::webhookDestinations(areas.Saved->Saved));
  if (areas.Intel) outbound.Sources.push_back(intel::api::intelDestinations(areas.Intel));
  if (areas.Lookups->Lookups.Lookups)
    outbound.Sources.push_back(lookup::api::lookupDestinations(areas.Lookups->Lookups.Lookups));
  outbound.Sources.push_back(backup::api::backupDestinations(outbound.Root));
  outbound.Sources.push_back(storage::api::coldTierDestinations(outbound.Root));
  if (areas.Mail->Mail) outbound.Sources.push_back(notify::api::mailDestinations(areas.Mail->Mail));
  if (areas.Vulns->Manager) outbound.Sources.push_back(vuln::api::vulnDestinations(areas.Vulns->Manager));
  if (areas.Detections->Detections)
    outbound.Sources.push_back(detections::api::ruleDestinations(areas.Detections->Detections));
  if (areas.ConfigHistory) outbound.Sources.push_back(confgit::api::historyDestinations(areas.ConfigHistory));
  if (areas.Apps->Apps) {
    outbound.Sources.push_back({.Rank = egress::api::kRankApps, .List = [base = areas.Apps->library()] {
                                  return base::Result<std::vector<egress::api::Destination>>(
                                      std::vector<egress::api::Destination>{
                                          {.Feature = "Apps", .Name = "the app library", .Purpose = "apps",
                                           .URL = base}});
                                }});
  }
  // The support service the support cases go to, as serve sets it.
  if (!c.SupportServer.empty()) {
    outbound.Sources.push_back({.Rank = egress::api::kRankSupport, .List = [url = c.SupportServer] {
                                  return base::Result<std::vector<egress::api::Destination>>(
                                      std::vector<egress::api::Destination>{{.Feature = "Support",
                                                                             .Name = "the support service",
                                                                             .Purpose = "support",
                                                                             .URL = url}});
                                }});
  }
  auth::api::migrateRoles(accounts);
  egress::api::migrateEgress(outbound);

  sso::api::Deps& sign_in = *areas.SignIn;
  if (!sign_in.Auth) sign_in.Auth = accounts.Auth;
  if (!sign_in.Audit) sign_in.Audit = accounts.Audit;
  if (!sign_in.Log) sign_in.Log = accounts.Log;
  sign_in.SecureCookies = sign_in.SecureCookies || accounts.SecureCookies;
  if (!accounts.Flows) accounts.Flows = sso::api::Flows(sign_in);
  auth::api::Register(router, std::move(accounts));
  sso::api::Register(router, std::move(sign_in));
  spl::api::Register(router);
  if (!search.Stopping) search.Stopping = s->stopping();
  auto search_deps = std::make_shared<search::api::Deps>(std::move(search));
  auto summaries = std::make_shared<summary::api::Wiring>();
  summaries->Manager = areas.Summaries;
  summaries->Client = c.Client;
  summaries->Database = c.Database;
  summaries->Logger = c.Logger;
  summaries->Replicas = search_deps->Replicas;
  summaries->Search = search_deps;
  if (auto g = areas.Guard->Guard) {
    summaries->Hold = [g] { return g->Halted().first || g->Shedding(); };
  }
  if (areas.GuardHooks) areas.GuardHooks->SetLimiter(search_deps->Limiter);
  if (areas.Summaries) {
    auto& w = summaries;
    summary::api::wireSummaries(w);
    if (!search_deps->Summaries) {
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
  if (jobs_deps.Version.empty()) jobs_deps.Version = c.Version;
  jobs_deps.KeepJobs = jobs_deps.KeepJobs || c.KeepJobs;
  // Engines share kept jobs only where they share the accounts that own them.
  if (jobs_deps.KeepJobs && !jobs_deps.Kept && c.Client) {
    jobs_deps.Kept =
        jobs::api::NewKeptStore(*c.Client, c.Logger, c.StoreBackend == state::kBackendClickHouse ? std::string(state::kMetaDatabase) : "");
  }
  server::Server* sp = s.get();
  if (!jobs_deps.Background) {
    jobs_deps.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  auto jobs_area = jobs::api::New(std::move(jobs_deps));
  destinations::api::Deps& dest = *areas.Destinations;
  if (!dest.Logger) dest.Logger = c.Logger;
  if (!dest.Audit) dest.Audit = s->auditor();
  if (!dest.Leader) dest.Leader = c.Leader;
  if (!dest.Saved && saved_store) dest.Saved = destinations::api::SavedStore(saved_store);
  if (!dest.Notices && areas.Inbox->Inbox) dest.Notices = std::make_shared<inbox::api::inboxNotices>(areas.Inbox->Inbox);
  if (!dest.Background) {
    dest.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  auto dest_hooks = destinations::api::NewHooks(std::move(dest));
  if (dest_hooks->sender() && dest_hooks->deps().Inbox) {
    // Weak: the inbox store is one of the hooks' own dependencies.
    std::weak_ptr<destinations::api::Hooks> weak = dest_hooks;
    dest_hooks->deps().Inbox->Changed = [weak](const inbox::Item& it, const std::vector<inbox::Activity>& acts) {
      if (auto h = weak.lock()) h->itemChanged(it, acts);
    };
  }
  if (areas.DestinationsHooks) *areas.DestinationsHooks = dest_hooks;
  std::weak_ptr<jobs::Manager> manager = jobs_area->manager();
  if (areas.JobsManager) *areas.JobsManager = manager;
  search_deps->Jobs = [manager] {
    auto m = manager.lock();
    if (!m) return search::api::JobCounts{};
    jobs::Status st = m->Status();
    return search::api::JobCounts{st.Queued, st.Running, st.Kept};
  };
  s->SetJobsCloser([manager](std::chrono::nanoseconds d) {
    if (auto m = manager.lock()) m->Close(d);
  });
  // At the stop the searches and jobs are cancelled rather than waited for:
  // one on a ClickHouse that does not answer would outlast the wait.
  s->OnStop([manager, lim = search_deps->Limiter] {
    if (lim) lim->CancelAll(base::Error(search::ErrCancelled, "cancelled because the engine is stopping"));
    if (auto m = manager.lock()) m->Close(std::chrono::nanoseconds::zero());
  });
  if (auto bm = areas.Baselines) {
    // What the server fills of the manager when the serve command left it empty.
    if (!bm->Saved) bm->Saved = areas.Saved->Saved;
    if (!bm->Plan) bm->Plan = baseline::api::baselinePlan(search_deps, bm);
    if (!bm->Nodes && c.Client) {
      bm->Nodes = [client = *c.Client] { return std::vector<baseline::Node>{{"local", client}}; };
    }
    if (!bm->Background) {
      bm->Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
    }
    if (!bm->Audit) {
      bm->Audit = [auditor = s->auditor()](std::string_view actor, std::string_view action, std::string_view target,
                                          const base::Error* err, const json::Value& details) {
        server::Details d;
        if (details.is_object()) {
          for (const auto& [k, v] : details.members()) d[k] = v;
        }
        const std::string via = actor == "orvanel" ? "schedule" : "baseline";
        auditor->auditAs(action, target, err, std::move(d), {.User = std::string(actor), .Via = via});
      };
    }
  }
  search::api::Register(router, search_deps);
  jobs::api::Register(router, jobs_area);
  history::api::Register(router, history);
  catalogue::api::Register(router, std::make_shared<catalogue::api::Deps>(std::move(catalogue)));
  saved::api::Deps& saved_deps = *areas.Saved;
  if (!saved_deps.Sink && areas.Inbox->Inbox) {
    inbox::sink::Deps sink{.Store = areas.Inbox->Inbox.get(), .Log = c.Logger};
    if (areas.Intel) sink.Intel = intel::api::sightingsSink(areas.Intel);
    saved_deps.Sink = std::make_shared<inbox::sink::inboxSink>(std::move(sink));
  }
  if (!saved_deps.Search) saved_deps.Search = search_deps;
  if (saved_deps.Jobs.expired()) saved_deps.Jobs = manager;
  if (!saved_deps.Auth) saved_deps.Auth = c.Auth;
  if (!saved_deps.Audit) saved_deps.Audit = s->auditor();
  if (!saved_deps.Log) saved_deps.Log = c.Logger;
  if (!saved_deps.Leader) saved_deps.Leader = c.Leader;
  if (!saved_deps.Client) saved_deps.Client = c.Client;
  if (saved_deps.Database.empty()) saved_deps.Database = c.Database;
  if (saved_deps.EventsTable.empty()) saved_deps.EventsTable = c.EventsTable;
  if (saved_deps.MaxEvents <= 0) saved_deps.MaxEvents = c.MaxEvents;
  if (saved_deps.Timeout.count() <= 0) saved_deps.Timeout = c.Timeout;
  if (!saved_deps.Notifier && dest_hooks->deps().Sender) saved_deps.Notifier = dest_hooks->deps().Sender;
  if (!saved_deps.CheckActions) {
    saved_deps.CheckActions = [dest_hooks](const saved::Search& s) { return dest_hooks->checkActions(s); };
  }
  auto saved_area = saved::api::New(std::move(saved_deps));
  if (areas.SavedArea) *areas.SavedArea = saved_area;
  saved::api::Register(router, saved_area);
  macro::api::Register(router, std::move(macros));
  summary::api::Deps& summary_routes = *areas.SummaryRoutes;
  if (!summary_routes.Wire) summary_routes.Wire = summaries;
  if (!summary_routes.Auth) summary_routes.Auth = c.Auth;
  if (!summary_routes.Audit) summary_routes.Audit = s->auditor();
  if (!summary_routes.SearchClient) summary_routes.SearchClient = search_deps->SearchClient;
  if (!summary_routes.Saved && saved_store) summary_routes.Saved = std::make_shared<saved::api::summaryReaders>(saved_store);
  // No dashboard store is part of the engine yet: Dashboards stays empty.
  summary::api::Register(router, std::move(summary_routes));
  // Field extractions follow the summary indexes.
  extract::api::Register(router, std::move(extractions));
  auto inputs_area = ingest::api::Register(router, std::move(inputs));
  if (areas.InputsArea) *areas.InputsArea = inputs_area;
  if (areas.GuardHooks) areas.GuardHooks->SetInputs(inputs_area);
  ingest::library::api::Register(router, std::move(sourcetypes));
  // Dashboards and embed links.
  dashboard::api::Deps& boards = *areas.DashboardRoutes;
  if (!boards.Dashboards) boards.Dashboards = areas.Dashboards;
  if (!boards.Auth) boards.Auth = c.Auth;
  if (!boards.Audit) boards.Audit = s->auditor();
  if (!boards.Log) boards.Log = c.Logger;
  if (!boards.Jobs) boards.Jobs = jobs_area;
  if (!boards.PDF) boards.PDF = render::report::DashboardPDF;
  if (!boards.SVG) boards.SVG = render::report::DashboardSVG;
  if (!boards.LoadWorld) boards.LoadWorld = render::panel::LoadWorld;
  if (!boards.PanelImage) boards.PanelImage = render::report::PanelSVG;
  if (!boards.Background) {
    boards.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  if (!boards.Mail) boards.Mail = areas.Mail->Mail;
  if (!boards.Leader) boards.Leader = c.Leader;
  auto boards_area = std::make_shared<const dashboard::api::Deps>(std::move(boards));
  if (areas.DashboardArea) *areas.DashboardArea = boards_area;
  dashboard::api::Register(router, boards_area);
  settings::api::Register(router, {.Config = c,
                                   .Started = s->started(),
                                   .Audit = s->auditor(),
                                   .Helper = {install::HelperSocket(c.Root)}});
  detections::api::Deps& detect = *areas.Detections;
  if (!detect.Saved) detect.Saved = saved_area->deps().Saved;
  if (!detect.States && saved_area->scheduler()) {
    std::weak_ptr<saved::Scheduler> sched = saved_area->scheduler();
    detect.States = [sched] {
      auto s = sched.lock();
      return s ? s->States() : std::map<std::string, saved::State>{};
    };
    detect.Running = [sched](std::string_view id) {
      auto s = sched.lock();
      return s && s->Running(id);
    };
  }
  if (!detect.CheckActions) {
    detect.CheckActions = [dest_hooks](const saved::Search& s) { return dest_hooks->checkActions(s); };
  }
  if (!detect.Unparsed && ingest_store) {
    detect.Unparsed = [ingest_store, client = c.Client, events_table](const base::Context& ctx, std::string_view st) {
      return ingest::library::api::unparsedReason(ctx, *ingest_store, client, events_table, st);
    };
  }
  if (!detect.Jobs) detect.Jobs = jobs_area;
  if (!detect.Audit) detect.Audit = s->auditor();
  if (!detect.Auth) detect.Auth = c.Auth;
  if (!detect.Log) detect.Log = c.Logger;
  if (detect.Version.empty()) detect.Version = c.Version;
  if (detect.SearchTimeout.count() <= 0) {
    detect.SearchTimeout = search_deps->Timeout.count() > 0 ? search_deps->Timeout : limits::Defaults().EngineTimeout();
  }
  auto detect_area = std::make_shared<const detections::api::Deps>(std::move(detect));
  detections::api::Register(router, detect_area);
  inbox::api::Deps& inbox = *areas.Inbox;
  if (!inbox.Auth) inbox.Auth = c.Auth;
  if (!inbox.Audit) inbox.Audit = s->auditor();
  if (!inbox.Log) inbox.Log = c.Logger;
  if (!inbox.RunAs) {
    std::chrono::nanoseconds limit =
        search_deps->Timeout.count() > 0 ? search_deps->Timeout : limits::Defaults().EngineTimeout();
    inbox.RunAs = [jobs_area, limit](const base::Context& ctx, const server::Request& r,
                                     const inbox::api::EventsSearch& q,
                                     int64_t n) -> base::Result<inbox::api::EventsAnswer> {
      auto resp = jobs::api::runAs(*jobs_area, ctx.WithTimeout(limit + std::chrono::seconds(60)), r, q.Query,
                                   q.Earliest, q.Latest, n);
      if (!resp) return base::Fail(std::move(resp).error());
      return inbox::api::EventsAnswer{.Columns = resp->Columns, .Rows = resp->Rows, .ElapsedMS = resp->ElapsedMS};
    };
  }
  if (!inbox.Mail && areas.Mail->Mail) inbox.Mail = inbox::api::MailerOf(saved::MailerOf(areas.Mail->Mail));
  // Weak: the hooks hold the inbox store, whose notice hook holds these.
  std::weak_ptr<destinations::api::Hooks> notice_hooks = dest_hooks;
  if (!inbox.CheckDestination) {
    inbox.CheckDestination = [notice_hooks](std::string_view id) -> base::Status {
      auto h = notice_hooks.lock();
      if (!h) return base::Fail(inbox::Invalid("chat destinations need a data directory"));
      return h->checkNoticeDestination(id);
    };
  }
  if (!inbox.NoticeToDestination) {
    inbox.NoticeToDestination = [notice_hooks](const inbox::Notice& n, const inbox::Settings& s) {
      auto h = notice_hooks.lock();
      if (h) h->noticeToDestination(n, {.Destination = s.Destination, .Kinds = s.DestinationKinds});
    };
  }
  if (!inbox.SavedSearch && saved_store) {
    inbox.SavedSearch = [saved_store](std::string_view id) { return saved_store->Get(id); };
  }
  if (!inbox.CanEditSaved) {
    // A detection's search changes with the detections, which nobody may change yet.
    inbox.CanEditSaved = [](const server::principal* p, const saved::Search& s) {
      return p && s.Detection.empty() && saved::api::canEditSaved(*p, s);
    };
  }
  inbox::api::Register(router, std::move(inbox));
  notify::api::Deps& mail = *areas.Mail;
  if (!mail.Audit) mail.Audit = s->auditor();
  notify::api::Register(router, std::move(mail));
  retention::api::Deps& keep = *areas.Retention;
  if (!keep.Client) keep.Client = c.Client;
  if (keep.Database.empty()) keep.Database = c.Database;
  if (!keep.Audit) keep.Audit = s->auditor();
  storage::api::Register(router, {.Client = c.Client, .Database = c.Database, .Retention = keep.Reconciler});
  retention::api::Register(router, std::move(keep));
  // The areas of the other subsystems register here, in order: agents (with
  // the fleet), apps, destinations, GeoIP, intel,
  // baselines, vulnerabilities, firewall, egress; then lookups and API
  // tokens. Their costly calls carry guard::budget: the dashboard and case
  // exports, the saved-search, destination, intel, intel allow-list and
  // baseline previews, the destination, mail, egress and sign-in provider
  // tests, and the agent downloads.
  deploy::api::Deps& agents = *areas.Agents;
  if (!agents.Audit) agents.Audit = s->auditor();
  if (!agents.Log) agents.Log = c.Logger;
  if (!agents.Background) {
    agents.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  if (!agents.Search) agents.Search = search_deps;
  if (!agents.InputsArea) agents.InputsArea = inputs_area;
  if (agents.Version.empty()) agents.Version = c.Version;
  if (agents.Node.empty()) agents.Node = c.Node;
  if (agents.Root.empty()) agents.Root = c.Root;
  if (!agents.PublicURL && areas.SSOStore) {
    agents.PublicURL = [store = areas.SSOStore] { return store->PublicURL(); };
  }
  std::shared_ptr<const deploy::api::Deps> agents_area;
  deploy::api::Register(router, std::move(agents), &agents_area);
  apps::api::Deps& app_deps = *areas.Apps;
  if (!app_deps.Ingest) app_deps.Ingest = inputs.Store;
  if (!app_deps.Audit) app_deps.Audit = s->auditor();
  if (!app_deps.Auth) app_deps.Auth = c.Auth;
  if (app_deps.Version.empty()) app_deps.Version = c.Version;
  apps::api::Register(router, std::move(app_deps));
  auto outbound_deps = std::make_shared<const egress::api::Deps>(std::move(outbound));
  egress::api::Register(router, outbound_deps);
  ops::api::Register(router, std::make_shared<ops::api::Deps>(ops::api::Deps{.Root = c.Root, .Audit = s->auditor()}));
  support::api::Deps& help = *areas.Support;
  if (help.Root.empty()) help.Root = c.Root;
  if (help.DataDir.empty() && ingest_store) help.DataDir = ingest_store->Dir;
  if (help.Version.empty()) help.Version = c.Version;
  if (help.SupportServer.empty()) help.SupportServer = c.SupportServer;
  if (!help.Client) help.Client = c.Client;
  if (help.Database.empty()) help.Database = c.Database;
  if (!help.State) help.State = c.State;
  if (!help.Audit) help.Audit = s->auditor();
  if (!help.Log) help.Log = c.Logger;
  if (!help.Background) {
    help.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  support::api::Register(router, std::move(help));
  destinations::api::Register(router, dest_hooks);
  std::weak_ptr<geoip::Manager> geo_weak = geo.GeoIP;  // for the vulnerability routes' nodes
  geoip::api::Register(router, std::move(geo));
  intel::api::Deps& intel = *areas.IntelRoutes;
  if (!intel.Intel) intel.Intel = areas.Intel;
  if (!intel.Audit) intel.Audit = s->auditor();
  if (!intel.Log) intel.Log = c.Logger;
  if (!intel.Background) {
    intel.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  // The built-in detection follows the settings and the active build.
  if (!intel.Changed) intel.Changed = [detect_area](std::string_view by) { intel::api::intelChanged(*detect_area, by); };
  if (!intel.DetectionView) intel.DetectionView = [detect_area] { return intel::api::intelDetectionView(*detect_area); };
  intel::api::Register(router, std::move(intel));
  baseline::api::Deps& unusual = *areas.BaselineRoutes;
  if (!unusual.Baselines) unusual.Baselines = areas.Baselines;
  if (!unusual.Saved) unusual.Saved = saved_area->deps().Saved;
  if (!unusual.Scheduler) unusual.Scheduler = saved_area->scheduler();
  if (!unusual.Jobs) unusual.Jobs = jobs_area;
  if (!unusual.Auth) unusual.Auth = c.Auth;
  if (!unusual.Audit) unusual.Audit = s->auditor();
  if (!unusual.Log) unusual.Log = c.Logger;
  if (!unusual.Client) unusual.Client = c.Client;
  if (!unusual.Replicas) unusual.Replicas = search_deps->Replicas;
  if (unusual.Timeout.count() <= 0) unusual.Timeout = search_deps->Timeout;
  baseline::api::Register(router, std::make_shared<const baseline::api::Deps>(std::move(unusual)));
  vuln::api::Deps& vulns = *areas.Vulns;
  if (vulns.Version.empty()) vulns.Version = c.Version;
  if (vulns.Root.empty()) vulns.Root = c.Root;
  if (!vulns.ClusterState) vulns.ClusterState = c.ClusterState;
  if (!vulns.Audit) vulns.Audit = s->auditor();
  if (!vulns.Log) vulns.Log = c.Logger;
  if (!vulns.Accounts) vulns.Accounts = c.Auth;
  if (!vulns.Inbox) vulns.Inbox = vuln_inbox;
  if (!vulns.Destinations) vulns.Destinations = dest_hooks->deps().Store;
  if (!vulns.Sender) vulns.Sender = dest_hooks->deps().Sender;
  if (!vulns.PublicURL) vulns.PublicURL = dest_hooks->deps().PublicURL;
  if (!vulns.Release) {
    vulns.Release = vuln::api::HTTPRelease(c.ReleaseServer.empty() ? release::Server() : c.ReleaseServer,
                                           "orvanel/" + vulns.Version, c.UpdateCheck);
  }
  if (!vulns.Nodes) {
    // The GeoIP manager's nodes are the ClickHouse replicas; else this
    // engine's own client as "local".
    std::weak_ptr<geoip::Manager> weak = geo_weak;
    std::optional<ch::Client> own = c.Client;
    vulns.Nodes = [weak, own] {
      if (auto m = weak.lock(); m && m->Nodes) return m->Nodes();
      if (!own) return std::vector<geoip::Node>{};
      return std::vector<geoip::Node>{{"local", own, std::nullopt}};
    };
  }
  std::shared_ptr<vuln::Manager> vuln_manager = vulns.Manager;
  vuln::api::Register(router, std::move(vulns), areas.VulnsArea);
  firewall::api::Deps& fw = *areas.Firewall;
  if (!fw.State) fw.State = c.State;
  if (!fw.Audit) fw.Audit = s->auditor();
  if (!fw.Inputs) fw.Inputs = ingest_store;
  if (!fw.InputsArea) fw.InputsArea = inputs_area;
  if (!fw.AuditLog) fw.AuditLog = c.Audit;
  // A restore saves firewall.json as the caller, through the firewall's own save.
  if (fw.Guard && fw.State) {
    config_history.Firewall = [fw](const server::Request& r, std::string_view text) {
      return firewall::api::restoreFirewall(fw, r, text);
    };
  }
  firewall::api::Register(router, std::move(fw));
  confgit::api::Register(router, std::move(config_history));
  guard::api::Deps& resources = *areas.Guard;
  if (!resources.State) resources.State = c.State;
  if (resources.Node.empty()) resources.Node = c.Node;
  if (!resources.Audit) resources.Audit = s->auditor();
  if (!resources.Log) resources.Log = c.Logger;
  health::api::wireHealthReport(health, c, vuln_manager, outbound_deps, *search_deps, resources, summaries,
                                s->auditor(), agents_area, saved_area->deps().Saved, boards_area);
  if (!health.IngestRates && ingest_store && health.Client) {
    // The report's ingest by input, from the samples the engine writes to
    // _metrics (a list stays null when its read fails). Not by sourcetype:
    // those names come from the events of every index, and the hook does
    // not know which indexes the caller may read.
    health.IngestRates = [store = ingest_store, client = *health.Client, db = health.Database](
                             const base::Context& ctx, json::Value*, json::Value* by_input) {
      auto samples = selfmetrics::inputSamples(ctx, client, db);
      auto inputs = store->Inputs();
      if (samples && inputs) *by_input = json::ToValue(selfmetrics::inputRates(*inputs, *samples, absl::Now()));
    };
  }
  guard::api::Register(router, std::move(resources));
  lookup::api::Register(router, std::move(lookups));
  health::api::Register(router, std::move(health));
  server::registerUIRoutes(*s, web::Interface());
  return s;
}

}  // namespace orvanel::routes
