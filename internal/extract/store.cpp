/*
 * Keeps all field extractions as one JSON document and changes it by reading, editing and writing
 * the whole list. Create, Update, SetDisabled, Delete and Replace each hand mutate a function that
 * edits the list, and mutate runs it again when another writer changed the document in between.
 * Such a function can therefore run several times and must start from unchanged input each time.
 * Validation that does not depend on the stored list is done before mutate.
 */
#include "internal/extract/store.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/state/json_helpers.h"

namespace orvanel::extract {

namespace {

// By sourcetype, then by id, so the order does not depend on when an extraction was added.
void Sort(std::vector<Extraction>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Extraction& a, const Extraction& b) {
    if (a.Sourcetype != b.Sourcetype) return a.Sourcetype < b.Sourcetype;
    return a.ID < b.ID;
  });
}

std::vector<Extraction>::iterator Find(std::vector<Extraction>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const Extraction& x) { return x.ID == id; });
}

std::string TrimRight120(std::string s) {
  s = std::string(base::TrimSpace(s));
  // The cut can fall just after a space, so the shorter text is trimmed again.
  if (s.size() > 120) s = std::string(base::TrimSpace(std::string_view(s).substr(0, 120)));
  return s;
}

}  // namespace

Store::Store(state::Store* st) : Now([] { return absl::Now(); }), st_(st) {}

// Whole milliseconds, because Update compares times for equality and finer digits would be lost in
// any form that keeps only milliseconds.
base::Time Store::now() const { return absl::FromUnixMillis(absl::ToUnixMillis(Now())); }

base::Status Store::mutate(const std::function<base::Status(std::vector<Extraction>&)>& f) {
  // Each round is up to 5 tries against the version read; under a crowd of
  // writers further rounds after a random pause let every change land.
  base::Status last = base::kOk;
  for (int round = 0; round < 10; ++round) {
    if (round) {
      thread_local std::minstd_rand rnd{std::random_device{}()};
      // The upper limit grows with the round: 1 to 10 ms before the second one, 1 to 90 ms before
      // the tenth. The random part keeps writers from meeting again in step.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rnd() % (10 * round)));
    }
    last = state::UpdateJSON<std::vector<Extraction>>(*st_, kDocument, [&](std::vector<Extraction>& list) -> base::Status {
      ORV_CHECK(f(list));
      Sort(list);
      return base::kOk;
    });
    // Only a document changed by someone else is worth another round; success and all other errors
    // end here.
    if (last || !Is(last.error(), state::kErrDocumentChanged)) return last;
  }
  return last;
}

base::Result<std::vector<Extraction>> Store::List() {
  std::vector<Extraction> list;
  if (auto v = state::ReadJSON(*st_, kDocument, &list); !v) return base::Fail(std::move(v).error());
  // Sorted on reading too, so callers get the same order however the document was written.
  Sort(list);
  return list;
}

base::Result<Extraction> Store::Get(std::string_view id) {
  auto list = List();
  if (!list) return base::Fail(std::move(list).error());
  auto it = Find(*list, id);
  if (it == list->end()) return base::Fail(kErrNotFound);
  return std::move(*it);
}

base::Result<Extraction> Store::Create(std::string_view actor, Extraction x) {
  if (base::TrimSpace(x.Name).empty()) x.Name = DefaultName(x);
  ORV_CHECK(x.Validate());
  x.CreatedAt = x.UpdatedAt = now();
  x.CreatedBy = x.UpdatedBy = std::string(actor);
  Extraction stored;
  ORV_CHECK(mutate([&](std::vector<Extraction>& list) -> base::Status {
    if (list.size() >= kMaxExtractions) {
      return base::Fail(ValidationError(fmt::format("at most {} field extractions", kMaxExtractions)));
    }
    // A fresh copy for each try: the id chosen below depends on the list just read, and x must
    // stay as it came for the next try.
    Extraction y = x;
    if (!y.ID.empty()) {
      // An id given by the caller is never altered; if it is taken, the call fails.
      if (Find(list, y.ID) != list.end()) return base::Fail(kErrIDTaken);
    } else {
      const std::string stem = Slug(y.Name);
      y.ID = stem;
      // The first repeat gets 2: with "app-kv-user" taken, the next is "app-kv-user-2". The suffix
      // comes on top of the length limit in Slug.
      for (int n = 2; Find(list, y.ID) != list.end(); ++n) y.ID = stem + "-" + std::to_string(n);
    }
    stored = y;
    list.push_back(std::move(y));
    return base::kOk;
  }));
  return stored;
}

