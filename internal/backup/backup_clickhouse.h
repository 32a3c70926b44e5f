// The ClickHouse part of a backup: the events table backed up by ClickHouse
// itself onto its "backups" disk (/var/lib/orvanel/clickhouse-backups), as a
// complete copy or an increment on the newest part, and the chains of
// increments that retention must keep whole.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

struct BackupOptions;
struct BackupResult;

// A complete copy of the chain is replaced at this age.
inline constexpr absl::Duration kFullCopyAge = absl::Hours(24 * 7);

// A cell as text (toInt, for a count cell, is the checks' in checks.h).
std::string cellText(const ch::Value& v);

// The base and chain of the next part: both empty for a complete copy.
std::pair<std::string, std::vector<std::string>> chooseBase(const std::string& root, install::Sys& sys,
                                                            base::Time start, const BackupOptions& opts);
// Backs orvanel.events up onto the backups disk as name, on base when given.
base::Result<backup::ClickHouse> backupClickHouse(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                                  const ch::Client& client, const std::string& name,
                                                  const std::string& base);
// A BACKUP or RESTORE that ClickHouse runs within a request of its own, on a
// thread of its own, under an id of ours: the request's answer says when it
// ends, and system.backups knows it by that id meanwhile.
struct BackupOp {
  struct Answer;
  std::string id;
  std::shared_ptr<Answer> answer;
};
// Starts stmt (BACKUP or RESTORE, without ASYNC or SETTINGS) with settings
// ("k = v, ..."; may be empty) and the operation's id. The request ends with
// ctx, ClickHouse's operation maybe not.
base::Result<BackupOp> startBackupOp(const base::Context& ctx, const ch::Client& client, std::string_view stmt,
                                     std::string_view settings = "");
// Until the operation's request is answered (a line every 30 s while not),
// then its end as system.backups has it; followed there when the request
// ended before it.
base::Status waitBackupOp(const base::Context& ctx, install::Log& log, const ch::Client& client, const BackupOp& op,
                          std::string_view done);
// Follows the operation id in system.backups until done.
base::Status followBackupOp(const base::Context& ctx, install::Log& log, const ch::Client& client,
                            const std::string& id, std::string_view done);
// Lets an operation an interrupt stopped following end (a minute at most,
// on a context of its own): ClickHouse goes on with it, and what it makes
// must not come after the caller's clearing up.
void settleBackupOp(const ch::Client& client, const BackupOp& op, std::string_view done);
// The run's ClickHouse phase: the part made and recorded in m and r.
base::Status clickHousePart(const base::Context& ctx, const std::string& root, install::Sys& sys, BackupOptions& opts,
                            base::Time start, backup::Manifest& m, BackupResult& r);

// The directory of the part of the backup named name.
std::string partDir(const std::string& root, const std::string& name);
// The base named in a part's ".backup" file, or empty.
std::string partBase(const std::string& dir);
// Removes the part of a backup from the backups disk, beneath the disk's
// handle and never through a link; a part that is not there is no error.
base::Status removeOnBackupsDisk(const std::string& root, const std::string& name);
// How many of the newest archives in dir hold the chain of the newest part.
int currentChain(const std::string& root, const install::Sys& sys, const std::string& dir);

}  // namespace orvanel::backup
