/*
 * Stores dashboards, and each account's favourites and home, in separate state documents, and
 * merges the built-in dashboards into what is read. Changes to the dashboards go through save,
 * which applies a callback to the list and sorts it by id. Public methods take mu_ themselves,
 * while load, save and the forget helpers expect it to be held; Get must therefore be called
 * before locking. Removing a dashboard first clears what refers to it in the other documents, then
 * the record itself.
 */
#include "internal/dashboard/store.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::dashboard {

namespace {

constexpr size_t kMaxID = 64;

void sortByID(std::vector<Dashboard>& list) {
  std::sort(list.begin(), list.end(), [](const Dashboard& a, const Dashboard& b) { return a.ID < b.ID; });
}

// The first free id of slug, slug-2, slug-3, ...; the slug is cut so that a
// suffixed id still fits in 64 characters.
std::string freeID(const std::string& slug, const std::set<std::string>& taken) {
  if (!taken.contains(slug)) return slug;
  for (int n = 2;; ++n) {
    std::string suffix = fmt::format("-{}", n);
    // Room for the suffix comes out of the slug: a 64-character slug with "-2" keeps its first 62.
    // Hyphens left at the cut are dropped, so the id does not get two in a row.
    std::string head = slug.substr(0, std::min(slug.size(), kMaxID - suffix.size()));
    while (!head.empty() && head.back() == '-') head.pop_back();
    std::string candidate = head + suffix;
    // The set is finite, so the loop ends: with cpu and cpu-2 taken it gives cpu-3.
    if (!taken.contains(candidate)) return candidate;
  }
}

base::Status unchanged() { return base::Fail(state::kErrUnchanged); }

}  // namespace

bool Reserved(std::string_view id) { return id == "orvanel" || id.starts_with("orvanel-"); }

// The error carries two kinds, kErrInvalid from Invalid and kErrReservedID, so a caller can test
// for either.
base::Error reservedID(std::string_view id) {
  base::Error e = Invalid(std::string(kErrReservedID.message));
  e.Add(kErrReservedID);
  return std::move(e).Wrapped(fmt::format("id {}", base::Quote(id)));
}

// Collects the raw texts, with tokens still in place and a panel's query apart from its base
// search; PanelQuery and Substitute are not applied.
std::vector<std::string> SearchTexts(const Dashboard& d) {
  std::vector<std::string> out;
  for (const auto& in : d.Inputs) {
    if (!in.Search.empty()) out.push_back(in.Search);
  }
  for (const auto& b : d.Searches) {
    if (!b.Query.empty()) out.push_back(b.Query);
  }
  for (const auto& p : d.Panels) {
    if (!p.Query.empty()) out.push_back(p.Query);
  }
  return out;
}

// Whole milliseconds are also the step by which Update moves a stamp forward when two saves meet.
absl::Time Store::nowMillis() const {
  return absl::UnixEpoch() + absl::Floor(Now() - absl::UnixEpoch(), absl::Milliseconds(1));
}

base::Result<std::vector<Dashboard>> Store::load() {
  std::vector<Dashboard> list;
  ORV_CHECK(state::Get(*st_, kDashboardsDocument, &list));
  return list;
}

// UpdateJSON may try a change more than once, so a callback must start from its captured input
// afresh and not use it up. That is why Create and Update copy the draft inside theirs. If the
// callback fails, its error is returned and the sort is skipped.
base::Status Store::save(const std::function<base::Status(std::vector<Dashboard>&)>& change) {
  using List = std::vector<Dashboard>;
  return state::UpdateJSON<List>(*st_, kDashboardsDocument, [&](List& list) -> base::Status {
    ORV_CHECK(change(list));
    sortByID(list);
    return base::kOk;
  });
}

base::Result<std::vector<Dashboard>> Store::List() {
  std::vector<Dashboard> list;
  {
    std::lock_guard lock(mu_);
    list = ORV_TRY(load());
  }
  for (auto& b : Builtins()) list.push_back(std::move(b));
  // Equal titles fall back to the id, which gives a fixed order. Titles compare by byte, so "Zeta"
  // comes before "alpha".
  std::stable_sort(list.begin(), list.end(), [](const Dashboard& a, const Dashboard& b) {
    if (a.Title != b.Title) return a.Title < b.Title;
    return a.ID < b.ID;
  });
  return list;
}

// Built-in dashboards are looked up first and without the lock, so a stored record with the same
// id would not be returned.
base::Result<Dashboard> Store::Get(std::string_view id) {
  for (auto& b : Builtins()) {
    if (b.ID == id) {
      b.Builtin = true;
      return std::move(b);
    }
  }
  std::lock_guard lock(mu_);
  auto list = ORV_TRY(load());
  for (auto& d : list) {
    if (d.ID == id) return std::move(d);
  }
  return base::Fail(kErrNoSuchDashboard);
}

