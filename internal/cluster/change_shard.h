// What a shard removal knows and moves, and the number and text forms the
// change planners share. The planners themselves are reached through
// PlanChange (change.h).
//
//   auto shard = cluster::ParseShard(" shard-3 ");   // 3
//   cluster::humanBytes(5368709120);                 // "5.0 GiB"
//   cluster::plural(1234567, "event");               // "1,234,567 events"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::cluster {

// One event host on the shard being removed.
struct HostFact {
  std::string Host;
  uint64_t Hash = 0;  // ClickHouse's cityHash64 of Host, the Distributed table's sharding key
  int64_t Rows = 0;
  int64_t RawBytes = 0;
};

// The room of the events table's first storage volume on a receiving node.
struct DiskFact {
  int64_t Free = 0;
  int64_t Total = 0;
  std::string Error;  // empty when read
};

// What the runner counted of the shard to remove before planning.
struct ShardFacts {
  int64_t Shard = 0;
  std::string Read;   // the replica whose figures these are; empty when none was read
  std::string Error;  // why none was read
  int64_t Rows = 0;
  int64_t Bytes = 0;  // on disk
  std::vector<HostFact> Hosts;  // by host name
  std::map<std::string, DiskFact> Disks;
  int64_t Rate = 0;  // events per second; below 1: not measured
};

struct ShardHostMove {
  std::string Host;
  int64_t Rows = 0;
  int64_t RawBytes = 0;
  int64_t To = 0;
};

struct TargetNode {
  std::string Node;
  int64_t Free = 0;
  int64_t Total = 0;
  int64_t After = 0;  // free less the shard's share; may be negative
  std::string Error;
};

struct ShardTarget {
  int64_t Shard = 0;
  int64_t Hosts = 0;
  int64_t Rows = 0;
  int64_t Bytes = 0;  // the estimated share of the on-disk bytes
  std::vector<TargetNode> Nodes;
};

// What moves where in a shard removal.
struct ShardMove {
  int64_t Shard = 0;
  std::string Read;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  int64_t Raw = 0;
  std::vector<ShardHostMove> Hosts;  // most events first, ties by name
  std::vector<ShardTarget> Targets;
  int64_t Seconds = 0;
  int64_t Rate = 0;
};

// A shard argument: blanks around it and a leading "shard-" dropped, then a
// decimal number of at least 1.
base::Result<int64_t> ParseShard(std::string_view arg);
// "shard-" and the number, as the operations steps name a shard.
std::string ShardName(int64_t shard);

// The text forms of plans.
// "1, 3, 4"; "" for none.
std::string intList(const std::vector<int64_t>& shards);
// "no shard", "shard 2", "shards 1, 3".
std::string shardWords(const std::vector<int64_t>& shards);
// "1 host", "0 hosts", "1,234,567 events".
std::string plural(int64_t n, std::string_view word);
// "-1,234,567".
std::string groupDigits(int64_t n);
// "1023 B", "1.0 KiB", "1024.0 KiB", "5.0 GiB".
std::string humanBytes(int64_t n);
// "under a minute", "about a minute", "about 120 minutes", "about 2 hours".
std::string humanDuration(int64_t seconds);

ORV_JSON_NAMED(ShardHostMove, "cluster.ShardHostMove", F("host", &ShardHostMove::Host),
               F("rows", &ShardHostMove::Rows), F("raw_bytes", &ShardHostMove::RawBytes),
               F("to", &ShardHostMove::To))
ORV_JSON_NAMED(TargetNode, "cluster.TargetNode", F("node", &TargetNode::Node), F("free", &TargetNode::Free),
               F("total", &TargetNode::Total), F("after", &TargetNode::After),
               F("error", &TargetNode::Error, kOmitEmpty))
ORV_JSON_NAMED(ShardTarget, "cluster.ShardTarget", F("shard", &ShardTarget::Shard), F("hosts", &ShardTarget::Hosts),
               F("rows", &ShardTarget::Rows), F("bytes", &ShardTarget::Bytes), F("nodes", &ShardTarget::Nodes))
ORV_JSON_NAMED(ShardMove, "cluster.ShardMove", F("shard", &ShardMove::Shard), F("read_on", &ShardMove::Read, kOmitEmpty),
               F("rows", &ShardMove::Rows), F("bytes", &ShardMove::Bytes), F("raw_bytes", &ShardMove::Raw),
               F("hosts", &ShardMove::Hosts), F("targets", &ShardMove::Targets), F("seconds", &ShardMove::Seconds),
               F("rate", &ShardMove::Rate))

}  // namespace orvanel::cluster
