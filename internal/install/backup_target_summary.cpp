#include "internal/install/backup_target_summary.h"

namespace orvanel::install {

base::Result<BackupTargetSummary> ReadBackupTargetSummary(const std::string&) { return BackupTargetSummary{}; }

}  // namespace orvanel::install
