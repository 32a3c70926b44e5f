// The dashboard Store: the dashboards users made, each account's favourites
// and home dashboard, and (embeds.h) embed links and report states, in five
// state-store documents. The built-in dashboards are served beside the
// stored ones and never change. Nothing is cached: every call reads afresh,
// and every change is applied to the document just read and written on the
// version it read, so engines and commands sharing one state store lose
// none of each other's changes.
//
//   dashboard::Store store(state);
//   auto d = store.Create(draft);              // id from the title when empty
//   auto u = store.Update(*d, d->UpdatedAt);   // kErrDashboardChanged if stale
//   ORV_CHECK(store.SetFavorite("alice", d->ID, true));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/dashboard/dashboard.h"
#include "internal/dashboard/embeds.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::dashboard {

inline constexpr base::Kind kErrNoSuchDashboard{"no_such_dashboard", "no such dashboard",
                                                base::Category::kNotFound};
inline constexpr base::Kind kErrBuiltinDashboard{
    "builtin_dashboard", "a built-in dashboard cannot be changed or deleted; clone it to edit",
    base::Category::kForbidden};
inline constexpr base::Kind kErrDashboardExists{"dashboard_exists", "a dashboard with that id already exists",
                                                base::Category::kConflict};
inline constexpr base::Kind kErrDashboardChanged{
    "dashboard_changed", "the dashboard changed since you loaded it; reload and apply your changes again",
    base::Category::kConflict};
// Also a ValidationError (kErrInvalid); always wrapped as "id %q: ...".
inline constexpr base::Kind kErrReservedID{
    "reserved_id",
    "ids starting with orvanel- are reserved for the built-in dashboards; leave the id empty or choose another",
    base::Category::kValidation};

inline constexpr std::string_view kDashboardsDocument = "dashboards.json";
inline constexpr std::string_view kFavoritesDocument = "dashboard-favorites.json";
inline constexpr std::string_view kHomesDocument = "dashboard-homes.json";

// "orvanel" and ids beginning with "orvanel-".
bool Reserved(std::string_view id);
// The reserved-id error for id: "id \"orvanel-x\": ids starting with ...".
base::Error reservedID(std::string_view id);

// The texts a dashboard searches with: the inputs' searches, the base
// searches' queries and the panels' queries, in that order, empty ones left
// out (what the macro and extraction users lists look through).
std::vector<std::string> SearchTexts(const Dashboard& d);

class Store {
 public:
  explicit Store(std::shared_ptr<state::Store> st) : st_(std::move(st)) {}

  // The clock that stamps changes and links.
  std::function<absl::Time()> Now = [] { return absl::Now(); };

  // The stored dashboards and the built-ins, by title, then id.
  base::Result<std::vector<Dashboard>> List();
  // A built-in (with builtin set) or a stored dashboard; kErrNoSuchDashboard.
  base::Result<Dashboard> Get(std::string_view id);
  // Stores a new dashboard; an empty id becomes a free slug of the title.
  base::Result<Dashboard> Create(Dashboard d);
  // Replaces a stored dashboard, keeping its owner and creation time. A
  // non-zero since must be the stored updated_at (else kErrDashboardChanged).
  base::Result<Dashboard> Update(Dashboard d, absl::Time since);
  // Removes a stored dashboard with its favourites, homes and embed links.
  base::Status Delete(std::string_view id);

  // The account's favourites; nullopt when it has none.
  base::Result<std::optional<std::vector<std::string>>> Favorites(std::string_view account);
  base::Status SetFavorite(std::string_view account, std::string_view id, bool on);
  // Forgets the account's favourites and home (its deletion).
  base::Status ClearFavorites(std::string_view account);
  // The account's home dashboard id, "" when none.
  base::Result<std::string> Home(std::string_view account);
  // An empty id clears the home.
  base::Status SetHome(std::string_view account, std::string_view id);

  // Makes list the whole of the stored dashboards (a restore by account by):
  // stored owners and creation times stay; dropped dashboards lose their
  // favourites, homes and links. Any refusal writes nothing.
  base::Status Replace(std::vector<Dashboard> list, std::string_view by);

  // ---- embed links and report states (embeds.cpp) ----

  // A new link to a panel of a stored dashboard, at most kMaxEmbeds each.
  base::Result<NewEmbed> CreateEmbed(std::string_view dashboard, std::string_view panel, std::string_view by);
  // The dashboard's links in the order they were made; never null.
  base::Result<std::vector<Embed>> Embeds(std::string_view dashboard);
  base::Status DeleteEmbed(std::string_view dashboard, std::string_view id);
  // The link a token opens; kErrNoSuchEmbed for every kind of failure.
  base::Result<Embed> FindEmbed(std::string_view token);
  // One more fresh draw of a link that is still there.
  base::Status CountDraw(std::string_view id);
  base::Result<std::map<std::string, ReportState>> ReportStates();
  base::Status SetReportState(std::string_view key, const ReportState& state);
  // Claims the minute for the report when it is later than the last claimed
  // one; true when this call claimed it.
  base::Result<bool> TakeReportMinute(std::string_view key, absl::Time minute);

 private:
  using Favs = std::map<std::string, std::vector<std::string>>;
  using Homes = std::map<std::string, std::string>;

  // Called with mu_ held.
  base::Result<std::vector<Dashboard>> load();
  base::Status save(const std::function<base::Status(std::vector<Dashboard>&)>& change);
  base::Status forgetFavorite(std::string_view id);
  base::Status forgetHome(std::string_view id);
  base::Status forgetEmbeds(std::string_view id);
  base::Result<std::vector<Embed>> loadEmbeds();
  absl::Time nowMillis() const;

  const std::shared_ptr<state::Store> st_;
  std::mutex mu_;  // orders this engine's calls; the versions order engines
};

}  // namespace orvanel::dashboard
