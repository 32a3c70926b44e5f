// The change planner tests' fixtures: the memberships of testdata/plans, the
// facts of a healthy cluster around them, and the event hosts with their
// cityHash64 values (testdata/city_gen.py).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <absl/time/time.h>

#include "internal/cluster/change.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster::fixture {

inline std::string PlanFile(const std::string& name) {
  std::ifstream in(testutil::SourcePath("internal/cluster/testdata/plans") / name, std::ios::binary);
  if (!in) throw std::runtime_error("no plan fixture " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline absl::Time At(const char* rfc3339) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) throw std::runtime_error(err);
  return t;
}

inline const absl::Time kNow = At("2026-03-01T12:00:00Z");

// Two shards (n1, n2 on shard 1 with Keepers 1 and 2; n3, n4, n5 on shard
// 2), the witness w1 with Keeper 3 and the ingest node in1, which the change
// runs on; every Keeper and replica answers and every engine was just heard.
inline ChangeFacts Healthy(const std::string& file = "membership.json") {
  auto m = Parse(PlanFile(file));
  if (!m) throw std::runtime_error(m.error().message());
  ChangeFacts f;
  f.Membership = *m;
  f.This = "in1";
  f.Leader = "n2";
  f.Now = kNow;
  for (const Node& n : f.Membership.Nodes) {
    if (n.KeeperID != 0) f.Keepers[n.KeeperID] = {true, n.KeeperID == 1 ? "leader" : "follower", ""};
    if (n.HasRole(kRoleEngine)) {
      f.Replicas[n.Name] = {true, false, 0, ""};
      f.Seen[n.Name] = kNow - absl::Minutes(1);
    }
  }
  return f;
}

inline Node& nodeOf(ChangeFacts& f, const std::string& name) {
  for (Node& n : f.Membership.Nodes) {
    if (n.Name == name) return n;
  }
  throw std::runtime_error("no node " + name);
}

// host -> cityHash64(host), from ClickHouse and PyPI clickhouse-cityhash.
inline std::map<std::string, uint64_t> CityHashes() {
  std::ifstream in(testutil::SourcePath("internal/cluster/testdata/city_hashes.txt"));
  std::map<std::string, uint64_t> out;
  std::string host;
  uint64_t h = 0;
  while (in >> host >> h) out[host] = h;
  return out;
}

}  // namespace orvanel::cluster::fixture
