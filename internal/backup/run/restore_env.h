// What a restore lets a backup's engine.env set, and the master-key checks of
// a restore that keeps this host's system configuration: a backup someone
// changed must not bring in variables the installer never writes, and the
// engine's sealed secrets must stay readable after the swap.
//
//   auto problems = backup::restoredEnvProblems(text, p.VectorBinary());
//   ORV_CHECK(backup::sameMasterKey(root, manifest, false));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/base/error.h"
#include "internal/install/log.h"

namespace orvanel::backup {

// The problems of an engine.env text, sorted: names outside ProcessEnvName,
// and an ORVANEL_VECTOR_BINARY that is not this install's Vector.
std::vector<std::string> restoredEnvProblems(std::string_view text, std::string_view vector);

// Reads etc/engine.env of the open archive (rewound first) and refuses
// problems unless allow, which only warns.
base::Status checkRestoredEnv(int archive, const backup::Manifest& m, const std::string& root, install::Log& log,
                              bool allow);

// The backup's master key entry is this host's key (nothing to compare when
// the backup holds none).
base::Status sameMasterKey(const std::string& root, const backup::Manifest& m, bool from_remote);

// The root-shell command that restores the backup's system configuration
// too, and the one that restores the backup in full.
std::string SystemConfigCommand(std::string_view name, bool from_remote);
std::string restoreCommand(std::string_view name, bool from_remote);
// The note of a restore that keeps this host's system configuration, before
// (done false) or after it.
std::string keptNote(const std::string& root, std::string_view name, bool from_remote, bool done);

// Rewinds the archive and gives a buffered stream over it that does not own
// the descriptor.
base::Result<std::unique_ptr<fsutil::stream::Stream>> rewound(int archive);

}  // namespace orvanel::backup
