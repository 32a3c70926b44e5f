// Configuration rollouts: one group moved from one version of one
// configuration to another, canaries first, then batches. Each offered agent
// must report the new configuration and then stay healthy for a health
// window; more failures than allowed halt the rollout and send the agents on
// the new version back. A rollout has no timer: it moves at check-ins, at
// reads of the list and at starts. While it lives, resolution gives `to` to
// the agents it offered it to and `from` to the rest; when it ends, the
// group's reference is settled. The list lives in agent-config-rollouts.json.
//
//   auto r = reg->StartConfigRollout("web", "app", 2, agents, {.canary_percent = 20}, "alice");
//   auto [changed, ended] = *reg->ConfigRolloutCheckin(id, report);   // each check-in
//   reg->StopConfigRollout(r->id, "rollback", "alice");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::deploy {

inline constexpr std::string_view kConfigRolloutsDoc = "agent-config-rollouts.json";
inline constexpr size_t kMaxConfigRollouts = 30;

struct ConfigRolloutOptions {
  std::vector<std::string> canary;  // agent ids; when given, canary_percent is not used
  int64_t canary_percent = 0;
  int64_t batch_percent = 0;
  bool pause = false;
  int64_t wait_s = 0;
  int64_t health_s = 0;
  int64_t max_failures = 0;
  int64_t timeout_s = 0;

  // The options with the defaults filled in, and the first bound they break
  // (the filled-in options either way).
  std::pair<ConfigRolloutOptions, base::Status> WithDefaults() const;
  bool operator==(const ConfigRolloutOptions&) const = default;
};
ORV_JSON_NAMED(ConfigRolloutOptions, "deploy.ConfigRolloutOptions",
               F("canary", &ConfigRolloutOptions::canary, kOmitEmpty),
               F("canary_percent", &ConfigRolloutOptions::canary_percent),
               F("batch_percent", &ConfigRolloutOptions::batch_percent), F("pause", &ConfigRolloutOptions::pause),
               F("wait_s", &ConfigRolloutOptions::wait_s), F("health_s", &ConfigRolloutOptions::health_s),
               F("max_failures", &ConfigRolloutOptions::max_failures),
               F("timeout_s", &ConfigRolloutOptions::timeout_s))

struct ConfigRolloutAgent {
  std::string id;
  std::string name;
  int64_t stage = 0;  // 1 the canaries, 2 and up the batches, 0 left out
  std::string state;  // pending skipped offered applied healthy failed "rolling back" "rolled back"
  std::string why;
  std::string hash;  // the whole configuration it should run, taken at its first report after the offer
  json::Stamp offered;
  json::Stamp applied;
  json::Stamp done;
  std::vector<std::string> failing;  // this configuration's inputs already failed at that report
  bool operator==(const ConfigRolloutAgent&) const = default;
};
ORV_JSON_NAMED(ConfigRolloutAgent, "deploy.ConfigRolloutAgent", F("id", &ConfigRolloutAgent::id),
               F("name", &ConfigRolloutAgent::name), F("stage", &ConfigRolloutAgent::stage, kOmitEmpty),
               F("state", &ConfigRolloutAgent::state), F("why", &ConfigRolloutAgent::why, kOmitEmpty),
               F("hash", &ConfigRolloutAgent::hash, kOmitEmpty),
               F("offered", &ConfigRolloutAgent::offered, kOmitEmpty),
               F("applied", &ConfigRolloutAgent::applied, kOmitEmpty),
               F("done", &ConfigRolloutAgent::done, kOmitEmpty),
               F("failing", &ConfigRolloutAgent::failing, kOmitEmpty))

// What one agent's check-in tells the rollouts.
struct configReport {
  std::string current;      // the hash the agent runs
  std::string want;         // the hash resolution gives it, before the rollouts move
  std::string rolledBack;   // the hash it tried and went back from
  std::string configError;  // its configuration error
  std::vector<std::string> failed;  // ids of its failed inputs, as it names them
};

// The report of a check-in request; want is the hash of the configuration
// resolution gives the agent before the rollouts move.
configReport configReportOf(const agent::CheckinRequest& req, std::string want);

struct ConfigRollout {
  std::string id;
  std::string group;
  std::string config;
  int64_t from = 0;  // 0: the group did not run the configuration
  int64_t to = 0;
  ConfigRolloutOptions options;
  std::string state;  // running paused done halted "rolled back"
  std::string why;
  int64_t stage = 0;  // the stage last offered
  int64_t failures = 0;
  absl::Time started = base::kZeroTime;
  json::Stamp ended;
  std::string by;
  json::Stamp stage_done;  // the wait before the next stage counts from here
  bool continued = false;
  std::vector<ConfigRolloutAgent> agents;

  // "running" or "paused".
  bool active() const { return state == "running" || state == "paused"; }
  // Active, or an agent is still rolling back.
  bool live() const;
  // to for an agent offered, applied or healthy; from otherwise.
  int64_t versionFor(std::string_view agent_id) const;
  // The highest stage of any agent.
  int64_t Stages() const;

  // ---- the moves, with the registry's time ----
  void assignStages();
  void observe(size_t i, absl::Time now, const configReport& rep);
  void advance(absl::Time now);
  void fail(size_t i, absl::Time now, std::string why);
  void end(absl::Time now, std::string_view state, std::string why);
  bool operator==(const ConfigRollout&) const = default;
};
ORV_JSON_NAMED(ConfigRollout, "deploy.ConfigRollout", F("id", &ConfigRollout::id), F("group", &ConfigRollout::group),
               F("config", &ConfigRollout::config), F("from", &ConfigRollout::from), F("to", &ConfigRollout::to),
               F("options", &ConfigRollout::options), F("state", &ConfigRollout::state),
               F("why", &ConfigRollout::why, kOmitEmpty), F("stage", &ConfigRollout::stage),
               F("failures", &ConfigRollout::failures), F("started", &ConfigRollout::started),
               F("ended", &ConfigRollout::ended, kOmitEmpty), F("by", &ConfigRollout::by, kOmitEmpty),
               F("stage_done", &ConfigRollout::stage_done, kOmitEmpty),
               F("continued", &ConfigRollout::continued, kOmitEmpty), F("agents", &ConfigRollout::agents))

// The first active rollout of that group and configuration, in document
// order, or null.
const ConfigRollout* runningConfigRollout(const std::vector<ConfigRollout>& rollouts, std::string_view group,
                                          std::string_view config);

// agent-config-rollouts.json as the cache keeps it: the list, and whether
// any rollout lives, so that a check-in of a quiet fleet walks no agents.
struct ConfigRolloutList {
  std::vector<ConfigRollout> list;
  bool live = false;
};
base::Status FromJSON(const json::Value& v, ConfigRolloutList* out);

// What a check-in learns of the rollouts.
struct ConfigRolloutStep {
  bool changed = false;               // resolve the agent's configuration again
  std::vector<ConfigRollout> ended;   // to audit
};

}  // namespace orvanel::deploy
