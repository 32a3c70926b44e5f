// Objects that run their searches as their owner: who may act on them, and
// whether the owner may still run them.
#include <algorithm>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/server/auth.h"

namespace orvanel::server {
namespace {

// Both patterns must be present as literal entries; "*" alone gives false.
bool everyIndex(const std::vector<std::string>& patterns) {
  auto has = [&](std::string_view p) { return std::find(patterns.begin(), patterns.end(), p) != patterns.end(); };
  return has("*") && has("_*");
}

}  // namespace

// Acting as oneself passes at once, whatever needs holds. Anyone else must hold each capability in
// needs and search at least the owner's indexes, so that nobody reaches data through another's
// object that they could not search themselves.
bool coversOwner(Server& s, std::string_view owner, const std::vector<auth::Capability>& needs,
                 const principal& p) {
  if (p.User.Name == owner) return true;
  for (const auto& c : needs) {
    if (!p.Access.Can(c)) return false;
  }
  auto access = s.cfg().Auth->Access(owner);
  if (access) return auth::IndexesCover(p.Access.Indexes, access->Indexes);
  // The owner's access could not be read, so there is no index list to compare with. Only a
  // principal who may search every index passes.
  return everyIndex(p.Access.Indexes);
}

void writeOwnerAccess(ResponseWriter& w, std::string_view owner) {
  json::Value v = json::Value::NewObject();
  v.Set("error", std::string(kErrOwnerAccess.message));
  v.Set("kind", "owner_access");
  v.Set("owner", std::string(owner));
  writeJSON(w, 403, std::move(v));
}

// On false the 403 has already been written and the refusal audited, so the caller must return
// without answering again. On true nothing is written or audited here.
bool ownerCovered(Server& s, ResponseWriter& w, const Request& r, std::string_view owner,
                  std::string_view event, const principal& p, std::string_view target,
                  const std::vector<auth::Capability>& needs) {
  if (coversOwner(s, owner, needs, p)) return true;
  base::Error err(kErrOwnerAccess);
  audit(s, r, event, target, &err, Details{{"owner", std::string(owner)}});
  writeOwnerAccess(w, owner);
  return false;
}

// No value means the object may run. The checks go from the account to its rights and the first
// failure is the one reported, so a disabled owner who also lacks a capability comes back as
// "disabled".
std::optional<ownerProblem> ownerIssue(Server& s, std::string_view owner,
                                       const std::vector<auth::Capability>& needs) {
  auth::Store& store = *s.cfg().Auth;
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
  // This shares the kind "deleted" with the missing account above; the store's own error in the
  // message tells the two apart.
  if (!access) {
    return ownerProblem{"deleted", name, fmt::format("the owner {} cannot be read: {}", q, access.error().message())};
  }
  // All missing capabilities are gathered before reporting, so one message can read "search and
  // dashboards.read".
  std::vector<std::string> missing;
  for (const auto& c : needs) {
    if (!access->Can(c)) missing.push_back(c);
  }
  if (!missing.empty()) {
    return ownerProblem{"capability", name,
                        fmt::format("the owner {} no longer holds {}, so this does not run as them", q,
                                    absl::StrJoin(missing, " and "))};
  }
  // Holding the capabilities is not enough: with no index to read, the search would have nothing
  // to run over.
  if (access->Indexes.empty()) {
    return ownerProblem{"indexes", name,
                        fmt::format("the owner {} may read no index now, so this does not run as them", q)};
  }
  return std::nullopt;
}

// Failing to record the source indexes is logged and does not stop the caller, who gets the notice
// text either way.
std::string stampOutputLookup(Server& s, std::string_view lookup, const std::vector<std::string>& patterns) {
  if (s.cfg().Lookups) {
    if (auto st = s.cfg().Lookups->SetWrittenFrom(lookup, patterns); !st) {
      s.log().Warn("the lookup's source indexes were not recorded",
                   {{"lookup", std::string(lookup)}, {"err", st.error().message()}});
    }
  }
  std::string over = everyIndex(patterns) ? "every index" : absl::StrJoin(patterns, ", ");
  return fmt::format(
      "outputlookup wrote {} from a search over {}; every account that can search reads lookups, whatever "
      "indexes it may search",
      lookup, over);
}

// Counts the enabled accounts that can search but whose indexes do not cover patterns. An account
// whose access cannot be read is left out of the count.
int searchersOutside(Server& s, const std::vector<std::string>& patterns) {
  auth::Store& store = *s.cfg().Auth;
  int n = 0;
  for (const auto& u : store.Users()) {
    if (u.Disabled) continue;
    auto access = store.Access(u.Name);
    if (!access || !access->Can("search")) continue;
    if (!auth::IndexesCover(access->Indexes, patterns)) ++n;
  }
  return n;
}

// Gathers what runs as an owner from the configured stores, then puts each object through
// ownerIssue. No value means there is nothing to check, which differs from an "ok" row.
std::optional<statusRow> runAsCheck(Server& s) {
  struct object {
    std::string entry;
    std::string owner;
    std::vector<auth::Capability> needs;
  };
  std::vector<object> objects;
  if (s.cfg().Saved) {
    if (auto list = s.cfg().Saved->List()) {
      for (const auto& x : *list) {
        // Built-in searches, and those without a schedule, are not checked.
        if (x.Builtin || !x.Scheduled) continue;
        objects.push_back({"saved search " + base::Quote(x.Title), x.Owner, {"search"}});
      }
    }
  }
  if (s.cfg().Dashboards) {
    if (auto list = s.cfg().Dashboards->List()) {
      for (const auto& d : *list) {
        // A dashboard counts when it has reports or embeds. The embeds are read only when there
        // are no reports, and a failed read counts as running, so the owner is checked rather than
        // passed over.
        bool runs = d.Reports > 0;
        if (!runs) {
          auto embeds = s.cfg().Dashboards->Embeds(d.ID);
          runs = !embeds || *embeds > 0;
        }
        if (!runs) continue;
        objects.push_back({"dashboard " + base::Quote(d.Title), d.Owner, {"search", "dashboards.read"}});
      }
    }
  }
  if (s.cfg().Summaries) {
    if (auto list = s.cfg().Summaries->List()) {
      for (const auto& x : *list) objects.push_back({"summary " + base::Quote(x.Name), x.Owner, {"search"}});
    }
  }
  if (objects.empty()) return std::nullopt;
  std::vector<std::string> problems;
  for (const auto& o : objects) {
    // Problems are counted by object, not by owner: one disabled owner of three summaries gives
    // three entries.
    if (auto issue = ownerIssue(s, o.owner, o.needs)) {
      problems.push_back(o.entry + " (" + issue->Kind + ": " + issue->Owner + ")");
    }
  }
  statusRow row{"run-as owners", "ok", "", ""};
  if (problems.empty()) {
    row.Message = fmt::format(
        "the {} scheduled searches, reported or embedded dashboards and summaries run as owners who may",
        objects.size());
    return row;
  }
  // Sorting makes the text independent of the stores' order, so the same problems give the same
  // five names after the cut below.
  std::sort(problems.begin(), problems.end());
  const size_t count = problems.size();
  std::string listed;
  // Up to five problems are listed in full; with six, five are listed and "; and 1 more" follows.
  if (count >= 6) {
    listed = absl::StrJoin(problems.begin(), problems.begin() + 5, "; ") + fmt::format("; and {} more", count - 5);
  } else {
    listed = absl::StrJoin(problems, "; ");
  }
  row.Level = "warn";
  row.Message = fmt::format("{} no longer run as their owner: {}", count, listed);
  row.Fix =
      "enable the owner again or give their role back what it needs; otherwise delete the object, or make a copy "
      "of your own";
  return row;
}

}  // namespace orvanel::server
