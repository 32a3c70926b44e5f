// Backups at the target: the copy of a backup (its archive and the files of
// its ClickHouse part, sealed with the backup passphrase when there is one),
// the bases an increment rests on, retention there, and the listing and
// fetching of backups back onto this host for a restore.
//
//   auto copy = backup::copyBackup(ctx, log, root, target, manifest, archive);
//   backup::pruneRemoteKeep(ctx, log, target, 7);
//   auto path = backup::FetchRemoteBackup(ctx, root, sys, target, "orvanel-20260101T020000Z");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/backup/backup_store.h"
#include "internal/backup/backup_target.h"
#include "internal/backup/backup_types.h"
#include "internal/backup/seal.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

// Runs work(0..n-1) on up to workers threads; the first failure in time
// stops the hand-out (calls already running finish) and is given.
base::Status parallel(const base::Context& ctx, int n, int workers, const std::function<base::Status(int)>& work);

// The record as far as the copy got (objects and bytes counted, Encrypted)
// also when it fails.
std::pair<BackupCopy, base::Status> copyBackup(const base::Context& ctx, install::Log& log, const std::string& root,
                                    const BackupTarget& target, const backup::Manifest& m,
                                    const std::string& archive);
// Copies the bases missing at the target; the names copied. Adds to rec.
base::Result<std::vector<std::string>> copyChain(const base::Context& ctx, install::Log& log, const std::string& root,
                                                 const BackupTarget& target, const std::vector<std::string>& chain,
                                                 BackupCopy& rec);
void pruneRemote(const base::Context& ctx, install::Log& log, const BackupTarget& target,
                 const std::vector<std::string>& names);
void pruneRemoteKeep(const base::Context& ctx, install::Log& log, const BackupTarget& target, int keep);
void removeRemote(const base::Context& ctx, install::Log& log, store& s, const BackupTarget& target,
                  const std::string& name);
// The base a copy rests on: empty for a full backup (no ".backup" object, or
// one naming no base). Any other failure to read it is an error.
base::Result<std::string> remoteBase(const base::Context& ctx, store& s, const BackupTarget& target,
                                     const std::string& name);

struct RemoteBackupInfo {
  std::string Name;
  int64_t Size = 0;
  base::Time Time = base::kZeroTime;
  bool ClickHouse = false;
  int64_t PartBytes = 0;
  int64_t PartFiles = 0;
};
ORV_JSON(RemoteBackupInfo, F("name", &RemoteBackupInfo::Name), F("size", &RemoteBackupInfo::Size),
         F("time", &RemoteBackupInfo::Time), F("clickhouse", &RemoteBackupInfo::ClickHouse),
         F("part_bytes", &RemoteBackupInfo::PartBytes, kOmitEmpty),
         F("part_files", &RemoteBackupInfo::PartFiles, kOmitEmpty))

// An unsealed object at a target that seals.
struct UnsealedError : base::Detail {
  std::string Key;
  std::string message() const;
};

base::Result<std::vector<RemoteBackupInfo>> ListRemoteBackups(const base::Context& ctx, const BackupTarget& target);
// The path of the fetched (or already present) archive of name; its bases
// and ClickHouse parts are fetched where missing.
base::Result<std::string> FetchRemoteBackup(const base::Context& ctx, const std::string& root, install::Sys& sys,
                                            const BackupTarget& target, const std::string& name);
base::Result<std::pair<std::string, backup::Manifest>> fetchBackup(const base::Context& ctx, const std::string& root,
                                                                   install::Sys& sys, store& s,
                                                                   const BackupTarget& target, const std::string& name);
base::Result<objectStream> getObject(const base::Context& ctx, store& s, const BackupTarget& target,
                                     const std::string& key);
base::Result<objectStream> readObject(const base::Context& ctx, store& s, const BackupTarget& target,
                                      const std::string& key, bool allow_unsealed);
base::Status fetchObject(const base::Context& ctx, store& s, const BackupTarget& target, const std::string& key,
                         const std::string& path, const std::string& sha256, mode_t mode);
base::Status fetchInto(const base::Context& ctx, store& s, const BackupTarget& target, const std::string& key,
                       const std::string& sha256, const std::function<base::Result<int>()>& create,
                       const std::function<void()>& remove);

// One object from the open file f (read from its start, left open), sealed
// when a sealer is given, its size read back with Head unless the caller
// reads it back itself (heldBack); the size stored. sha256 (of what is sent)
// may be empty.
base::Result<int64_t> putFileObject(const base::Context& ctx, store& s, const std::shared_ptr<backup::Sealer>& sealer,
                                    const std::string& key, int f, std::string sha256, bool readBack = true);
// The size the target holds for key, which must be size.
base::Result<int64_t> heldBack(const base::Context& ctx, store& s, const std::string& key, int64_t size);
// The sizes the target lists under prefix, which must hold every key sent
// with its size.
base::Status heldBack(const base::Context& ctx, store& s, const std::string& prefix,
                      const std::map<std::string, int64_t>& sent);

// Gives uid:gid to the directory name beneath dirfd and everything in it,
// never through a link.
base::Status lchownIn(int dirfd, const std::string& name, uid_t uid, gid_t gid);

}  // namespace orvanel::backup
