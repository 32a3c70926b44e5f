// Local retention of backup archives, and the keep count of the nightly run.
// Retention never removes an archive that a kept backup's ClickHouse chain
// rests on, and never fails its caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/install/sys.h"

namespace orvanel::install {

inline constexpr int kDefaultBackupKeep = 7;

// Removes the oldest archives of prefix in dir beyond the newest keep (and
// their ClickHouse parts); gives the names removed, oldest first.
std::vector<std::string> pruneBackups(const std::string& root, Sys& sys, const std::string& dir,
                                      std::string_view prefix, int keep);

// The install record's backup_keep when above 0, else 7.
int InstalledBackupKeep(const std::string& root);

}  // namespace orvanel::install
