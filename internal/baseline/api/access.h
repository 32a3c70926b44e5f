// Who may read an Unusual activity rule, the planner the manager builds
// with (the rule's summary search as its owner), and the resolver searches
// carry for `baseline model=`. A rule runs as its owner, so an account reads it
// only when its index rights cover what the rule reads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/store.h"
#include "internal/baseline/manager.h"
#include "internal/search/api/api.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::baseline::api {

// What a rule reads: the indexes its search names, else its owner's index
// patterns; neither when the owner's access cannot be read.
struct RuleIndexes {
  enum class Kind { kNamed, kOwner, kUnknown } kind = Kind::kUnknown;
  std::vector<std::string> indexes;
};
RuleIndexes baselineIndexes(auth::Store* accounts, const Rule& r);

bool baselineReadableBy(auth::Store* accounts, std::string_view account, const std::vector<std::string>& patterns,
                        const Rule& r);

// The index patterns an actor reads with: the account's, narrowed to a token's list.
std::vector<std::string> readerIndexes(auth::Store* accounts, const search::api::Actor& actor);

// The rule when the actor may read it; ErrNoSuchRule otherwise, as for a missing one.
base::Result<Rule> readableBaseline(Manager& m, auth::Store* accounts, const search::api::Actor& actor,
                                    std::string_view id);

// The manager's planner over the search area's dependencies.
Planner baselinePlan(std::shared_ptr<const search::api::Deps> search, std::shared_ptr<Manager> m);

// The Baselines hook of the search area: a stored model for an account that
// may read the rule. Without a manager every model= search is refused.
search::api::BaselineResolver baselineResolver(std::shared_ptr<Manager> m, std::shared_ptr<auth::Store> accounts,
                                               std::optional<ch::Client> client,
                                               std::shared_ptr<search::api::Picker> replicas);

// The manager's audit lines through the server's auditor: the schedule's
// runs (actor "orvanel") by way of "schedule", the others by "baseline".
AuditFunc auditVia(std::shared_ptr<const server::Auditor> auditor);

}  // namespace orvanel::baseline::api
