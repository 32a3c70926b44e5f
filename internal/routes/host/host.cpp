/*
 * Sets the readers of a host's files into the areas: the backup target, the bucket tiers, the
 * storage report and the health answers. A slot the caller has filled is kept. Fill has to run
 * before routes::New, which adds outbound destinations for the backup target and the tiers only
 * where their readers are set. The readers open the files when called, so they see later changes.
 */
#include "internal/routes/host/host.h"

#include "internal/backup/api/outbound.h"
#include "internal/backup/backup_target.h"
#include "internal/fsutil/jsonfile.h"
#include "internal/install/storage_record.h"
#include "internal/s3/s3.h"
#include "internal/storage/api/api.h"
#include "internal/storage/storage_report.h"

namespace orvanel::routes::host {

namespace {

std::optional<backup::api::Target> readBackupTarget(const std::string& root) {
  backup::BackupTarget t;
  if (!fsutil::ReadJSON(backup::BackupTargetFile(root), &t)) return std::nullopt;
  backup::api::Target out{.Type = t.Type, .Host = t.Host, .Port = t.Port};
  // An empty type counts as s3. For other types Endpoint stays empty, and Host and Port tell the
  // destination.
  if (t.Type.empty() || t.Type == "s3") out.Endpoint = t.s3Config().endpoint();
  return out;
}

base::Result<std::vector<storage::api::ColdTier>> coldTiers(const std::string& root) {
  auto rec = ORV_TRY(install::LoadStorage(root));
  std::vector<storage::api::ColdTier> out;
  for (const auto& t : rec.Tiers) {
    // Tiers of another kind, or without bucket settings, are left out rather than reported as
    // errors.
    if (t.Kind == "s3" && t.S3) out.push_back({.Name = t.Name, .Endpoint = t.Endpoint()});
  }
  return out;
}

}  // namespace

void Fill(Areas& areas) {
  if (!areas.Backups->ReadTarget) areas.Backups->ReadTarget = readBackupTarget;
  if (!areas.Storage->Report) areas.Storage->Report = storage::ReportJSON;
  if (!areas.Storage->ColdTiers) areas.Storage->ColdTiers = coldTiers;
  FillHealth(*areas.Health);
}

}  // namespace orvanel::routes::host
