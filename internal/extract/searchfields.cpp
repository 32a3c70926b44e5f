/*
 * Builds a callable that folds the stored field extractions into the sourcetypes of one search.
 * Each call reads the extraction list again, then Merge asks a filter for each extraction whether
 * it applies to the actor, which may need roles from the accounts store. A list that is empty or
 * cannot be read leaves the sourcetypes as given.
 */
#include "internal/extract/searchfields.h"

#include <algorithm>
#include <optional>

#include "internal/auth/store.h"
#include "internal/extract/searchtime.h"
#include "internal/logx/logx.h"

namespace orvanel::extract {

std::vector<std::string> rolesOf(auth::Store* accounts, const std::string& user) {
  if (!accounts || user.empty()) return {};
  auto u = accounts->User(user);
  if (!u) return {};
  std::vector<std::string> roles = u->Roles;
  if (!u->Role.empty()) roles.push_back(u->Role);
  std::sort(roles.begin(), roles.end());
  // unique drops only neighbouring repeats, hence the sort first.
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

SearchFields WithExtractions(std::shared_ptr<Store> store, std::shared_ptr<auth::Store> accounts,
                             std::shared_ptr<logx::Logger> logger) {
  return [store = std::move(store), accounts = std::move(accounts), logger = std::move(logger)](
             std::vector<ingest::Sourcetype> sourcetypes,
             const server::requestActor& actor) -> std::vector<ingest::Sourcetype> {
    if (!store) return sourcetypes;
    auto list = store->List();
    if (!list) {
      (logger ? logger : logx::Default())
          ->Warn("searching without the field extractions", {{"err", list.error().message()}});
      return sourcetypes;
    }
    if (list->empty()) return sourcetypes;
    // Read the account only when an extraction limited to roles is met.
    std::optional<std::vector<std::string>> roles;
    return Merge(sourcetypes, *list, [&](const Extraction& x) {
      // An empty list still counts as read, so an unknown user is looked up once per search, not
      // once per extraction.
      if (!x.Roles.empty() && !actor.System && !roles) roles = rolesOf(accounts.get(), actor.User);
      return x.Applies(roles ? *roles : std::vector<std::string>{}, actor.System);
    });
  };
}

}  // namespace orvanel::extract
