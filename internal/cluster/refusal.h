// Records the change planners and the TLS planners share: a reason not to run
// a step and one node's ClickHouse as probed; the upgrade round they read is
// versions.h's.
#pragma once

#include <cstdint>
#include <string>

#include "internal/cluster/versions.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::cluster {

// One reason not to run a change or a TLS step now, with what to do first.
struct Refusal {
  std::string Why;
  std::string First;
  bool Forced = false;  // gives way to --force; TLS refusals never set it
};

// One node's ClickHouse as probed: its events replica's health.
struct ReplicaFact {
  bool Answering = false;
  bool ReadOnly = false;  // or the events table is not replicated there
  int64_t Delay = 0;      // seconds behind
  std::string Error;
};

ORV_JSON_NAMED(Refusal, "cluster.Refusal", F("why", &Refusal::Why), F("first", &Refusal::First),
               F("forced", &Refusal::Forced, kOmitEmpty))

}  // namespace orvanel::cluster
