/*
 * Reads, edits and writes the document of saved searches. In memory a webhook URL is readable:
 * decode opens sealed ones and encode seals them again when there is a key. The public edits hand
 * a callback to modify, which runs it on the freshly decoded list, writes the result and starts
 * over when another writer came first. So a callback can run several times and must set its
 * captured results anew on each run. mu_ orders the threads on one Store; the version check of the
 * state layer orders different stores and processes.
 */
#include "internal/saved/store.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/saved/builtins.h"
#include "internal/state/json_helpers.h"

namespace orvanel::saved {
namespace {

struct Seeded {
  int64_t version = 0;
};
ORV_JSON(Seeded, F("version", &Seeded::version))

constexpr size_t kMaxID = 63;

// Ignores case and outer blanks, because it also runs on lists that have not been through
// Validate.
bool isWebhook(const Action& a) { return lower(trim(a.Type)) == "webhook"; }

base::Time toMillis(base::Time t) {
  // Floor goes down for times before 1970 too: 1.9 ms becomes 1 ms and -0.5 ms becomes -1 ms.
  // Whole milliseconds fit the one-millisecond step that Update adds.
  return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Milliseconds(1));
}

// The result points into list and is valid only until the vector is changed.
const Search* findID(const std::vector<Search>& list, std::string_view id) {
  for (const auto& s : list) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// The first free id for a title: the slug, then slug-2, slug-3, ... with the
// slug cut so that every id stays within 63 characters.
std::string freeID(const std::vector<Search>& list, std::string_view title) {
  std::string base = Slug(title);
  if (!findID(list, base)) return base;
  for (int n = 2;; ++n) {
    std::string suffix = fmt::format("-{}", n);
    // The suffix keeps its full length and the slug gives way: a slug of 62 letters is cut to 61
    // for "-2" and to 60 for "-11". Dashes left at the cut are dropped next, so that no id holds
    // "--".
    std::string cut = base.substr(0, std::min(base.size(), kMaxID - suffix.size()));
    while (!cut.empty() && cut.back() == '-') cut.pop_back();
    std::string id = cut + suffix;
    if (!findID(list, id)) return id;
  }
}

// A short random pause between rounds of retried writes.
void pause(int round) {
  unsigned int r = 0;
  // Without random bytes the pause follows from the round alone: round 1 gives 7919 % 40 = 39 ms.
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned>(round) * 7919u;
  // The range grows with the round, from 0-39 ms in round 1 to 0-199 ms in round 9, so that
  // competing writers drift apart.
  int ms = static_cast<int>(r % static_cast<unsigned>(std::min((round + 1) * 20, 200)));
  ::usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

// Touches no document. The state pointer is not owned and must outlive the store.
Store::Store(state::Store* st, secrets::Key key) : Now([] { return absl::Now(); }), st_(st), key_(std::move(key)) {}

base::Time Store::stamp() const { return toMillis(Now()); }

base::Result<Store::Loaded> Store::decode(const std::optional<std::string>& data) const {
  Loaded out;
  // A missing or empty document is an empty list, not a JSON error.
  if (data && !data->empty()) {
    if (auto st = json::Unmarshal(*data, &out.searches); !st) {
      return base::Wrapf(std::move(st).error(), "{}: {} is not valid JSON", kSearchesDoc, kSearchesDoc);
    }
  }
  for (auto& s : out.searches) {
    if (!s.Alert) continue;
    for (auto& a : s.Alert->Actions) {
      if (!isWebhook(a) || a.URL.empty()) continue;
      if (!secrets::IsSealed(a.URL)) {
        // A URL in the clear is usable as it stands; the flag tells OpenStore that a rewrite is
        // due.
        out.clear = true;
        continue;
      }
      auto plain = key_.Open(kWebhookLabel, a.URL);
      // One URL that cannot be opened fails the whole document. Since modify decodes first, a
      // store with the wrong key cannot overwrite what it cannot read.
      if (!plain) return base::Wrapf(std::move(plain).error(), "{}: {}: the webhook url", kSearchesDoc, s.ID);
      a.URL = std::move(*plain);
    }
  }
  return out;
}

base::Result<Store::Loaded> Store::read() {
  auto doc = st_->Read(kSearchesDoc);
  if (!doc) {
    // No document yet means nothing has been saved, which is not an error.
    if (Is(doc.error(), state::kErrNoSuchDocument)) return decode(std::nullopt);
    return base::Wrap(std::move(doc).error(), kSearchesDoc);
  }
  return decode(doc->data);
}

base::Result<std::string> Store::encode(const std::vector<Search>& searches) const {
  // Sealing works on a copy, so the caller's list keeps its readable URLs.
  std::vector<Search> copies = searches;
  if (key_.present()) {
    for (auto& s : copies) {
      if (!s.Alert) continue;
      for (auto& a : s.Alert->Actions) {
        if (!isWebhook(a) || a.URL.empty()) continue;
        a.URL = ORV_TRY(key_.Seal(kWebhookLabel, a.URL));
      }
    }
  }
  // The order in the document depends on the ids, not on the order in which searches were added.
  std::stable_sort(copies.begin(), copies.end(), [](const Search& a, const Search& b) { return a.ID < b.ID; });
  return state::Marshal(copies);
}

base::Status Store::modify(const Change& change) {
  base::Status last = base::kOk;
  // Each round is up to 5 tries against the version read; under a crowd of
  // writers (engines on one ClickHouse take tens of milliseconds a write)
  // further rounds after a random pause let every change land.
  for (int round = 0; round < 10; ++round) {
    if (round) pause(round);
    bool ours = false;  // the failure came from the change, not the backend
    last = state::Update(*st_, kSearchesDoc,
                         [&](const std::optional<std::string>& cur) -> base::Result<std::optional<std::string>> {
                           // Set again on each try: a failure from here to the end of encode
                           // belongs to the change, a later one to the backend.
                           ours = true;
                           Loaded l = ORV_TRY(decode(cur));
                           if (auto st = change(l.searches); !st) {
                             // The callback found nothing to do, so the content that was read is
                             // handed back as it is.
                             if (Is(st.error(), state::kErrUnchanged)) return cur;
                             return base::Fail(std::move(st).error());
                           }
                           auto bytes = ORV_TRY(encode(l.searches));
                           ours = false;
                           return std::optional<std::string>(std::move(bytes));
                         });
    if (last) return last;
    // Only a lost race starts another round. After the tenth the conflict itself is returned.
    if (Is(last.error(), state::kErrDocumentChanged)) continue;
    // Errors of the change keep their own text, such as "a title is required". Backend errors get
    // the document name in front, unless they already begin with it.
    if (!ours && !last.error().message().starts_with(kSearchesDoc)) {
      return base::Wrap(std::move(last).error(), kSearchesDoc);
    }
    return last;
  }
  return last;
}

base::Status Store::noNewClearURL(const Search& s, const Search* stored) const {
  if (key_.present() || !s.Alert) return base::kOk;
  for (const auto& a : s.Alert->Actions) {
    if (!isWebhook(a) || trim(a.URL).empty()) continue;
    bool known = false;
    if (stored && stored->Alert) {
      // The position does not matter: a stored URL may move to another webhook action. The text
      // must match exactly.
      for (const auto& o : stored->Alert->Actions) known = known || (isWebhook(o) && o.URL == a.URL);
    }
    if (!known) return base::Fail(secrets::kErrNoMasterKey);
  }
  return base::kOk;
}

base::Result<std::unique_ptr<Store>> OpenStore(state::Store* st, secrets::Key key) {
  auto s = std::make_unique<Store>(st, std::move(key));
  auto loaded = ORV_TRY(s->read());
  if (loaded.clear && s->key_.present()) {
    // The change does nothing, but modify still encodes and writes the list, and that seals the
    // URLs. mu_ is not needed here, as nobody else has the store yet.
    auto sealed = s->modify([](std::vector<Search>&) { return base::kOk; });
    if (!sealed) return base::Wrapf(std::move(sealed).error(), "{}: encrypting the webhook urls", kSearchesDoc);
  }
  s->seeded_at_open_ = ORV_TRY(s->Seed(false));
  return s;
}

// Does not go through decode, so it needs no key and works on a document whose URLs cannot be
// opened.
base::Result<std::vector<Search>> ReadSearches(state::Store& st) {
  std::vector<Search> out;
  auto v = state::ReadJSON(st, kSearchesDoc, &out);
  if (!v) return base::Wrap(std::move(v).error(), kSearchesDoc);
  return out;
}

base::Result<std::vector<Search>> Store::List() {
  std::lock_guard lock(mu_);
  auto l = ORV_TRY(read());
  std::stable_sort(l.searches.begin(), l.searches.end(), [](const Search& a, const Search& b) {
    if (a.Title != b.Title) return a.Title < b.Title;
    return a.ID < b.ID;
  });
  // The list is a member of a local, which a plain return would copy.
  return std::move(l.searches);
}

base::Result<Search> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto l = ORV_TRY(read());
  const Search* s = findID(l.searches, id);
  if (!s) return base::Fail(ErrNoSuchSearch);
  return *s;
}

base::Result<Search> Store::Create(Search given) {
  std::lock_guard lock(mu_);
  Search out;
  ORV_CHECK(modify([&](std::vector<Search>& list) -> base::Status {
    // Each try starts from the given search, so a retry chooses its id against the newest list: if
    // another writer has just taken "disk-full", this one becomes "disk-full-2".
    Search s = given;
    s.Builtin = false;
    ORV_CHECK(s.Validate());
    if (s.ID.empty()) {
      s.ID = freeID(list, s.Title);
    } else if (findID(list, s.ID)) {
      // An id the caller chose is refused when taken, never altered.
      return base::Fail(ErrSearchExists);
    }
    ORV_CHECK(noNewClearURL(s, nullptr));
    s.CreatedAt = s.UpdatedAt = stamp();
    if (s.UpdatedBy.empty()) s.UpdatedBy = s.Owner;
    list.push_back(s);
    out = std::move(s);
    return base::kOk;
  }));
  return out;
}

base::Result<Search> Store::Update(Search given, base::Time loaded) {
  std::lock_guard lock(mu_);
  Search out;
  ORV_CHECK(modify([&](std::vector<Search>& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const Search& s) { return s.ID == given.ID; });
    if (it == list.end()) return base::Fail(ErrNoSuchSearch);
    // A reference into the list, so it must be read before the element is overwritten below.
    const Search& stored = *it;
    if (loaded != base::kZeroTime && loaded != stored.UpdatedAt) return base::Fail(ErrSearchChanged);
    Search s = given;
    s.Owner = stored.Owner;
    s.CreatedAt = stored.CreatedAt;
    s.Builtin = stored.Builtin;
    // Comes before both checks: Validate sees the URL filled in, and noNewClearURL finds it among
    // the stored ones.
    keepURLs(s, stored);
    ORV_CHECK(s.Validate());
    ORV_CHECK(noNewClearURL(s, &stored));
    // Every update moves updated_at on, so an editor's version never comes
    // back, whatever the clocks of the nodes say.
    s.UpdatedAt = std::max(stamp(), stored.UpdatedAt + absl::Milliseconds(1));
    *it = s;
    out = std::move(s);
    return base::kOk;
  }));
  return out;
}

