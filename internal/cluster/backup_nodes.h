// Which node backs up each shard's events, and how each shard's last backup
// went, for clusters of two or more shards (with one shard the leader alone
// backs up the events and nothing here is written).
//
// "cluster/backup-nodes.json" holds the leader's choice per shard, stamped
// with the leader's lease term; "cluster/backups/shard-N.json" the outcome of
// shard N's last backup, written by the node that took it.
//
//   auto node = cluster::BackupNode(store, holder, self_shard, absl::Now(), m);
//   if (node && *node == self) ... take the nightly backup ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"
#include "internal/state/store.h"

namespace orvanel::cluster {

inline constexpr std::string_view kBackupNodesDoc = "cluster/backup-nodes.json";

// The leader's choice of node per shard.
struct BackupNodes {
  std::string Leader;
  int64_t Term = 0;  // the writer's lease term
  json::Stamp Updated;
  std::map<std::string, std::string> Shards;  // shard number in decimal to node
};

// One shard's last backup; the fields after Node are those of the node's own
// status record of it.
struct ShardBackup {
  int Shard = 0;
  std::string Node;
  std::string Name;
  base::Time Time = base::kZeroTime;
  bool OK = false;
  bool ClickHouse = false;
  int64_t Size = 0;
  std::string Copy;
  bool Copied = false;
  std::string CopyError;
  std::string Error;
};

// "cluster/backups/shard-N.json".
std::string ShardBackupDoc(int64_t shard);

// A record of a later lease term is in place: this writer lost the lease.
inline constexpr base::Kind kErrLaterTerm{"later_term", "a later leader wrote the shards' backup nodes",
                                          base::Category::kConflict};

// Records the leader's choice: nothing is written when the stored record of
// the same leader names the same nodes and is under 5 minutes old, and a
// record of a higher term is never replaced (kErrLaterTerm). A lost race
// is no error; term 0 (the lease not held) writes nothing (kErrFenced).
base::Status WriteBackupNodes(state::Store& store, std::string_view leader, int64_t term,
                              const std::map<int64_t, std::string>& shards, base::Time now);
// The node that backs up the shard: the leader when it holds the shard,
// else the node a record at most 15 minutes old names (the given leader's
// first), else the shard's first node by name. A record that cannot be
// read still gives the first name, with the error.
struct BackupNodeAnswer {
  std::string node;
  base::Status err = base::kOk;  // set beside node when the record could not be read
};
base::Result<BackupNodeAnswer> BackupNode(state::Store& store, std::string_view leader, int64_t shard,
                                          base::Time now, const Membership& membership);
// Written whatever version is stored: the last backup of the shard wins.
base::Status WriteShardBackup(state::Store& store, const ShardBackup& record);
// The shards' records in the order given; missing ones left out.
base::Result<std::map<int, ShardBackup>> ReadShardBackups(state::Store& store, const std::vector<int>& shards);

ORV_JSON_NAMED(BackupNodes, "cluster.BackupNodes", F("leader", &BackupNodes::Leader),
               F("term", &BackupNodes::Term, kOmitEmpty), F("updated", &BackupNodes::Updated),
               F("shards", &BackupNodes::Shards))
ORV_JSON_NAMED(ShardBackup, "cluster.ShardBackup", F("shard", &ShardBackup::Shard), F("node", &ShardBackup::Node),
               F("name", &ShardBackup::Name, kOmitEmpty), F("time", &ShardBackup::Time), F("ok", &ShardBackup::OK),
               F("clickhouse", &ShardBackup::ClickHouse), F("size", &ShardBackup::Size, kOmitEmpty),
               F("copy", &ShardBackup::Copy, kOmitEmpty), F("copied", &ShardBackup::Copied, kOmitEmpty),
               F("copy_error", &ShardBackup::CopyError, kOmitEmpty), F("error", &ShardBackup::Error, kOmitEmpty))

}  // namespace orvanel::cluster
