// Group upgrades: the agents of one group moved to a new agent version a
// batch at a time, each watched for a health window, stopping at the first
// failure and telling an agent that failed after its upgrade to go back.
// One document, agent-rollouts.json, oldest first; one running in the fleet.
// Rollouts have no timer: check-ins, listings and starts move them.
//
//   auto r = deploy::StartRollout(*reg, "web", "1.5.0", candidates, {.Batch = 2}, "alice");
//   auto answer = deploy::RolloutCheckin(*reg, agent_id, deploy::ReportOf(req));
//   if (answer->rollback) ...  // send "rollback_upgrade"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/base/error.h"
#include "internal/deploy/records.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

class Registry;

inline constexpr std::string_view kRolloutsDoc = "agent-rollouts.json";
inline constexpr size_t kRolloutsKept = 20;

struct RolloutOptions {
  int64_t Batch = 0;
  int64_t WaitS = 0;
  int64_t HealthS = 0;
  bool RequireEvents = false;
  int64_t TimeoutS = 0;

  // 0 is the default of each; out of bounds is a ValidationError.
  base::Result<RolloutOptions> WithDefaults() const;
  bool operator==(const RolloutOptions&) const = default;
};
ORV_JSON_NAMED(RolloutOptions, "deploy.RolloutOptions", F("batch", &RolloutOptions::Batch),
               F("wait_s", &RolloutOptions::WaitS), F("health_s", &RolloutOptions::HealthS),
               F("require_events", &RolloutOptions::RequireEvents), F("timeout_s", &RolloutOptions::TimeoutS))

struct RolloutAgent {
  std::string ID;
  std::string Name;
  std::string From;
  std::string State;
  std::string Why;
  int64_t Batch = 0;
  Stamp Offered;
  Stamp Upgraded;
  Stamp Done;
  std::vector<std::string> Failing;
  bool Seen = false;
  std::string Before;
  bool operator==(const RolloutAgent&) const = default;
};
ORV_JSON_NAMED(RolloutAgent, "deploy.RolloutAgent", F("id", &RolloutAgent::ID), F("name", &RolloutAgent::Name),
               F("from", &RolloutAgent::From, kOmitEmpty), F("state", &RolloutAgent::State),
               F("why", &RolloutAgent::Why, kOmitEmpty), F("batch", &RolloutAgent::Batch, kOmitEmpty),
               F("offered", &RolloutAgent::Offered, kOmitEmpty), F("upgraded", &RolloutAgent::Upgraded, kOmitEmpty),
               F("done", &RolloutAgent::Done, kOmitEmpty), F("failing", &RolloutAgent::Failing, kOmitEmpty),
               F("seen", &RolloutAgent::Seen, kOmitEmpty), F("before", &RolloutAgent::Before, kOmitEmpty))

// What an agent's check-in tells the group upgrades.
struct UpgradeReport {
  std::string version;
  std::vector<std::string> failing;  // inputs whose state is "failed"
  std::string config_error;
  int64_t events_sent = 0;
  std::string upgrade_state;
};
UpgradeReport ReportOf(const agent::CheckinRequest& req);

struct Rollout {
  std::string ID;
  std::string Group;
  std::string Version;
  RolloutOptions Options;
  std::string State;
  std::string Why;
  absl::Time Started = base::kZeroTime;
  Stamp Ended;
  std::string By;
  int64_t Batch = 0;
  Stamp LastHealthy;
  std::vector<RolloutAgent> Agents;

  void observe(RolloutAgent& e, const UpgradeReport& rep, absl::Time now);
  void advance(absl::Time now);
  void fail(RolloutAgent& e, absl::Time now, std::string why, bool go_back);
  void end(absl::Time now, std::string_view state, std::string why);
  bool operator==(const Rollout&) const = default;
};
ORV_JSON_NAMED(Rollout, "deploy.Rollout", F("id", &Rollout::ID), F("group", &Rollout::Group),
               F("version", &Rollout::Version), F("options", &Rollout::Options), F("state", &Rollout::State),
               F("why", &Rollout::Why, kOmitEmpty), F("started", &Rollout::Started),
               F("ended", &Rollout::Ended, kOmitEmpty), F("by", &Rollout::By, kOmitEmpty),
               F("batch", &Rollout::Batch), F("last_healthy", &Rollout::LastHealthy, kOmitEmpty),
               F("agents", &Rollout::Agents))

inline constexpr std::string_view kRolloutRunning = "a group upgrade is running; stop it or let it finish first";
// Another group upgrade runs; the routes answer 409.
inline constexpr base::Kind ErrRolloutRunning{"agent_rollout_running", kRolloutRunning, base::Category::kConflict};

base::Result<Rollout> StartRollout(Registry& r, std::string_view group, std::string_view version,
                                   std::vector<RolloutAgent> agents, RolloutOptions options, std::string_view by);
base::Result<Rollout> StopRollout(Registry& r, std::string_view id, std::string_view by);

struct RolloutOffer {
  std::string offer;  // the version to offer, or ""
  bool rollback = false;
};
base::Result<RolloutOffer> RolloutCheckin(Registry& r, std::string_view id, const UpgradeReport& report);
// Every rollout brought up to date, newest first.
base::Result<std::vector<Rollout>> Rollouts(Registry& r);

}  // namespace orvanel::deploy