base::Status Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  // No loaded time is asked for, so a delete goes through even if the search was edited meanwhile.
  return modify([&](std::vector<Search>& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const Search& s) { return s.ID == id; });
    if (it == list.end()) return base::Fail(ErrNoSuchSearch);
    list.erase(it);
    return base::kOk;
  });
}

base::Result<std::vector<std::string>> Store::Replace(std::vector<Search> given, std::string_view by) {
  std::lock_guard lock(mu_);
  std::vector<std::string> lost;
  ORV_CHECK(modify([&](std::vector<Search>& list) -> base::Status {
    lost.clear();
    std::map<std::string, const Search*> stored;
    // The pointers lead into list, which therefore stays untouched until the new set replaces it
    // at the end.
    for (const auto& s : list) stored.emplace(s.ID, &s);
    base::Time now = stamp();
    std::vector<Search> next = given;
    std::set<std::string> seen;
    for (auto& s : next) {
      if (!seen.insert(s.ID).second) return base::Failf("saved search {} twice", base::Quote(s.ID));
      auto it = stored.find(s.ID);
      const Search* old = it == stored.end() ? nullptr : it->second;
      if (old) {
        s.Owner = old->Owner;
        s.CreatedAt = old->CreatedAt;
        s.Builtin = old->Builtin;
        keepURLs(s, *old);
      } else {
        // A new search keeps the built-in mark only if its owner and its id fit too; otherwise it
        // becomes an ordinary one.
        s.Builtin = s.Builtin && s.Owner == "orvanel" && IsBuiltinID(s.ID);
        if (s.CreatedAt == base::kZeroTime) s.CreatedAt = now;
      }
      if (trim(s.Owner).empty()) s.Owner = std::string(by);
      if (s.Alert) {
        auto& acts = s.Alert->Actions;
        size_t before = acts.size();
        // Runs after keepURLs, so only webhooks that found no stored URL are dropped. The id is
        // reported once, however many actions went.
        std::erase_if(acts, [](const Action& a) { return isWebhook(a) && trim(a.URL).empty(); });
        if (acts.size() != before) lost.push_back(s.ID);
      }
      if (auto st = s.Validate(); !st) return base::Wrap(std::move(st).error(), s.ID);
      ORV_CHECK(noNewClearURL(s, old));
      s.UpdatedAt = now;
      s.UpdatedBy = std::string(by);
    }
    list = std::move(next);
    return base::kOk;
  }));
  return lost;
}

