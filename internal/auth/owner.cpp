#include "internal/auth/owner.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/auth/store.h"
#include "internal/base/text.h"

namespace orvanel::auth {

namespace {

bool everyIndex(const std::vector<std::string>& patterns) {
  auto has = [&](std::string_view p) { return std::find(patterns.begin(), patterns.end(), p) != patterns.end(); };
  return has("*") && has("_*");
}

}  // namespace

bool coversOwner(Store& store, std::string_view owner, const std::vector<Capability>& needs, std::string_view user,
                 const Access& access) {
  if (user == owner) return true;
  for (const auto& c : needs) {
    if (!access.Can(c)) return false;
  }
  auto theirs = store.Access(owner);
  if (theirs) return IndexesCover(access.Indexes, theirs->Indexes);
  return everyIndex(access.Indexes);
}

std::optional<ownerProblem> ownerIssue(Store& store, std::string_view owner, const std::vector<Capability>& needs) {
  const std::string q = base::Quote(owner);
  const std::string name(owner);
  auto user = store.User(owner);
  if (!user) {
    return ownerProblem{"deleted", name,
                        fmt::format("the owner {} is no longer an account, so this does not run as them; an admin "
                                    "can delete it, or make a copy of their own",
                                    q)};
  }
  if (user->Disabled) {
    return ownerProblem{
        "disabled", name,
        fmt::format("the owner {} is disabled, so this does not run as them until the account is enabled again", q)};
  }
  auto access = store.Access(owner);
  if (!access) {
    return ownerProblem{"deleted", name, fmt::format("the owner {} cannot be read: {}", q, access.error().message())};
  }
  std::vector<std::string> missing;
  for (const auto& c : needs) {
    if (!access->Can(c)) missing.push_back(c);
  }
  if (!missing.empty()) {
    return ownerProblem{"capability", name,
                        fmt::format("the owner {} no longer holds {}, so this does not run as them", q,
                                    fmt::join(missing, " and "))};
  }
  if (access->Indexes.empty()) {
    return ownerProblem{"indexes", name,
                        fmt::format("the owner {} may read no index now, so this does not run as them", q)};
  }
  return std::nullopt;
}

}  // namespace orvanel::auth
