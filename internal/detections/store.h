// The detection store: every detection as "detections/<id>.json" in the
// state store, and for each the saved search that runs it, kept in step with
// the document. Its rule: a detection that is on converts without problems.
// A change that would leave an enabled detection (or an enabled correlation
// naming it) unable to run is refused; one that stops converting for another
// reason is turned off and reported.
//
// Every write expects the version the store read, so two engines on one
// state store lose nothing: a stale Update is ErrDetectionChanged, and the
// store's own steps re-read the one detection and redo their step.
//
//   detections::Store store(state, saved, [] { return absl::Now(); });
//   auto out = store.Import({{.YAML = text}}, "ann", "");   // "created", off
//   auto up = store.Update(id, "ann", {.Enabled = true, .UpdatedAt = d.UpdatedAt});
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/detections/convert.h"
#include "internal/detections/model.h"
#include "internal/saved/store.h"
#include "internal/sigma/mapping.h"
#include "internal/state/store.h"

namespace orvanel::detections {

inline constexpr std::string_view kMappingDoc = "detections-mapping.json";
inline constexpr size_t kMaxOwnRows = 500;
// How often a step is redone when another writer changed its detection.
inline constexpr int kWriteTries = 5;

struct ImportResult {
  std::vector<Imported> Outcomes;
  base::Status Err;  // the import stopped early; Outcomes holds those so far
};

struct UpdateResult {
  std::optional<detections::Detection> Detection;  // set once the document is written
  base::Status Err;
};

class Store {
 public:
  // saved may be null: no saved-search work is done then.
  Store(state::Store* st, saved::Store* saved, std::function<base::Time()> now);

  base::Result<std::vector<Detection>> List();
  base::Result<Detection> Get(std::string_view id);
  ImportResult Import(const std::vector<Rule>& rules, std::string_view by, std::string_view app);
  UpdateResult Update(std::string_view id, std::string_view by, const Change& change);
  base::Status Delete(std::string_view id);
  base::Status ResyncOne(std::string_view id, std::string_view by);
  base::Status EnsureBuiltins(std::string_view by);
  base::Status InstallFromApp(std::string_view id, std::string_view text, std::string_view app,
                              std::string_view by);
  // The complete new list of the user's logsource rows.
  base::Status SetOwnRows(std::vector<sigma::Mapping> rows, std::string_view by);

  // Read only, without the mutex.
  base::Result<std::vector<sigma::Mapping>> OwnRows();
  base::Result<sigma::Table> Table();

  state::Store* State() const { return st_; }
  saved::Store* Saved() const { return saved_; }

 private:
  // All below run with mu_ held.
  base::Time now() const;
  base::Result<std::vector<Detection>> list();
  base::Result<Detection> get(std::string_view id);
  // Writes d expecting d.Version and takes the new version.
  base::Status put(Detection& d);
  sigma::Result convert(const sigma::Table& table, const std::vector<Detection>& all, const Detection& d);
  // The saved searches as read once for a run over many detections.
  using knownSearches = std::unordered_map<std::string, saved::Search>;
  base::Result<knownSearches> searchesNow();
  // known: the searches as read at the start of a run over many detections
  // (each write then expects the version read there); null: read afresh.
  base::Status sync(const Detection& d, const sigma::Result& r, std::string_view by,
                    const knownSearches* known = nullptr);
  // sync, then again from the document while another writer changed it
  // meanwhile, so the last saved-search write follows the last document.
  base::Status syncSettled(Detection d, sigma::Result r, std::string_view by, const sigma::Table& table,
                           const knownSearches* known = nullptr);
  base::Status syncActions(const Detection& d, std::string_view by);
  base::Result<std::vector<std::string>> resync(std::string_view by);
  base::Result<std::vector<std::string>> resyncDependents(const std::vector<Detection>& changed,
                                                          std::string_view by);
  // Converts one listed detection again, turning it off when it is on and
  // no longer converts (redone on a fresh copy when another writer came
  // first); gives whether it was turned off.
  base::Result<bool> reconvert(Detection d, Converter& conv, const sigma::Table& table, std::string_view by,
                               const knownSearches* known);
  // Brings the backend's view of other engines' writes up to now.
  base::Status refresh();
  // The document's version now, past any cache of the backend.
  base::Result<std::string> freshVersion(std::string_view id);

  state::Store* st_;
  saved::Store* saved_;
  std::function<base::Time()> now_;
  std::mutex mu_;  // taken before the saved-search store's, never after
};

// The stored Sigma detection a rule replaces: by rule id, or without one by
// title regardless of case; null when none.
const Detection* Find(const std::vector<Detection>& all, const sigma::Rule& rule);
// Whether x is a correlation naming c.
bool names(const Detection& x, const Detection& c);

}  // namespace orvanel::detections
