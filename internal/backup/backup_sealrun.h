// Sealing what leaves the host: a new off-host target needs the backup
// passphrase first, and `backup seal` copies a backup and every backup it
// rests on to the target again, sealed, under the same keys.
//
//   ORV_CHECK(backup::CheckNewTarget(root, t));
//   auto r = backup::SealRemote(ctx, root, sys, target, "", "alice");
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/backup/backup_target.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::backup {

struct SealResult {
  std::string Name;
  std::vector<std::string> Chain;
  std::string Location;
  int64_t Objects = 0;
  int64_t Bytes = 0;
};
ORV_JSON(SealResult, F("name", &SealResult::Name), F("chain", &SealResult::Chain, kOmitEmpty),
         F("location", &SealResult::Location), F("objects", &SealResult::Objects), F("bytes", &SealResult::Bytes))

inline constexpr base::Kind ErrTargetNeedsPassphrase{
    "target_needs_passphrase",
    "a backup target off this host (s3, sftp) needs a backup passphrase first, so the copies there are encrypted: "
    "`sudo orvanel backup passphrase generate` (keep a copy of it apart from this host; a lost passphrase is a lost "
    "backup), then set the target",
    base::Category::kValidation};

// None when t may be stored: a path target, a host with a passphrase, or
// the target already stored.
base::Status CheckNewTarget(const std::string& root, const BackupTarget& t);
bool sameTarget(const BackupTarget& stored, const BackupTarget& t);
// Copies name (empty: the newest regular backup) and its bases sealed.
base::Result<SealResult> SealRemote(const base::Context& ctx, const std::string& root, install::Sys& sys,
                                    const std::optional<BackupTarget>& target, std::string name,
                                    const std::string& actor);

}  // namespace orvanel::backup
