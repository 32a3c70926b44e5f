/*
 * Makes the counts and texts for showing a store and for moving its documents to another.
 * PlanMigration only lists both sides, while CopyAndVerify changes the target through Sync and
 * compares the two stores before giving its counts. DryRunLine and MovedLine turn such counts into
 * text; nothing here switches an engine over.
 */
#include "internal/state/storecmd.h"

#include <unordered_set>

#include <fmt/ranges.h>

#include "internal/base/text.h"

namespace orvanel::state {

base::Result<std::string> ShowReport(Store& store, std::string_view backend,
                                     std::string_view engine_data) {
  auto names = ORV_TRY(store.List(""));
  std::string out = fmt::format("backend:    {}\n", backend);
  if (backend == kBackendClickHouse) {
    out += fmt::format(
        "where:      {}.documents in the engine's ClickHouse (shared by every engine on it)\n",
        kMetaDatabase);
  } else {
    out += fmt::format("where:      {} (this engine alone)\n", engine_data);
  }
  out += fmt::format("documents:  {}\n", names.size());
  return out;
}

// Works from names alone. With a, b in the source and b, c in the target it gives documents 2,
// written 2, removed 1: b counts as written although the target has it.
base::Result<MigrationCounts> PlanMigration(Store& source, Store& target) {
  auto from = ORV_TRY(source.List(""));
  auto to = ORV_TRY(target.List(""));
  std::unordered_set<std::string> have(from.begin(), from.end());
  MigrationCounts c;
  c.documents = from.size();
  c.written = from.size();
  for (const std::string& name : to) c.removed += have.contains(name) ? 0 : 1;
  return c;
}

base::Result<MigrationCounts> CopyAndVerify(Store& source, Store& target,
                                            std::string_view target_name,
                                            const std::function<void(std::string_view)>& log) {
  auto synced = Sync(source, target);
  if (!synced) return base::Wrapf(std::move(synced).error(), "copying to {}", target_name);
  MigrationCounts c;
  c.written = synced->copied.size();
  c.removed = synced->removed.size();
  // log may be empty; calling an empty std::function would throw.
  if (log) log(fmt::format("{} documents copied, {} removed at {}", c.written, c.removed, target_name));
  // By now the target has been changed, so a difference gives an error instead of counts.
  auto diff = ORV_TRY(Differences(source, target));
  if (!diff.empty()) {
    return base::Failf("the copy differs from the source, nothing was switched: {}",
                       fmt::join(diff, "; "));
  }
  if (log) log("every document matches byte for byte");
  // Taken from a new listing, so it can differ from written if the source changed meanwhile.
  c.documents = ORV_TRY(source.List("")).size();
  return c;
}

std::string DryRunLine(const MigrationCounts& c, std::string_view from, std::string_view to) {
  return fmt::format(
      "dry run: {} documents would move from {} to {} ({} removed at {}); nothing was changed",
      c.written, from, to, c.removed, to);
}

std::string MovedLine(const MigrationCounts& c, std::string_view from, std::string_view to,
                      std::string_view engine_env) {
  return fmt::format("moved {} documents from {} to {} and switched {}; start the engine: "
                     "systemctl start {}",
                     c.documents, from, to, engine_env, kEngineUnit);
}

}  // namespace orvanel::state
