// The fleet view over the registry: one row per agent from its record, the
// groups that apply to it, the fleet-wide settings and its latest check-in
// sample; the selection of a parsed query; the counts over the whole fleet;
// and the status report's row on whether agents keep checking in. The
// samples are the check-in's to keep; callers pass them in.
//
//   auto rows = reg->FleetRows(samples, now);
//   auto picked = selectFleet(*rows, query, now);
#pragma once

#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/time/time.h>

#include "internal/deploy/fleet_query.h"
#include "internal/deploy/fleet_rows.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

// The latest check-in of one agent.
struct Sample {
  absl::Time at = base::kZeroTime;
  fleetStatus sum;
};
using Samples = absl::flat_hash_map<std::string, Sample>;  // by agent id

// The kept rows of the query, sorted.
std::vector<fleetRow> selectFleet(const std::vector<fleetRow>& rows, const fleetQuery& q, absl::Time now);
// The same, moving the kept rows out of rows.
std::vector<fleetRow> selectFleet(std::vector<fleetRow>&& rows, const fleetQuery& q, absl::Time now);
// Per status, version ("unknown" for none), group ("none" for none), os and
// proxy state, over every row; only names with a count.
json::Value fleetCounts(const std::vector<fleetRow>& rows);

// A row of the engine's status report.
struct AgentsCheck {
  std::string Name = "agents";
  std::string Status;  // "ok", "warn" or "skip"
  std::string Message;
  std::string Fix;
};
ORV_JSON_NAMED(AgentsCheck, "deploy.AgentsCheck", F("name", &AgentsCheck::Name), F("status", &AgentsCheck::Status),
               F("message", &AgentsCheck::Message), F("fix", &AgentsCheck::Fix, kOmitEmpty))

}  // namespace orvanel::deploy
