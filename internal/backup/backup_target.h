// The host's one backup target, in the root-only document
// /etc/orvanel/backup-target.json: a directory of this host ("path"), an S3
// bucket ("s3") or a directory on another host over SFTP ("sftp"), or the
// recorded choice to keep backups on this host ("none"). Its secrets are
// sealed with the master key; the backup passphrase is never in it.
//
//   auto t = backup::ReadBackupTarget(root, backup::MasterKey(root));
//   if (*t) { auto st = (*t)->open(); ... }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backup_target_summary.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"

// Kept light: the backup run's options carry a target.
namespace orvanel::backup {
class Opener;
}
namespace orvanel::s3 {
struct Config;
}
namespace orvanel::sftp {
struct Config;
}

namespace orvanel::backup {

class store;

struct BackupTarget {
  std::string Type;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretKey;
  std::string Path;
  bool MountPoint = false;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string PrivateKey;
  std::string Password;
  std::string HostKey;
  bool ClickHouse = false;
  base::Time UpdatedAt = base::kZeroTime;
  // Never stored: the passphrase from its own file, and a restore's leave to
  // take unsealed objects where sealing is due.
  std::string Passphrase;
  bool AllowUnsealed = false;

  std::string Location() const;
  base::Status Validate() const;
  // Refuses paths inside what the backups protect; warns on the same disk;
  // records MountPoint. Path targets only.
  base::Result<std::vector<std::string>> Check(const std::string& root);
  base::Status checkPath() const;
  base::Result<std::shared_ptr<store>> open() const;
  struct HostKeyScan {
    std::string Fingerprint, HostKey, Type;
  };
  base::Result<HostKeyScan> ScanHostKey(const base::Context& ctx) const;
  base::Status Probe(const base::Context& ctx) const;
  // The process's one Opener of this passphrase.
  std::shared_ptr<backup::Opener> opener() const;
  s3::Config s3Config() const;
  sftp::Config sftpConfig() const;
};
ORV_JSON(BackupTarget, F("type", &BackupTarget::Type), F("endpoint", &BackupTarget::Endpoint, kOmitEmpty),
         F("region", &BackupTarget::Region, kOmitEmpty), F("bucket", &BackupTarget::Bucket, kOmitEmpty),
         F("prefix", &BackupTarget::Prefix, kOmitEmpty), F("access_key", &BackupTarget::AccessKey, kOmitEmpty),
         F("secret_key", &BackupTarget::SecretKey, kOmitEmpty), F("path", &BackupTarget::Path, kOmitEmpty),
         F("mount_point", &BackupTarget::MountPoint, kOmitEmpty), F("host", &BackupTarget::Host, kOmitEmpty),
         F("port", &BackupTarget::Port, kOmitEmpty), F("user", &BackupTarget::User, kOmitEmpty),
         F("private_key", &BackupTarget::PrivateKey, kOmitEmpty), F("password", &BackupTarget::Password, kOmitEmpty),
         F("host_key", &BackupTarget::HostKey, kOmitEmpty), F("clickhouse", &BackupTarget::ClickHouse),
         F("updated_at", &BackupTarget::UpdatedAt))

std::string BackupTargetFile(const std::string& root);
// None for no document and for "none"; secrets opened, passphrase loaded.
base::Result<std::optional<BackupTarget>> ReadBackupTarget(const std::string& root, const secrets::Key& key);
base::Status WriteBackupTarget(const std::string& root, install::Sys& sys, const secrets::Key& key, BackupTarget t);
base::Status DeclineBackupTarget(const std::string& root, install::Sys& sys);
base::Status RemoveBackupTarget(const std::string& root);
// The master key, or an empty key on any failure.
secrets::Key MasterKey(const std::string& root);
// The "SHA256:" fingerprint of a host key line; empty when it does not parse.
std::string HostKeyFingerprint(std::string_view text);

}  // namespace orvanel::backup
