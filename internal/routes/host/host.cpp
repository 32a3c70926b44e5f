#include "internal/routes/host/host.h"

#include "internal/backup/api/outbound.h"
#include "internal/backup/backup_target.h"
#include "internal/fsutil/jsonfile.h"
#include "internal/s3/s3.h"

namespace orvanel::routes::host {

namespace {

std::optional<backup::api::Target> readBackupTarget(const std::string& root) {
  backup::BackupTarget t;
  if (!fsutil::ReadJSON(backup::BackupTargetFile(root), &t)) return std::nullopt;
  backup::api::Target out{.Type = t.Type, .Host = t.Host, .Port = t.Port};
  if (t.Type.empty() || t.Type == "s3") out.Endpoint = t.s3Config().endpoint();
  return out;
}

}  // namespace

void Fill(Areas& areas) {
  if (!areas.Backups->ReadTarget) areas.Backups->ReadTarget = readBackupTarget;
}

}  // namespace orvanel::routes::host