base::Result<std::vector<std::string>> Store::Seed(bool force) {
  Seeded seeded;
  ORV_CHECK(state::ReadJSON(*st_, kSeededDoc, &seeded));
  if (!force && seeded.version >= kSeedVersion) return std::vector<std::string>{};
  std::vector<std::string> added;
  {
    std::lock_guard lock(mu_);
    ORV_CHECK(modify([&](std::vector<Search>& list) -> base::Status {
      added.clear();
      base::Time now = stamp();
      for (auto& b : Builtins()) {
        if (findID(list, b.ID)) continue;
        // With a record, only built-ins newer than it are added, so one that a user deleted stays
        // deleted. With no record (version 0) or with force, every missing one is added.
        if (!force && seeded.version >= 1 && seeded.version >= SeedVersion(b.ID)) continue;
        b.CreatedAt = b.UpdatedAt = now;
        b.UpdatedBy = "orvanel";
        if (auto st = b.Validate(); !st) return base::Wrapf(std::move(st).error(), "built-in {}", b.ID);
        added.push_back(b.ID);
        list.push_back(std::move(b));
      }
      if (added.empty()) return base::Fail(state::kErrUnchanged);
      return base::kOk;
    }));
  }
  // Written after the searches: if the process stops in between, the next Seed runs again and
  // skips the ids already there.
  ORV_CHECK(state::WriteJSON(*st_, kSeededDoc, Seeded{kSeedVersion}, state::kAnyVersion));
  return added;
}

void keepURLs(Search& edited, const Search& stored) {
  if (!edited.Alert || !stored.Alert) return;
  auto& acts = edited.Alert->Actions;
  const auto& old = stored.Alert->Actions;
  for (size_t i = 0; i < acts.size(); ++i) {
    if (!isWebhook(acts[i]) || !trim(acts[i].URL).empty()) continue;
    // Matching is by index alone. With one stored action, a blank webhook at index 1 stays blank.
    if (i < old.size() && isWebhook(old[i])) acts[i].URL = old[i].URL;
  }
}

std::string Slug(std::string_view text) {
  std::string t = lower(trim(text));
  std::string out;
  bool sep = false;
  for (char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash waits for the next letter or digit, so none stands at the start or the end. Bytes
      // outside ASCII count as separators.
      if (sep && !out.empty()) out.push_back('-');
      sep = false;
      out.push_back(c);
    } else {
      sep = true;
    }
  }
  // The cut can end on a dash: 62 letters, a dash and "yz" are cut to 63 characters, then trimmed
  // to 62.
  if (out.size() > kMaxID) {
    out.resize(kMaxID);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  if (out.empty()) return "search";
  return out;
}

}  // namespace orvanel::saved
