// The check of the backup target from inside the nightly backup's sandbox:
// a transient unit (systemd-run) with the backup unit's sandbox and the
// drop-in's lines runs the probe command and hands back its one JSON line;
// the outcome is kept in backup-check.json for the doctor, the engine and
// the Backups page. Where no sandbox can run, the probe runs in the process.
//
//   auto [check, err] = backup::CheckBackupTarget(ctx, root, sys, "doctor");
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/backup/backup_target.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/helperd.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::backup {

struct ProbeResult {
  bool OK = false;
  std::string Error;
  int64_t Free = 0;
  int64_t Total = 0;
};
ORV_JSON(ProbeResult, F("ok", &ProbeResult::OK), F("error", &ProbeResult::Error, json::kOmitEmpty),
         F("free", &ProbeResult::Free, json::kOmitEmpty), F("total", &ProbeResult::Total, json::kOmitEmpty))

struct BackupCheck {
  base::Time Time = base::kZeroTime;
  std::string Kind;
  std::string Location;
  bool OK = false;
  std::string Error;
  bool Sandboxed = false;
  std::string Via;
  int64_t Free = 0;
  int64_t Total = 0;
};
ORV_JSON(BackupCheck, F("time", &BackupCheck::Time), F("kind", &BackupCheck::Kind),
         F("location", &BackupCheck::Location), F("ok", &BackupCheck::OK),
         F("error", &BackupCheck::Error, json::kOmitEmpty), F("sandboxed", &BackupCheck::Sandboxed),
         F("via", &BackupCheck::Via), F("free", &BackupCheck::Free, json::kOmitEmpty),
         F("total", &BackupCheck::Total, json::kOmitEmpty))

// The transient unit's properties: the backup unit's [Service] sandbox and,
// for a directory target, the drop-in's lines.
std::vector<std::string> backupSandboxProps(const std::string& root, const BackupTarget& t);
// The arguments of systemd-run that run the engine with args in the sandbox.
std::vector<std::string> sandboxCommand(const std::string& root, const BackupTarget& t,
                                        const std::vector<std::string>& args);
// Standard output, and the error cut to its last three lines.
std::pair<std::string, base::Status> RunInBackupSandbox(const base::Context& ctx, const std::string& root,
                                                        const BackupTarget& t, const std::vector<std::string>& args);
ProbeResult SandboxProbe(const base::Context& ctx, const std::string& root, const BackupTarget& t, bool with_path);
ProbeResult ProbeHere(const base::Context& ctx, const BackupTarget& t);
bool SandboxAvailable(const install::Sys& sys);
// The last line of output that begins with "{", or empty.
std::string lastJSONLine(std::string_view out);
// The last n lines, joined by "; ".
std::string lastLines(std::string_view text, int n);

std::pair<BackupCheck, base::Status> CheckBackupTarget(const base::Context& ctx, const std::string& root,
                                                       install::Sys& sys, const std::string& via);
base::Result<BackupCheck> ReadBackupCheck(const std::string& root);
base::Status WriteBackupCheck(const std::string& root, const install::Sys& sys, BackupCheck check);
// The root helper's action "backup-check".
helper::HelperActionFunc BackupCheckHelper(const std::string& root);

}  // namespace orvanel::backup
