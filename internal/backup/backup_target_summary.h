// What the backup commands say of the host's backup target: its type and
// where copies go. The target record fills this in; until it is built no
// host has a target, and the commands say so.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace orvanel::backup {

struct BackupTargetSummary {
  std::string Type;      // "s3", "path", "sftp"; "" or "none" when there is none
  std::string Location;  // as the status lines show it
};

base::Result<BackupTargetSummary> ReadBackupTargetSummary(const std::string& root);

}  // namespace orvanel::backup
