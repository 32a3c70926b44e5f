#include "internal/backup/api/outbound.h"

#include <fmt/format.h>

#include "internal/install/backup_target.h"
#include "internal/install/record.h"
#include "internal/s3/s3.h"

namespace orvanel::backup::api {

// The backup target's endpoint or host, read from its document without
// opening any secret; a document that does not read gives no row.
egress::api::DestinationSource backupDestinations(std::string root) {
  return {egress::api::kRankBackups, [root]() -> base::Result<egress::api::Destinations> {
            install::BackupTarget t;
            if (!install::readJSON(install::BackupTargetFile(root.empty() ? "/" : root), &t)) return egress::api::Destinations{};
            if (t.Type == "sftp") {
              return egress::api::Destinations{{.Feature = "Backups", .Name = "SFTP backup target", .Purpose = "sftp",
                                   .Host = fmt::format("{}:{}", t.Host, t.Port == 0 ? 22 : t.Port)}};
            }
            if (!t.Type.empty() && t.Type != "s3") return egress::api::Destinations{};
            return egress::api::Destinations{{.Feature = "Backups", .Name = "S3 backup target", .Purpose = "backup",
                                 .URL = t.s3Config().endpoint()}};
          }};
}

}  // namespace orvanel::backup::api
