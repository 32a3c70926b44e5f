// What a host knows of its own backups: the names of its archives, the
// listing, and two documents for the Health and Backups pages: the status of
// the last ordinary run (with the last success, failure and backup of the
// events table) and the index of every local backup with its chain and its
// copy marks. Retention and the keep count live in backup_keep.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::backup {

// The prefixes a backup name may carry, and the name's rule:
// "^(orvanel|pre-restore|pre-upgrade)-\d{8}T\d{6}Z$".
inline constexpr std::string_view kOrdinaryPrefix = "orvanel";
bool ValidBackupName(std::string_view name);
// A document under /var/lib/orvanel, root:orvanel 0640, written quietly with
// the caller's rehearsal flag.
base::Status writeDoc(const install::Sys& sys, const std::string& path, const std::string& text);
// prefix, "-" and the UTC stamp of t (YYYYMMDDTHHMMSSZ).
std::string backupName(std::string_view prefix, base::Time t);
// The bases of an increment in a sentence: "the backup" for one, "the 3
// backups" for more.
std::string basesText(size_t n);
// The time in a name's stamp (after its last "-"); none when it does not parse.
std::optional<base::Time> backupNameTime(std::string_view name);

// Archives of prefix in dir (regular files by the directory's own entry
// type), without ".tar.gz", oldest first; with check_owners those failing
// rootOnly are passed over.
std::vector<std::string> listArchives(const std::string& dir, std::string_view prefix, bool check_owners);

struct BackupInfo {
  std::string Name;
  std::string Archive;
  int64_t Size = 0;
  base::Time Time = base::kZeroTime;
  bool ClickHouse = false;
  std::string Base;
};
ORV_JSON(BackupInfo, F("name", &BackupInfo::Name), F("archive", &BackupInfo::Archive), F("size", &BackupInfo::Size),
         F("time", &BackupInfo::Time), F("clickhouse", &BackupInfo::ClickHouse),
         F("base", &BackupInfo::Base, json::kOmitEmpty))

// Every listed backup in dir (empty: the backups directory), newest first.
base::Result<std::vector<BackupInfo>> ListBackups(const std::string& root, const std::string& dir = "");

struct BackupStatus {
  base::Time Time = base::kZeroTime;
  bool OK = false;
  std::string Name;
  std::string Archive;
  int64_t Size = 0;
  bool ClickHouse = false;
  int64_t Rows = 0;
  std::string Base;
  int64_t DurationMS = 0;
  std::string Error;
  std::string Copy;
  bool Copied = false;
  std::string CopyError;
  base::Time LastFull = base::kZeroTime;
  std::string LastFullName;
  base::Time LastOK = base::kZeroTime;
  std::string LastOKName;
  base::Time LastFailure = base::kZeroTime;
  std::string LastFailureError;
};
ORV_JSON(BackupStatus, F("time", &BackupStatus::Time), F("ok", &BackupStatus::OK),
         F("name", &BackupStatus::Name, json::kOmitEmpty), F("archive", &BackupStatus::Archive, json::kOmitEmpty),
         F("size", &BackupStatus::Size, json::kOmitEmpty), F("clickhouse", &BackupStatus::ClickHouse),
         F("rows", &BackupStatus::Rows, json::kOmitEmpty), F("base", &BackupStatus::Base, json::kOmitEmpty),
         F("duration_ms", &BackupStatus::DurationMS), F("error", &BackupStatus::Error, json::kOmitEmpty),
         F("copy", &BackupStatus::Copy, json::kOmitEmpty), F("copied", &BackupStatus::Copied, json::kOmitEmpty),
         F("copy_error", &BackupStatus::CopyError, json::kOmitEmpty), F("last_full", &BackupStatus::LastFull),
         F("last_full_name", &BackupStatus::LastFullName, json::kOmitEmpty), F("last_ok", &BackupStatus::LastOK),
         F("last_ok_name", &BackupStatus::LastOKName, json::kOmitEmpty),
         F("last_failure", &BackupStatus::LastFailure),
         F("last_failure_error", &BackupStatus::LastFailureError, json::kOmitEmpty))

struct BackupIndexEntry {
  std::string Name;
  base::Time Time = base::kZeroTime;
  int64_t Size = 0;
  bool ClickHouse = false;
  std::string Base;
  std::vector<std::string> Chain;
  bool Copied = false;
  bool Encrypted = false;
};
ORV_JSON(BackupIndexEntry, F("name", &BackupIndexEntry::Name), F("time", &BackupIndexEntry::Time),
         F("size", &BackupIndexEntry::Size), F("clickhouse", &BackupIndexEntry::ClickHouse),
         F("base", &BackupIndexEntry::Base, json::kOmitEmpty), F("chain", &BackupIndexEntry::Chain, json::kOmitEmpty),
         F("copied", &BackupIndexEntry::Copied, json::kOmitEmpty),
         F("encrypted", &BackupIndexEntry::Encrypted, json::kOmitEmpty))

struct BackupIndex {
  base::Time Time = base::kZeroTime;
  std::string Target;
  std::string Location;
  bool Encrypted = false;
  std::vector<BackupIndexEntry> Backups;
};
ORV_JSON(BackupIndex, F("time", &BackupIndex::Time), F("target", &BackupIndex::Target),
         F("location", &BackupIndex::Location, json::kOmitEmpty), F("encrypted", &BackupIndex::Encrypted),
         F("backups", &BackupIndex::Backups))

std::string BackupIndexFile(const std::string& root);

// The read error comes back unchanged: a missing document tests as not
// existing.
base::Status ReadBackupStatus(const std::string& root, BackupStatus* out);
base::Status ReadBackupIndex(const std::string& root, BackupIndex* out);
// Adds the history fields from the previous status and writes it.
base::Status writeBackupStatus(const std::string& root, const install::Sys& sys, BackupStatus status);
// Rewrites the index; copied are the names just copied to the target.
// now: the index's time (the clock when not given).
base::Status WriteBackupIndex(const std::string& root, const install::Sys& sys, const std::vector<std::string>& copied,
                              std::optional<base::Time> now = std::nullopt);

}  // namespace orvanel::backup
