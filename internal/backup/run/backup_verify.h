// Verification of one backup, read in full and changing nothing: the copy on
// this host (archive and ClickHouse part, with every base of an increment) or
// the copy at the target (archive object and part objects, opened with the
// passphrase when sealed). Outcomes are kept per name in backup-verify.json,
// apart for this host and for the target, for the Backups page.
//
//   auto v = backup::VerifyBackup(root, sys, "orvanel-20260101T020000Z");
//   (void)backup::RecordVerification(root, sys, name, "", v.status);
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/backup/archive.h"
#include "internal/backup/backup_target.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::backup {

struct VerifyRecord {
  base::Time Time = base::kZeroTime;
  bool OK = false;
  std::string Error;
  std::string Location;
};
ORV_JSON(VerifyRecord, F("time", &VerifyRecord::Time), F("ok", &VerifyRecord::OK),
         F("error", &VerifyRecord::Error, json::kOmitEmpty), F("location", &VerifyRecord::Location, json::kOmitEmpty))

struct BackupVerifications {
  std::map<std::string, VerifyRecord> Host;
  std::map<std::string, VerifyRecord> Target;
};
ORV_JSON(BackupVerifications, F("host", &BackupVerifications::Host), F("target", &BackupVerifications::Target))

// Records kept per map.
inline constexpr size_t kVerifyRecords = 200;

// Both maps empty when the file is missing or does not read.
BackupVerifications ReadBackupVerifications(const std::string& root);
// Records the outcome (err none: success) under name, in the target map when
// location is set; serialised with other recordings by a lock file.
base::Status RecordVerification(const std::string& root, const install::Sys& sys, const std::string& name,
                                const std::string& location, const base::Status& err,
                                std::optional<base::Time> now = std::nullopt);

struct Verified {
  std::optional<backup::Manifest> manifest;  // once the archive was read
  base::Status status;
};
Verified VerifyBackup(const std::string& root, install::Sys& sys, const std::string& name);
Verified VerifyRemoteBackup(const base::Context& ctx, install::Log& log, const backup::BackupTarget& target,
                            const std::string& name);

}  // namespace orvanel::backup
