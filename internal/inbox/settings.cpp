/*
 * Reads, checks and writes the inbox settings document, and deletes closed items and cases whose
 * retention has run out. The read path replaces numbers below 1 with defaults, while the write
 * path refuses them. A sweep works through cases before items, because open cases protect the
 * items they list. Each removal passes the version just read, so a change made in between wins
 * over the deletion.
 */
#include "internal/inbox/settings.h"

#include <algorithm>
#include <set>

#include "internal/inbox/case.h"
#include "internal/inbox/change.h"
#include "internal/inbox/store.h"
#include "internal/state/json_helpers.h"

namespace orvanel::inbox {

// On a read error the first half is plain defaults, so callers must look at the status before
// relying on it.
std::pair<inbox::Settings, base::Status> Store::Settings() {
  inbox::Settings s;
  auto version = state::ReadJSON(st_, kSettingsDoc, &s);
  if (!version) return {inbox::Settings{}, base::Fail(std::move(version).error())};
  inbox::Settings defaults;
  // A stored 0 would otherwise make every closed item expire at once; it reads as 90 days instead.
  if (s.RetentionDays < 1) s.RetentionDays = defaults.RetentionDays;
  if (s.CaseRetentionDays < 1) s.CaseRetentionDays = defaults.CaseRetentionDays;
  if (s.MaxOpen < 1) s.MaxOpen = defaults.MaxOpen;
  return {std::move(s), base::kOk};
}

// Every check comes before the write, so a refused call leaves the stored document as it was. The
// result is the cleaned-up settings, which can differ from the argument.
base::Result<inbox::Settings> Store::SetSettings(std::string_view by, inbox::Settings s) {
  if (s.RetentionDays < 1 || s.RetentionDays > 3650) {
    return base::Fail(Invalid("closed items are kept 1 to 3650 days"));
  }
  if (s.CaseRetentionDays < 1 || s.CaseRetentionDays > 3650) {
    return base::Fail(Invalid("closed cases are kept 1 to 3650 days"));
  }
  if (s.MaxOpen < 100 || s.MaxOpen > 100000) {
    return base::Fail(Invalid("the ceiling on open items is 100 to 100,000"));
  }
  s.Destination = std::string(base::TrimSpace(s.Destination));
  std::vector<std::string> kinds;
  for (const std::string& raw : s.DestinationKinds) {
    std::string k(base::TrimSpace(raw));
    // Blanks and repeats are dropped before the kind is checked: " mention ", "mention", ""
    // becomes one "mention".
    if (k.empty() || std::find(kinds.begin(), kinds.end(), k) != kinds.end()) continue;
    if (std::find(NoticeKinds.begin(), NoticeKinds.end(), k) == NoticeKinds.end()) {
      return base::Fail(Invalidf("notice kind {}: one of {}", base::Quote(k), joinedList(NoticeKinds)));
    }
    kinds.push_back(std::move(k));
  }
  // Kinds are kept only alongside a destination, and a destination always has at least one.
  // Unknown kinds were already refused above, even with no destination.
  if (s.Destination.empty()) {
    kinds.clear();
  } else if (kinds.empty()) {
    kinds = {"assigned"};
  }
  s.DestinationKinds = std::move(kinds);
  s.UpdatedAt = now();
  s.UpdatedBy = std::string(by);
  // Written whole: administrators edit the settings as one document.
  auto w = state::WriteJSON(st_, kSettingsDoc, s, "*");
  if (!w) return base::Fail(std::move(w).error());
  return s;
}

base::Status Store::ClearDestination(std::string_view by) {
  return state::UpdateJSON<inbox::Settings>(st_, kSettingsDoc, [&](inbox::Settings& s) {
    // Leaves before the stamps below, so clearing nothing doesn't count as an edit.
    if (s.Destination.empty() && s.DestinationKinds.empty()) return base::Status(base::Fail(state::kErrUnchanged));
    s.Destination.clear();
    s.DestinationKinds.clear();
    s.UpdatedAt = now();
    s.UpdatedBy = std::string(by);
    return base::kOk;
  });
}

// Appends to out without emptying it. After an error, removals already made stand and are listed
// there.
base::Status Store::Sweep(base::Time now, Swept* out) {
  auto [s, err] = Settings();
  if (!err) return err;
  absl::Duration itemsKept = absl::Hours(24 * s.RetentionDays);
  absl::Duration casesKept = absl::Hours(24 * s.CaseRetentionDays);
  auto cases = Cases();
  if (!cases) return base::Fail(std::move(cases).error());
  std::set<int64_t> held;
  for (const inbox::Case& c : *cases) {
    if (!c.Closed()) {
      held.insert(c.Items.begin(), c.Items.end());
      continue;
    }
    // Strictly more than the retention: a case closed exactly that long ago stays.
    if (!c.ClosedAt || now - *c.ClosedAt <= casesKept) continue;
    // Judged again on the version removed: a case reopened since the listing
    // stays for the next hour.
    auto r = readCase(c.ID);
    if (!r) {
      if (r.error().Is(kErrNoSuchCase)) continue;
      return base::Fail(std::move(r).error());
    }
    const auto& [now_c, version] = *r;
    if (!now_c.Closed() || !now_c.ClosedAt || now - *now_c.ClosedAt <= casesKept) continue;
    auto st = st_.Remove(caseDoc(c.ID), version);
    // A version conflict only skips this case; other errors end the sweep.
    if (!st) {
      if (st.error().Is(state::kErrDocumentChanged)) continue;
      return st;
    }
    out->Cases.push_back(c.ID);
  }
  auto items = SharedItems();
  if (!items) return base::Fail(std::move(items).error());
  if (afterSweepListing) afterSweepListing();
  auto expired = [&](const inbox::Item& it) {
    return Closed(it.Status) && !held.contains(it.ID) && it.ResolvedAt &&
           now - *it.ResolvedAt > itemsKept;
  };
  for (const auto& p : *items) {
    if (!expired(*p)) continue;
    auto r = readItem(p->ID);
    if (!r) {
      if (r.error().Is(kErrNoSuchItem)) continue;
      return base::Fail(std::move(r).error());
    }
    // Judged on the fresh copy, whose version guards the removal.
    if (!expired(r->first)) continue;
    std::string name = itemDoc(p->ID);
    auto st = st_.Remove(name, r->second);
    if (!st) {
      if (st.error().Is(state::kErrDocumentChanged)) continue;
      return st;
    }
    {
      // The cached entry goes only once the document is removed; the lock covers just the map.
      std::lock_guard lock(mu_);
      items_.erase(name);
    }
    out->Items.push_back(p->ID);
  }
  return base::kOk;
}

}  // namespace orvanel::inbox
