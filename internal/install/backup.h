// One backup of one host: the lock, the name after the moment it starts, the
// events table's ClickHouse part when asked, the configuration and engine
// trees written into an archive that is verified in full before it takes its
// name, then retention and, whatever happened, the index, the status and the
// audit line of an ordinary backup.
//
//   auto r = install::Backup(ctx, root, sys, {.Keep = 7, .ClickHouse = true});
//   // r.result.Name == "orvanel-20260101T023000Z", r.result.Chain == {...}
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/install/backup_target.h"
#include "internal/install/paths.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::install {

// The copy of a backup to its target, as far as the run records it.
struct BackupCopy {
  std::string Location;
  bool Skipped = false;
  std::string Error;
  int64_t Objects = 0;
  int64_t Bytes = 0;
  bool Encrypted = false;
};
ORV_JSON(BackupCopy, F("location", &BackupCopy::Location, json::kOmitEmpty),
         F("skipped", &BackupCopy::Skipped, json::kOmitEmpty), F("error", &BackupCopy::Error, json::kOmitEmpty),
         F("objects", &BackupCopy::Objects, json::kOmitEmpty), F("bytes", &BackupCopy::Bytes, json::kOmitEmpty),
         F("encrypted", &BackupCopy::Encrypted, json::kOmitEmpty))

struct BackupOptions {
  std::string Dir;  // empty: the backups directory
  int Keep = 0;     // above 0: archives of the prefix kept in Dir
  bool ClickHouse = false;
  std::optional<ch::Client> Client;  // none: the installed client, never in a rehearsal
  std::string Prefix;                // empty: "orvanel"
  std::string Actor;
  std::string Via;  // empty: "cli"
  std::string Version;
  std::function<base::Time()> Now;  // empty: the system clock
  bool LocalOnly = false;
  bool Full = false;
  bool SkipMissing = false;
  // The target to copy to; none: the stored one, read only for an ordinary
  // backup into the default directory outside a rehearsal.
  std::optional<BackupTarget> Target;
};

struct BackupResult {
  std::string Name;
  std::string Archive;
  int64_t Size = 0;
  int64_t Files = 0;
  std::vector<std::string> Skipped;
  bool ClickHouse = false;
  int64_t Rows = 0;
  std::vector<std::string> Pruned;
  std::chrono::nanoseconds Duration{0};
  std::string Base;
  std::vector<std::string> Chain;
  std::optional<BackupCopy> Copy;
};
ORV_JSON(BackupResult, F("name", &BackupResult::Name), F("archive", &BackupResult::Archive),
         F("size", &BackupResult::Size), F("files", &BackupResult::Files),
         F("skipped", &BackupResult::Skipped, json::kOmitEmpty), F("clickhouse", &BackupResult::ClickHouse),
         F("rows", &BackupResult::Rows), F("pruned", &BackupResult::Pruned, json::kOmitEmpty),
         F("duration", &BackupResult::Duration), F("base", &BackupResult::Base, json::kOmitEmpty),
         F("chain", &BackupResult::Chain, json::kOmitEmpty), F("copy", &BackupResult::Copy, json::kOmitEmpty))

// The result is filled as far as the run came, also on failure.
struct BackupRun {
  BackupResult result;
  base::Status status;
};

BackupRun Backup(const base::Context& ctx, const std::string& root, Sys& sys, BackupOptions opts);
// The same run for a caller that holds the backup lock already.
BackupRun backupLocked(const base::Context& ctx, const std::string& root, Sys& sys, BackupOptions opts);

// The complete check of one archive file.
base::Result<backup::Manifest> verifyArchive(const std::string& path);

// The trees of an archive in order, and the host directory of a tree.
std::vector<backup::Tree> trees(const Paths& p);
std::string treeDir(const Paths& p, std::string_view tree);

// Makes the archive directory (0700, root) or checks the one there.
base::Status backupDir(Sys& sys, const std::string& dir);
// Writes the archive to ".<name>.tmp" beside path, runs check on that file
// (the owner and the full verification) and only then renames it to path and
// syncs the directory: an archive under its name is always a verified one.
// On any failure no file remains; check's error comes back unchanged.
base::Status writeArchive(const std::string& path, backup::Manifest& m, const std::vector<backup::Tree>& trees,
                          const backup::WarnFunc& warn = nullptr,
                          const std::function<base::Status(const std::string&)>& check = nullptr);

// The function that starts each phase of a run.
std::function<void(std::string_view)> backupPhases(const std::string& root, Sys& sys, const BackupOptions& opts);

}  // namespace orvanel::install
