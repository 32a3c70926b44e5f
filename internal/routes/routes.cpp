// The one list of the areas, in the order of the route table.
#include "internal/routes/routes.h"

#include "internal/extract/searchfields.h"
#include "internal/ingest/trialslot.h"
#include "internal/server/core.h"
#include "internal/settings/api/api.h"
#include "internal/spl/api/api.h"
#include "internal/web/web.h"

namespace orvanel::routes {

namespace {

// The account deletion clears the history through the accounts area's view.
class clearHistory final : public auth::api::SearchHistory {
 public:
  explicit clearHistory(std::shared_ptr<history::Store> h) : h_(std::move(h)) {}
  base::Status Clear(std::string_view user) override { return h_->Clear(user); }

 private:
  std::shared_ptr<history::Store> h_;
};

}  // namespace

std::unique_ptr<server::Server> New(server::Config cfg, Areas areas) {
  auto s = std::make_unique<server::Server>(server::withDefaults(std::move(cfg)));
  const server::Config& c = s->cfg();
  server::Router& router = s->router();

  auth::api::Deps& accounts = areas.Accounts;
  if (!accounts.Auth) accounts.Auth = c.Auth;
  if (!accounts.Audit) accounts.Audit = s->auditor();
  if (!accounts.Log) accounts.Log = c.Logger;
  accounts.SecureCookies = accounts.SecureCookies || c.SecureCookies;
  search::api::Deps& search = areas.Search;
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
  auto history = std::make_shared<history::api::Deps>(std::move(areas.History));
  if (!history->Log) history->Log = c.Logger;
  if (history->History) {
    if (!search.History) search.History = std::make_shared<history::api::Recorder>(history);
    if (!accounts.History) accounts.History = std::make_shared<clearHistory>(history->History);
  }
  catalogue::api::Deps& catalogue = areas.Catalogue;
  if (!catalogue.Client) catalogue.Client = c.Client;
  if (!catalogue.SearchClient) catalogue.SearchClient = search.SearchClient;
  if (catalogue.Database.empty()) catalogue.Database = c.Database;
  if (!catalogue.State) catalogue.State = c.State;
  if (!catalogue.Auth) catalogue.Auth = c.Auth;
  if (!catalogue.Audit) catalogue.Audit = s->auditor();
  if (!catalogue.Log) catalogue.Log = c.Logger;
  macro::api::Deps& macros = areas.Macros;
  if (!macros.Audit) macros.Audit = s->auditor();
  ingest::api::Deps& inputs = areas.Inputs;
  if (!search.Ingest) search.Ingest = inputs.Store;
  if (!search.Extractions && areas.Extractions) {
    search.Extractions = extract::WithExtractions(areas.Extractions, c.Auth, c.Logger);
  }
  if (!inputs.Audit) inputs.Audit = s->auditor();
  if (!inputs.Log) inputs.Log = c.Logger;
  health::api::Deps& health = areas.Health;
  if (health.Version.empty()) health.Version = c.Version;
  if (!health.Ping && c.Client) {
    health.Ping = [client = *c.Client](const base::Context& ctx) { return client.Ping(ctx); };
  }
  ingest::library::api::Deps& sourcetypes = areas.Sourcetypes;
  if (!sourcetypes.Audit) sourcetypes.Audit = s->auditor();
  if (!sourcetypes.Trials) sourcetypes.Trials = inputs.Trials;
  if (!sourcetypes.Trials) sourcetypes.Trials = std::make_shared<ingest::TrialSlot>();
  inputs.Trials = sourcetypes.Trials;

  lookup::api::Deps& lookups = areas.Lookups;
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

  geoip::api::Deps& geo = areas.GeoIP;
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

  if (!search.Limiter) search.Limiter = limits::New(search.Limits);
  // The sign-in flow state, the job manager with its
  // kept-results store, the chat and paging sender and the saved-search
  // scheduler are made here by their areas, in that order, followed by the
  // start-up migrations (roles, then outbound settings).
  auth::api::migrateRoles(accounts);

  auth::api::Register(router, std::move(accounts));
  spl::api::Register(router);
  auto search_deps = std::make_shared<search::api::Deps>(std::move(search));
  jobs::api::Deps& jobs_deps = areas.Jobs;
  jobs_deps.Search = search_deps;
  if (jobs_deps.Version.empty()) jobs_deps.Version = c.Version;
  jobs_deps.KeepJobs = jobs_deps.KeepJobs || c.KeepJobs;
  if (jobs_deps.KeepJobs && !jobs_deps.Kept && c.Client) jobs_deps.Kept = jobs::api::NewKeptStore(*c.Client, c.Logger);
  server::Server* sp = s.get();
  if (!jobs_deps.Background) {
    jobs_deps.Background = [sp](std::function<void(base::Context)> fn) { sp->goBackground(std::move(fn)); };
  }
  auto jobs_area = jobs::api::New(std::move(jobs_deps));
  std::weak_ptr<jobs::Manager> manager = jobs_area->manager();
  search_deps->Jobs = [manager] {
    auto m = manager.lock();
    if (!m) return search::api::JobCounts{};
    jobs::Status st = m->Status();
    return search::api::JobCounts{st.Queued, st.Running, st.Kept};
  };
  s->SetJobsCloser([manager](std::chrono::nanoseconds d) {
    if (auto m = manager.lock()) m->Close(d);
  });
  search::api::Register(router, search_deps);
  jobs::api::Register(router, jobs_area);
  history::api::Register(router, history);
  catalogue::api::Register(router, std::make_shared<catalogue::api::Deps>(std::move(catalogue)));
  macro::api::Register(router, std::move(macros));
  auto inputs_area = ingest::api::Register(router, std::move(inputs));
  if (areas.InputsArea) *areas.InputsArea = inputs_area;
  ingest::library::api::Register(router, std::move(sourcetypes));
  settings::api::Register(router, {.Config = c,
                                   .Started = s->started(),
                                   .Audit = s->auditor(),
                                   .Helper = {install::HelperSocket(c.Root)}});
  // The areas of the other subsystems register here, in order: agents (with
  // the fleet), apps, detections, inbox, destinations, GeoIP, intel,
  // baselines, vulnerabilities, firewall, egress; then lookups and API
  // tokens. Their costly calls carry guard::budget: the dashboard and case
  // exports, the saved-search, destination, intel, intel allow-list and
  // baseline previews, the destination, mail, egress and sign-in provider
  // tests, and the agent downloads.
  geoip::api::Register(router, std::move(geo));
  lookup::api::Register(router, std::move(lookups));
  health::api::Register(router, std::move(health));
  server::registerUIRoutes(*s, web::Interface());
  return s;
}

}  // namespace orvanel::routes
