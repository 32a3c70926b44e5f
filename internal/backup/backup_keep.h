// Local retention of backup archives, and the keep count of the nightly run.
// Retention never removes an archive that a kept backup's ClickHouse chain
// rests on, and never fails its caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

inline constexpr int kDefaultBackupKeep = 7;
inline constexpr int kMaxBackupKeep = 365;

// Removes the oldest archives of prefix in dir beyond the newest keep (and
// their ClickHouse parts); gives the names removed, oldest first.
std::vector<std::string> pruneBackups(const std::string& root, install::Sys& sys, const std::string& dir,
                                      std::string_view prefix, int keep);

// The install record's backup_keep when above 0, else 7.
int InstalledBackupKeep(const std::string& root);
// Keeps 1 to 365: the install record and the nightly unit's command line;
// outside a rehearsal systemd is reloaded.
base::Status SetBackupKeep(const base::Context& ctx, const std::string& root, install::Sys& sys, int keep);
// The nightly unit's keep count, 0 when it names none.
int UnitBackupKeep(const std::string& root);

}  // namespace orvanel::backup
