// Library entries as the installation's own sourcetypes: import a copy that
// remembers its entry and version, tell how a copy stands against the
// library, and upgrade it (take the newer version, or keep the copy and stop
// offering that version), with a line diff of what would change.
//
//   library::IngestStore store(ingest_store);
//   auto st = library::Import(store, "nginx:error", "");
//   auto pending = library::Pending(store, "nginx:error");   // stored, next, diff
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/library/entry.h"
#include "internal/ingest/sourcetype.h"
#include "internal/ingest/store.h"
#include "internal/json/json.h"
#include "internal/textdiff/textdiff.h"

namespace orvanel::ingest::library {

inline constexpr base::Kind ErrNoSuchEntry{"no_such_entry", "no such library entry",
                                           base::Category::kNotFound};
inline constexpr base::Kind ErrExists{"sourcetype_exists",
                                      "a sourcetype of that name already exists",
                                      base::Category::kConflict};
inline constexpr base::Kind ErrUpToDate{"up_to_date",
                                        "the sourcetype is up to date with the library",
                                        base::Category::kConflict};
inline constexpr base::Kind ErrNotImported{"not_imported",
                                           "the sourcetype was not imported from the library",
                                           base::Category::kConflict};

// What the library functions need of the sourcetype store.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status SaveSourcetype(ingest::Sourcetype st) = 0;
  virtual base::Result<std::vector<ingest::Sourcetype>> Sourcetypes() = 0;
  // SaveSourcetype with a check of every sourcetype as the save finds them,
  // made inside the save's own read-modify-write under the writers' lock.
  virtual base::Status SaveSourcetypeIf(
      ingest::Sourcetype st,
      const std::function<base::Status(const std::vector<ingest::Sourcetype>& all)>& check) = 0;
};

// The ingest store seen as a library Store.
class IngestStore : public Store {
 public:
  explicit IngestStore(ingest::Store& s) : s_(s) {}
  base::Status SaveSourcetype(ingest::Sourcetype st) override {
    return s_.SaveSourcetype(std::move(st));
  }
  base::Result<std::vector<ingest::Sourcetype>> Sourcetypes() override { return s_.Sourcetypes(); }
  base::Status SaveSourcetypeIf(
      ingest::Sourcetype st,
      const std::function<base::Status(const std::vector<ingest::Sourcetype>&)>& check) override {
    return s_.SaveSourcetypeIf(std::move(st), check);
  }

 private:
  ingest::Store& s_;
};

// A stored sourcetype's standing against the library.
struct State {
  std::string Entry;
  int64_t Imported = 0;
  int64_t Latest = 0;  // 0 when the entry is gone
  bool Update = false;
  std::vector<Change> Changes;  // newer than the imported version, newest first
  bool Missing = false;
};
ORV_JSON(State, F("entry", &State::Entry), F("imported", &State::Imported),
         F("latest", &State::Latest), F("update", &State::Update),
         F("changes", &State::Changes, kOmitEmpty), F("missing", &State::Missing, kOmitEmpty))

using Line = textdiff::Line;

// Copies the entry into the store under as_name (empty: the entry's own).
base::Result<ingest::Sourcetype> Import(Store& store, std::string_view entry_name,
                                        std::string_view as_name);
// None for a sourcetype without a library reference.
std::optional<State> StateOf(const ingest::Sourcetype& st);

struct PendingUpgrade {
  ingest::Sourcetype Stored;
  ingest::Sourcetype Next;
  std::vector<Line> Diff;
};
base::Result<PendingUpgrade> Pending(Store& store, std::string_view name);
// The definition now stored (also given when the save fails) and the outcome.
struct Upgraded {
  ingest::Sourcetype Sourcetype;
  base::Status Status;
};
Upgraded Upgrade(Store& store, std::string_view name, bool keep);

// The line diff from one definition's text to the other's.
std::vector<Line> Diff(const ingest::Sourcetype& from, const ingest::Sourcetype& to);
// The text lines Diff compares: the JSON form without the library reference,
// its VRL program unfolded one line each.
std::vector<std::string> lines(const ingest::Sourcetype& st);

}  // namespace orvanel::ingest::library
