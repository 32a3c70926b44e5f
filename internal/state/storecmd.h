// The state-store side of `orvanel store`: what the command prints and the
// copy-and-verify step of a move between backends. The command line (flags,
// usage errors, in cmd/orvanel) and the installer's StoreMigrate (engine
// environment file, running-engine check, install log, audit) call these.
//
//   auto text = state::ShowReport(*store, "files", engine_data);   // show
//   auto moved = state::CopyAndVerify(*from, *to, "clickhouse", log);  // migrate
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/state/store.h"

namespace orvanel::state {

inline constexpr std::string_view kBackendFiles = "files";
inline constexpr std::string_view kBackendClickHouse = "clickhouse";
inline constexpr std::string_view kMetaDatabase = "orvanel_meta";
inline constexpr std::string_view kEngineUnit = "orvanel.service";

// `store show`: lists every document and gives the three lines, each ending
// in a newline ("backend:    ...", "where:      ...", "documents:  N").
// engine_data is the engine's data directory under the install root.
base::Result<std::string> ShowReport(Store& store, std::string_view backend,
                                     std::string_view engine_data);

struct MigrationCounts {
  size_t documents = 0;  // on the source
  size_t written = 0;    // copied to the target (a dry run: that would be)
  size_t removed = 0;    // the target's documents the source lacks
};

// A dry run: counts only, changes nothing.
base::Result<MigrationCounts> PlanMigration(Store& source, Store& target);

// Makes target hold exactly source's documents, then compares the two byte
// for byte. Errors: "copying to <target>: ..." and "the copy differs from the
// source, nothing was switched: a (differs); b (missing on the second)". log
// gets the detail lines ("N documents on <source>" is the caller's, as it
// lists first; this logs "N documents copied, M removed at <target>" and
// "every document matches byte for byte").
base::Result<MigrationCounts> CopyAndVerify(Store& source, Store& target,
                                            std::string_view target_name,
                                            const std::function<void(std::string_view)>& log);

// The final lines of `store migrate` (without the newline).
std::string DryRunLine(const MigrationCounts& c, std::string_view from, std::string_view to);
std::string MovedLine(const MigrationCounts& c, std::string_view from, std::string_view to,
                      std::string_view engine_env);

}  // namespace orvanel::state
