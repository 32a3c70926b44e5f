// The events table of a restore: the backup restored by ClickHouse into a
// scratch table next to the live one while the engine still runs, then,
// with the engine stopped, swapped in by EXCHANGE (or, on a replicated live
// table, partition by partition so the other replicas follow). The replaced
// events stay in events_pre_restore until DropReplaced.
//
//   ORV_CHECK(backup::stageClickHouse(ctx, log, client, *m.ClickHouse, false));
//   ...the trees swapped...
//   ORV_CHECK(backup::swapClickHouse(ctx, log, client, *m.ClickHouse, false));
#pragma once

#include <string>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/backup/backup_clickhouse.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/install/log.h"

namespace orvanel::backup {

inline constexpr std::string_view kReplacedTable = "events_pre_restore";

// A RESTORE into the scratch table that ClickHouse runs while the caller goes
// on; waitScratch tells it and waits for it.
struct ScratchRestore {
  backup::BackupOp op;    // the RESTORE
  std::string statement;  // as the log shows it
  std::string made;       // how the scratch table was created, when it was
  bool ended = false;     // waited on
};
base::Result<ScratchRestore> startScratch(const base::Context& ctx, const ch::Client& client,
                                          const backup::ClickHouse& part, bool replicated);
// On a failure the scratch table is dropped.
base::Status waitScratch(const base::Context& ctx, install::Log& log, const ch::Client& client,
                         const backup::ClickHouse& part, ScratchRestore& op);
// Waits, telling nothing, for a RESTORE given up on to end, so that the drop
// after it leaves no table behind.
void settleScratch(const base::Context& ctx, const ch::Client& client, ScratchRestore& op);
base::Status stageClickHouse(const base::Context& ctx, install::Log& log, const ch::Client& client,
                             const backup::ClickHouse& part, bool replicated);
bool tableExists(const base::Context& ctx, const ch::Client& client, const std::string& database,
                 const std::string& table);
// Whether system.replicas has the table (false on any error).
bool readReplica(const base::Context& ctx, const ch::Client& client, const std::string& database,
                 const std::string& table);
base::Status swapClickHouse(const base::Context& ctx, install::Log& log, const ch::Client& client,
                            const backup::ClickHouse& part, bool replicated);
// live, scratch and replaced are quoted names (`db`.`t`).
base::Status swapPartitions(const base::Context& ctx, install::Log& log, const ch::Client& client,
                            const std::string& database, const std::string& live, const std::string& scratch,
                            const std::string& replaced);
// The active partition ids of the table, ascending.
base::Result<std::vector<std::string>> partitions(const base::Context& ctx, const ch::Client& client,
                                                  const std::string& database, const std::string& table);
// Drops the scratch table under a context of its own; a failure only warns.
void dropScratch(install::Log& log, const ch::Client* client, const backup::ClickHouse* part);
void waitClickHouse(const base::Context& ctx, const ch::Client& client, absl::Duration limit);
void reconcileRestored(const base::Context& ctx, install::Log& log, const ch::Client& client,
                       const std::string& database);
// Frees the disk of the events a restore replaced.
base::Status DropReplaced(const base::Context& ctx, const std::string& root, const ch::Client* client);

}  // namespace orvanel::backup
