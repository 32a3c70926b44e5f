// The order in which a cluster's nodes upgrade: the witness first, then the
// data nodes one replica of each shard at a time with the leader last, then
// the ingest nodes; each row says whether the node already runs the newest
// engine version any node reports, and why it stands where it stands. Pure:
// it reads and writes nothing.
//
//   auto order = upgrade::UpgradeOrder(lease_holder, records, membership);
//   for (const auto& s : order) if (!s.Done) ...   // the first still to go
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cluster/membership.h"
#include "internal/cluster/versions.h"
#include "internal/json/json.h"

namespace orvanel::upgrade {

struct UpgradeStep {
  int64_t Step = 0;
  std::string Node;
  std::string Addr;
  std::string Role;  // "witness", "data" or "ingest"
  int64_t Shard = 0;
  bool Leader = false;
  std::string Engine;
  bool Done = false;
  std::string Why;
};

// leader is the live lease holder's name, empty when none is known.
std::vector<UpgradeStep> UpgradeOrder(std::string_view leader,
                                      const std::map<std::string, cluster::NodeVersions>& records,
                                      const cluster::Membership& membership);

ORV_JSON_NAMED(UpgradeStep, "install.UpgradeStep", F("step", &UpgradeStep::Step), F("node", &UpgradeStep::Node),
               F("addr", &UpgradeStep::Addr), F("role", &UpgradeStep::Role), F("shard", &UpgradeStep::Shard, kOmitEmpty),
               F("leader", &UpgradeStep::Leader, kOmitEmpty), F("engine", &UpgradeStep::Engine, kOmitEmpty),
               F("done", &UpgradeStep::Done), F("why", &UpgradeStep::Why))

}  // namespace orvanel::upgrade
