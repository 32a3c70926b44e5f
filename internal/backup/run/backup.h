// One backup of one host: the lock, the name after the moment it starts, the
// events table's ClickHouse part when asked, the configuration and engine
// trees written into an archive that is verified in full before it takes its
// name, then retention and, whatever happened, the index, the status and the
// audit line of an ordinary backup.
//
//   auto r = backup::Backup(ctx, root, sys, {.Keep = 7, .ClickHouse = true});
//   // r.result.Name == "orvanel-20260101T023000Z", r.result.Chain == {...}
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/backup_types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

// The result is filled as far as the run came, also on failure.
struct BackupRun {
  backup::BackupResult result;
  base::Status status;
};

BackupRun Backup(const base::Context& ctx, const std::string& root, install::Sys& sys, backup::BackupOptions opts);
// The same run for a caller that holds the backup lock already.
BackupRun backupLocked(const base::Context& ctx, const std::string& root, install::Sys& sys,
                       backup::BackupOptions opts);

// The function that starts each phase of a run.
std::function<void(std::string_view)> backupPhases(const std::string& root, install::Sys& sys,
                                                   const backup::BackupOptions& opts);

}  // namespace orvanel::backup