base::Result<Extraction> Store::Update(std::string_view actor, base::Time loaded, Extraction x) {
  if (x.ID.empty()) return base::Fail(ValidationError("which extraction: the id is empty"));
  if (base::TrimSpace(x.Name).empty()) x.Name = DefaultName(x);
  ORV_CHECK(x.Validate());
  Extraction stored;
  ORV_CHECK(mutate([&](std::vector<Extraction>& list) -> base::Status {
    auto it = Find(list, x.ID);
    if (it == list.end()) return base::Fail(kErrNotFound);
    // loaded is the UpdatedAt the caller last saw. If it differs, someone saved in between and
    // their change would be lost; a zero time skips this check.
    if (!base::IsZeroTime(loaded) && loaded != it->UpdatedAt) return base::Fail(kErrStale);
    Extraction y = x;
    // Who created the entry and when comes from the stored one, whatever the caller sent.
    y.CreatedAt = it->CreatedAt;
    y.CreatedBy = it->CreatedBy;
    y.UpdatedAt = now();
    y.UpdatedBy = std::string(actor);
    stored = y;
    *it = std::move(y);
    return base::kOk;
  }));
  return stored;
}

base::Result<Extraction> Store::SetDisabled(std::string_view id, bool disabled, std::string_view actor) {
  Extraction stored;
  ORV_CHECK(mutate([&](std::vector<Extraction>& list) -> base::Status {
    auto it = Find(list, id);
    if (it == list.end()) return base::Fail(kErrNotFound);
    // Nothing to change, so UpdatedAt and UpdatedBy stay as they are. stored is filled before the
    // function ends with kErrUnchanged.
    if (it->Disabled == disabled) {
      stored = *it;
      return base::Fail(state::kErrUnchanged);
    }
    it->Disabled = disabled;
    it->UpdatedAt = now();
    it->UpdatedBy = std::string(actor);
    stored = *it;
    return base::kOk;
  }));
  return stored;
}

base::Result<Extraction> Store::Delete(std::string_view id) {
  Extraction removed;
  ORV_CHECK(mutate([&](std::vector<Extraction>& list) -> base::Status {
    auto it = Find(list, id);
    if (it == list.end()) return base::Fail(kErrNotFound);
    // Copied before erase, which makes the iterator invalid.
    removed = *it;
    list.erase(it);
    return base::kOk;
  }));
  return removed;
}

// Checks and stamps the whole list before anything is written, so one bad entry leaves the stored
// document as it was. What was stored before is dropped, including entries missing from the new
// list.
base::Status Store::Replace(std::vector<Extraction> list, std::string_view actor) {
  const base::Time at = now();
  std::set<std::string> ids;
  for (auto& x : list) {
    if (auto st = x.Validate(); !st) return base::Wrapf(std::move(st).error(), "{}", x.ID);
    // insert reports false for an id already seen in this list.
    if (x.ID.empty() || !ids.insert(x.ID).second) {
      return base::Fail(ValidationError(fmt::format("extraction {}: an empty or repeated id", base::Quote(x.ID))));
    }
    // A creation time that came with the entry is kept; the update time is always set anew.
    if (base::IsZeroTime(x.CreatedAt)) x.CreatedAt = at;
    x.UpdatedAt = at;
    x.UpdatedBy = std::string(actor);
  }
  return mutate([&](std::vector<Extraction>& stored) -> base::Status {
    // Copied, not moved, since a second try needs the list again.
    stored = list;
    return base::kOk;
  });
}

// Joins the sourcetype and the field names, as in "app:kv: user". Without fields the names of the
// pattern's groups are used, and if there are none either, the name ends at the colon.
std::string DefaultName(const Extraction& x) {
  std::vector<std::string> names;
  for (const auto& f : x.Fields) names.push_back(f.Name);
  if (names.empty() && !x.Regex.empty()) {
    if (auto g = GroupNames(x.Regex)) names = *g;
  }
  if (names.empty()) return x.Sourcetype + ":";
  return TrimRight120(fmt::format("{}: {}", x.Sourcetype, fmt::join(names, ", ")));
}

// Lowers ASCII letters and turns each run of other characters into one dash: "App:KV: User"
// becomes "app-kv-user". Text without an ASCII letter or digit leaves nothing and gives
// "extraction".
std::string Slug(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  auto trim = [](std::string& s) {
    size_t a = s.find_first_not_of('-');
    s = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of('-') + 1 - a);
  };
  trim(out);
  if (out.size() > 48) {
    out.resize(48);
    // The cut at 48 can leave a dash at the end.
    trim(out);
  }
  return out.empty() ? "extraction" : out;
}

}  // namespace orvanel::extract
