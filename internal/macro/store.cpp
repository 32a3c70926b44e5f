/*
 * Keeps all macros as one JSON list in the state store. Reads load the whole list; Put and Delete
 * edit it inside an UpdateJSON callback, and Replace writes it outright. List, Put, Delete and
 * Replace take mu_, which must not be locked twice by one thread, so Get and Expand go through
 * List and hold no lock themselves. Expansion runs on the copy that List returned, after the lock
 * is released.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/macro/macro.h"
#include "internal/spl/parse.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::macro {

using Macros = std::vector<Macro>;

// Cut to whole milliseconds, 1.2345 s to 1.234 s, since Put compares UpdatedAt for equality and
// the field is kept to milliseconds.
absl::Time Store::Stamp() {
  absl::Duration since = Now() - absl::UnixEpoch();
  return absl::UnixEpoch() + absl::Floor(since, absl::Milliseconds(1));
}

base::Result<Macros> Store::load() {
  Macros list;
  auto version = state::ReadJSON(st_, kDocument, &list);
  if (!version) return std::unexpected(std::move(version).error());
  return list;
}

base::Result<Macros> Store::List() {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return list;
  // Identities sort as text, so a(10) comes before a(2).
  std::stable_sort(list->begin(), list->end(),
                   [](const Macro& a, const Macro& b) { return a.ID() < b.ID(); });
  return list;
}

base::Result<Macro> Store::Get(std::string_view id) {
  auto list = List();
  if (!list) return std::unexpected(std::move(list).error());
  for (Macro& m : *list) {
    if (m.ID() == id) return std::move(m);
  }
  return base::Fail(kErrNoSuchMacro);
}

base::Status Store::Put(std::string_view actor, absl::Time expected, const Macro& in,
                        PutResult* out) {
  *out = PutResult{};
  Macro m = in;
  ORV_CHECK(m.Validate());
  std::lock_guard lock(mu_);
  absl::Time now = Stamp();
  m.UpdatedAt = now;
  m.UpdatedBy = std::string(actor);
  const std::string id = m.ID();
  // Written against the version that was read: a change made meanwhile by
  // another process makes the update read again rather than lose it.
  return state::UpdateJSON<Macros>(st_, kDocument, [&](Macros& list) -> base::Status {
    *out = PutResult{};
    // The callback may run again on a newer list, so it starts each time from an unchanged m and a
    // cleared *out.
    Macro rec = m;
    auto it = std::find_if(list.begin(), list.end(), [&](const Macro& s) { return s.ID() == id; });
    if (it != list.end()) {
      // A zero time skips the check and overwrites whatever is stored.
      if (!base::IsZeroTime(expected) && expected != it->UpdatedAt) {
        return base::Fail(kErrMacroChanged);
      }
      rec.CreatedAt = it->CreatedAt;
      *it = rec;
      *out = PutResult{rec, false};
    } else {
      // Tested only when adding, so a full list can still have its macros replaced.
      if (list.size() >= static_cast<size_t>(kMaxMacros)) {
        return std::unexpected(ValidationError(fmt::format("at most {} macros", kMaxMacros)));
      }
      rec.CreatedAt = now;
      list.push_back(rec);
      *out = PutResult{rec, true};
    }
    return base::kOk;
  });
}

base::Status Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  return state::UpdateJSON<Macros>(st_, kDocument, [&](Macros& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const Macro& m) { return m.ID() == id; });
    if (it == list.end()) return base::Fail(kErrNoSuchMacro);
    list.erase(it);
    return base::kOk;
  });
}

base::Status Store::Replace(std::vector<Macro> macros, std::string_view actor) {
  absl::Time now = Stamp();
  std::unordered_set<std::string> seen;
  for (Macro& m : macros) {
    if (auto st = m.Validate(); !st) return base::Wrap(std::move(st).error(), m.Name);
    if (!seen.insert(m.ID()).second) {
      return std::unexpected(ValidationError(fmt::format("macro {} twice", m.ID())));
    }
    // A restored macro keeps its creation time if it has one, but every one gets a new UpdatedAt.
    if (base::IsZeroTime(m.CreatedAt)) m.CreatedAt = now;
    m.UpdatedAt = now;
    m.UpdatedBy = std::string(actor);
  }
  std::lock_guard lock(mu_);
  // A restore sets the whole list, whatever is stored.
  return state::Put(st_, kDocument, macros);
}

base::Result<std::string> Store::Expand(std::string_view text) {
  if (text.find('`') == std::string_view::npos) return std::string(text);
  auto list = List();
  if (!list) return std::unexpected(std::move(list).error());
  // Qualified because the member Expand hides the free function of that name.
  return macro::Expand(text, *list);
}

void Store::InstallExpander() {
  // Each text with a backtick reads the stored macros again, so later changes apply without a new
  // installation.
  spl::SetMacroExpander([this](std::string_view text) { return Expand(text); });
}

}  // namespace orvanel::macro