base::Result<Dashboard> Store::Create(Dashboard draft) {
  // Builtin and Reads are not the caller's to set, so whatever the draft holds there is dropped.
  draft.Builtin = false;
  draft.Reads.clear();
  if (!draft.ID.empty() && Reserved(draft.ID)) return base::Fail(reservedID(draft.ID));
  std::lock_guard lock(mu_);
  Dashboard stored;
  ORV_CHECK(save([&](std::vector<Dashboard>& list) -> base::Status {
    std::set<std::string> ids;
    for (const auto& d : list) ids.insert(d.ID);
    Dashboard d = draft;
    // An id the caller chose must be free, or the call fails; only an empty one is derived from
    // the title and numbered until it is free.
    if (!d.ID.empty()) {
      if (ids.contains(d.ID)) return base::Fail(kErrDashboardExists);
    } else {
      d.ID = freeID(Slug(d.Title, d.Owner), ids);
    }
    // Validation comes after the id is filled in, so it sees the record as it will be stored,
    // apart from the stamps.
    ORV_CHECK(d.Validate());
    d.CreatedAt = d.UpdatedAt = nowMillis();
    if (d.UpdatedBy.empty()) d.UpdatedBy = d.Owner;
    stored = d;
    list.push_back(std::move(d));
    return base::kOk;
  }));
  return stored;
}

base::Result<Dashboard> Store::Update(Dashboard draft, absl::Time since) {
  for (const auto& b : Builtins()) {
    // Checked before Reserved, so an existing built-in gives kErrBuiltinDashboard and other
    // reserved ids give the reserved-id error.
    if (b.ID == draft.ID) return base::Fail(kErrBuiltinDashboard);
  }
  if (Reserved(draft.ID)) return base::Fail(reservedID(draft.ID));
  draft.Builtin = false;
  draft.Reads.clear();
  std::lock_guard lock(mu_);
  Dashboard stored;
  ORV_CHECK(save([&](std::vector<Dashboard>& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const Dashboard& d) { return d.ID == draft.ID; });
    if (it == list.end()) return base::Fail(kErrNoSuchDashboard);
    // The caller passes the UpdatedAt it last read; a different stored stamp means someone saved
    // in between. A zero since skips the check.
    if (!base::IsZeroTime(since) && it->UpdatedAt != since) return base::Fail(kErrDashboardChanged);
    Dashboard d = draft;
    // Owner and creation time come from the stored record, so an update cannot change them.
    d.Owner = it->Owner;
    d.CreatedAt = it->CreatedAt;
    ORV_CHECK(d.Validate());
    d.UpdatedAt = nowMillis();
    // Two saves in one millisecond would share a stamp, and the check on since would miss the
    // second. If both fall on .005, the second is stored as .006.
    if (d.UpdatedAt == it->UpdatedAt) d.UpdatedAt += absl::Milliseconds(1);
    stored = d;
    *it = std::move(d);
    return base::kOk;
  }));
  return stored;
}

base::Status Store::Delete(std::string_view id) {
  for (const auto& b : Builtins()) {
    if (b.ID == id) return base::Fail(kErrBuiltinDashboard);
  }
  std::lock_guard lock(mu_);
  auto list = ORV_TRY(load());
  if (std::none_of(list.begin(), list.end(), [&](const Dashboard& d) { return d.ID == id; })) {
    return base::Fail(kErrNoSuchDashboard);
  }
  // References go first: if a step fails, the dashboard is still there and Delete can be repeated.
  // In the other order a repeat would stop at the check above and leave the references behind.
  ORV_CHECK(forgetFavorite(id));
  ORV_CHECK(forgetHome(id));
  ORV_CHECK(forgetEmbeds(id));
  return save([&](std::vector<Dashboard>& fresh) -> base::Status {
    auto n = std::erase_if(fresh, [&](const Dashboard& d) { return d.ID == id; });
    // The list is read anew for this update, so the dashboard may have gone since the check above.
    if (n == 0) return base::Fail(kErrNoSuchDashboard);
    return base::kOk;
  });
}

base::Result<std::optional<std::vector<std::string>>> Store::Favorites(std::string_view account) {
  std::lock_guard lock(mu_);
  Favs favs;
  ORV_CHECK(state::Get(*st_, kFavoritesDocument, &favs));
  auto it = favs.find(std::string(account));
  // No entry gives nullopt, not an empty list. SetFavorite and forgetFavorite keep to this by
  // erasing an account whose list runs empty.
  if (it == favs.end()) return std::optional<std::vector<std::string>>();
  return std::optional(std::move(it->second));
}

base::Status Store::SetFavorite(std::string_view account, std::string_view id, bool on) {
  // The id must exist, built-in or stored, even when the favourite is being switched off.
  ORV_CHECK(Get(id));
  std::lock_guard lock(mu_);
  return state::UpdateJSON<Favs>(*st_, kFavoritesDocument, [&](Favs& favs) -> base::Status {
    std::vector<std::string> list;
    if (auto it = favs.find(std::string(account)); it != favs.end()) list = it->second;
    // Erasing before adding keeps the id from appearing twice when it is already a favourite.
    std::erase(list, id);
    if (on) {
      list.emplace_back(id);
      std::sort(list.begin(), list.end());
    }
    if (list.empty()) {
      favs.erase(std::string(account));
    } else {
      favs[std::string(account)] = std::move(list);
    }
    return base::kOk;
  });
}

