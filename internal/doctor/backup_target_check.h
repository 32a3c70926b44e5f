// The backup target rows' own pieces (backup_target_check.cpp): the record
// each test of the target leaves, and the two steps that the target tests
// provide once they exist (until then the doctor reports the record only).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/backup/backup_target.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::doctor {

// backup-check.json in /var/lib/orvanel: the last test of the target.
struct BackupCheckRecord {
  base::Time Time = base::kZeroTime;
  std::string Location;
  bool OK = false;
  std::string Error;
  bool Sandboxed = false;  // the probe ran inside the nightly backup's sandbox
  std::string Via;         // who ran the test
  int64_t Free = 0;
  int64_t Total = 0;
};
ORV_JSON(BackupCheckRecord, F("time", &BackupCheckRecord::Time), F("location", &BackupCheckRecord::Location),
         F("ok", &BackupCheckRecord::OK), F("error", &BackupCheckRecord::Error, json::kOmitEmpty),
         F("sandboxed", &BackupCheckRecord::Sandboxed, json::kOmitEmpty),
         F("via", &BackupCheckRecord::Via, json::kOmitEmpty), F("free", &BackupCheckRecord::Free, json::kOmitEmpty),
         F("total", &BackupCheckRecord::Total, json::kOmitEmpty))

struct BackupTargetTests {
  // Why the backup unit's drop-in does not match the target; "" when it does.
  std::function<std::string(const std::string& root, const backup::BackupTarget& t)> DropIn;
  // Tests the target inside the nightly backup's sandbox and records the
  // outcome; origin names who asked.
  std::function<base::Status(const base::Context&, const std::string& root, install::Sys& sys, std::string_view origin)> Live;
};
BackupTargetTests& backupTargetTests();

// The newest copied backup when its copy is not encrypted, else "".
std::string newestCopyPlain(const std::string& root);
// The nightly backup's sandbox can run here: not a rehearsal, root, systemd.
bool sandboxAvailable(const install::Sys* sys);

}  // namespace orvanel::doctor
