// What one host can tell of the cluster's shards: per shard the first
// replica in step with its figures (or why none is), this node's insert
// queue towards the shards, the Distributed table's shard count and whether
// a volume is in the events table's policy; and the doctor's rows over them.
//
//   for (const auto& r : ReadShards(ctx, &own, DataNodeOpener(root), local))
//     if (!r.Error.empty()) ... "cluster shard N" fails ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"

namespace orvanel::cluster::host {

struct ShardReport {
  int64_t Shard = 0;
  std::vector<std::string> Nodes;  // this host's node first
  std::string Node;                // the replica read: the first in step
  int64_t ActiveReplicas = 0;
  int64_t TotalReplicas = 0;
  int64_t Delay = 0;
  int64_t Queue = 0;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  int64_t Parts = 0;
  std::string Error;  // set exactly when no replica is in step
};

// The insert queue of this node's events_all.
struct DistQueue {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t BrokenFiles = 0;
  int64_t Errors = 0;
  bool Blocked = false;
  std::string LastError;
};

// Reaches another node's ClickHouse.
using NodeOpener = std::function<base::Result<ch::Client>(const cluster::Node&)>;

// One report per shard, ascending; never fails as a whole. own may be null.
std::vector<ShardReport> ReadShards(const base::Context& ctx, const ch::Client* own, const NodeOpener& open,
                                    const cluster::Local& local);
// The error's text, without the request part of a failed HTTP request.
std::string brief(const base::Error& err);

struct ShardFigures {
  int64_t Rows = 0;
  int64_t Bytes = 0;
  int64_t Parts = 0;
};
base::Result<ShardFigures> shardFigures(const base::Context& ctx, const ch::Client& c);
base::Result<DistQueue> ReadDistQueue(const base::Context& ctx, const ch::Client& c);
struct DistShards {
  bool Exists = false;  // orvanel.events_all
  int64_t Shards = 0;   // what ClickHouse's cluster "orvanel" lists
};
base::Result<DistShards> distributedShards(const base::Context& ctx, const ch::Client& c);
base::Result<bool> hasVolume(const base::Context& ctx, const ch::Client& c, std::string_view volume);
// This host's cluster file names a node with the ingest role and not the
// data role; false for anything else, errors included.
bool IngestNode(std::string_view root);

// The statements of the readers above, as sent.
std::string shardFiguresSQL();
std::string distQueueSQL();
std::string distributedShardsSQL();
std::string hasVolumeSQL(std::string_view volume);

ORV_JSON_NAMED(ShardReport, "install.ShardReport", F("shard", &ShardReport::Shard), F("nodes", &ShardReport::Nodes),
               F("node", &ShardReport::Node, kOmitEmpty), F("active_replicas", &ShardReport::ActiveReplicas),
               F("total_replicas", &ShardReport::TotalReplicas), F("delay_s", &ShardReport::Delay),
               F("queue", &ShardReport::Queue), F("rows", &ShardReport::Rows), F("bytes", &ShardReport::Bytes),
               F("parts", &ShardReport::Parts), F("error", &ShardReport::Error, kOmitEmpty))
ORV_JSON_NAMED(DistQueue, "install.DistQueue", F("files", &DistQueue::Files), F("bytes", &DistQueue::Bytes),
               F("broken_files", &DistQueue::BrokenFiles), F("errors", &DistQueue::Errors),
               F("blocked", &DistQueue::Blocked, kOmitEmpty), F("last_error", &DistQueue::LastError, kOmitEmpty))

}  // namespace orvanel::cluster::host