base::Status Store::forgetFavorite(std::string_view id) {
  return state::UpdateJSON<Favs>(*st_, kFavoritesDocument, [&](Favs& favs) -> base::Status {
    bool changed = false;
    for (auto it = favs.begin(); it != favs.end();) {
      changed |= std::erase(it->second, id) > 0;
      // Erasing from a map returns the next iterator, so the loop steps forward in exactly one of
      // the two ways.
      it = it->second.empty() ? favs.erase(it) : std::next(it);
    }
    return changed ? base::kOk : unchanged();
  });
}

base::Status Store::forgetHome(std::string_view id) {
  return state::UpdateJSON<Homes>(*st_, kHomesDocument, [&](Homes& homes) -> base::Status {
    auto n = std::erase_if(homes, [&](const auto& kv) { return kv.second == id; });
    return n > 0 ? base::kOk : unchanged();
  });
}

// Drops the account's home as well as its favourites. These are two updates: if the first fails,
// the home is left as it was.
base::Status Store::ClearFavorites(std::string_view account) {
  std::lock_guard lock(mu_);
  const std::string key(account);
  ORV_CHECK(state::UpdateJSON<Favs>(*st_, kFavoritesDocument, [&](Favs& favs) -> base::Status {
    return favs.erase(key) > 0 ? base::kOk : unchanged();
  }));
  return state::UpdateJSON<Homes>(*st_, kHomesDocument, [&](Homes& homes) -> base::Status {
    return homes.erase(key) > 0 ? base::kOk : unchanged();
  });
}

base::Result<std::string> Store::Home(std::string_view account) {
  std::lock_guard lock(mu_);
  Homes homes;
  ORV_CHECK(state::Get(*st_, kHomesDocument, &homes));
  auto it = homes.find(std::string(account));
  return it == homes.end() ? std::string() : it->second;
}

// An empty id clears the home and skips the existence check; Home then returns an empty string for
// the account.
base::Status Store::SetHome(std::string_view account, std::string_view id) {
  if (!id.empty()) ORV_CHECK(Get(id));
  std::lock_guard lock(mu_);
  const std::string key(account);
  return state::UpdateJSON<Homes>(*st_, kHomesDocument, [&](Homes& homes) -> base::Status {
    if (!id.empty()) {
      homes[key] = std::string(id);
      return base::kOk;
    }
    return homes.erase(key) > 0 ? base::kOk : unchanged();
  });
}

base::Status Store::Replace(std::vector<Dashboard> list, std::string_view by) {
  std::set<std::string> builtin;
  for (const auto& b : Builtins()) builtin.insert(b.ID);
  std::set<std::string> seen;
  // The whole list is checked before the lock and the first write, so one bad entry leaves every
  // document as it was.
  for (auto& d : list) {
    if (builtin.contains(d.ID)) return base::Wrap(base::Error(kErrBuiltinDashboard), d.ID);
    if (Reserved(d.ID)) return base::Fail(reservedID(d.ID));
    if (!seen.insert(d.ID).second) return base::Failf("dashboard {} twice", base::Quote(d.ID));
    d.Builtin = false;
    d.Reads.clear();
    if (auto st = d.Validate(); !st) return base::Wrap(std::move(st).error(), d.ID);
  }
  std::lock_guard lock(mu_);
  const absl::Time now = nowMillis();
  auto stored = ORV_TRY(load());
  // Dashboards missing from the new list are about to vanish, so their favourites, homes and links
  // go first, as in Delete.
  for (const auto& d : stored) {
    if (seen.contains(d.ID)) continue;
    ORV_CHECK(forgetFavorite(d.ID));
    ORV_CHECK(forgetHome(d.ID));
    ORV_CHECK(forgetEmbeds(d.ID));
  }
  return save([&](std::vector<Dashboard>& fresh) -> base::Status {
    std::map<std::string, const Dashboard*> byID;
    // These pointers lead into fresh, which must stay untouched until the loop below has read the
    // old owners and creation times.
    for (const auto& d : fresh) byID.emplace(d.ID, &d);
    std::vector<Dashboard> next = list;
    for (auto& d : next) {
      // A known id keeps its stored owner and creation time, whatever the list says. A new one
      // keeps its own CreatedAt if set, otherwise it gets now.
      if (auto it = byID.find(d.ID); it != byID.end()) {
        d.Owner = it->second->Owner;
        d.CreatedAt = it->second->CreatedAt;
      } else if (base::IsZeroTime(d.CreatedAt)) {
        d.CreatedAt = now;
      }
      if (d.Owner.empty()) d.Owner = by;
      d.UpdatedAt = now;
      d.UpdatedBy = by;
    }
    fresh = std::move(next);
    return base::kOk;
  });
}

}  // namespace orvanel::dashboard
