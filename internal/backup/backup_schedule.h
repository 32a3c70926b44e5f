// When the nightly backup runs and which node takes it: the time of day
// (HH:MM, local, 02:30 unless changed) kept in the install record and the
// timer unit, the next window of the timer's 30-minute random delay, and on
// a cluster the node that backs up this node's events.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/backup/backup_index.h"
#include "internal/ch/client.h"
#include "internal/install/log.h"
#include "internal/install/record.h"
#include "internal/install/sys.h"
#include "internal/state/store.h"

namespace orvanel::backup {

// Rewrites the install record and the timer; outside a rehearsal reloads
// systemd and restarts an enabled timer.
base::Status SetBackupSchedule(const base::Context& ctx, const std::string& root, install::Sys& sys,
                               std::string_view at);
// The installed timer's HH:MM, or empty.
std::string UnitBackupSchedule(const std::string& root);
// The next window [start, start + 30 minutes) in tz (the local zone).
std::pair<base::Time, base::Time> NextBackupWindow(std::string_view at, base::Time now,
                                                   absl::TimeZone tz = absl::LocalTimeZone());

// Who takes this node's nightly backup: on a cluster of one shard the lease
// holder alone; on several shards one data node per shard (the holder for
// its own); off a cluster, or when the cluster cannot be read, this node
// (with the failure, which the caller logs).
struct NightlyNode {
  std::string name;
  bool takes = true;
};
// The leader lease's holder as the lease reads it from the store: the node
// named and whether its lease still runs. The engine's lease is another
// room's; the backup command passes its reader in.
using LeaseHolderFunc = std::function<base::Result<std::pair<std::string, bool>>(state::Store&)>;
// client null: the installed one; holder empty: no live holder is known.
base::Result<NightlyNode> NightlyBackupNode(const base::Context& ctx, const std::string& root,
                                            const ch::Client* client = nullptr, const LeaseHolderFunc& holder = {});
// Records a run that backed up the events, or failed, as its shard's last
// backup in the cluster's store; warnings only, and nothing off a cluster
// of two or more shards or on a node without the data role.
void recordShardBackup(const base::Context& ctx, const std::string& root, install::Log& log,
                       const ch::Client* client, const BackupStatus& status);

// Sets "key" of the install record to value (removed when null), keeping
// every other member as stored; "no install found at %s: %w" when it cannot
// be read.
base::Status setRecordKey(const std::string& root, install::Sys& sys, std::string_view key, json::Value value);

}  // namespace orvanel::backup
