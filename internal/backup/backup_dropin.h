// The nightly backup runs sandboxed: everything read-only but the engine's
// data, /tmp and /dev its own, homes hidden. For a directory target the unit
// gets a drop-in (orvanel-backup.service.d/target.conf) that opens the
// directory and orders the unit after its mount; a directory the unit could
// not name or reach is refused when it is set.
//
//   ORV_CHECK(backup::CheckBackupTargetPath("/mnt/backups"));
//   backup::MountUnitName("/mnt/backup-disk");   // "mnt-backup\x2ddisk.mount"
//   ORV_CHECK(backup::ApplyBackupTargetDropIn(ctx, root, sys));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/backup_target.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

// The ReadWritePaths= entry of a directory; in the unit-file form "%" is
// doubled.
base::Result<std::string> readWritePathsEntry(std::string_view dir, bool unit_file);
base::Status CheckBackupTargetPath(std::string_view dir);
std::string MountUnitName(std::string_view path);

// What the drop-in and the check's transient unit add for a path target.
struct sandboxDropIn {
  std::string dir;
  std::vector<std::string> after;
  bool homeVisible = false;

  std::vector<std::string> service(bool unit_file) const;
  std::string unitFile() const;
};
// None for no target or one that is not a directory on this host.
base::Result<std::optional<sandboxDropIn>> dropInFor(const std::optional<BackupTarget>& t);
// The stored target as stored (secrets sealed); none on any failure.
std::optional<BackupTarget> readTargetFile(const std::string& root);
// The drop-in text the stored target wants; empty for none.
base::Result<std::string> backupTargetDropIn(const std::string& root);

// Brings the file in line with the stored target; whether it changed.
std::pair<bool, base::Status> writeBackupTargetDropIn(const std::string& root, install::Sys& sys);
// The same, and systemd reloaded after a change outside a rehearsal.
base::Status ApplyBackupTargetDropIn(const base::Context& ctx, const std::string& root, install::Sys& sys);
// Empty when the drop-in matches the stored target, else why not.
std::string BackupDropInCurrent(const std::string& root);

}  // namespace orvanel::backup
