// What groups and resolution read of the versioned agent configurations and
// their rollouts: the documents' records, the version lookup and the
// rollout's choice of version for one agent. Saving configurations and
// moving rollouts belong to the fleet's own code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/config.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

inline constexpr std::string_view kConfigsDoc = "agent-configs.json";
inline constexpr std::string_view kConfigRolloutsDoc = "agent-config-rollouts.json";

struct ConfigVersion {
  int64_t version = 0;
  std::vector<agent::Input> inputs;
  std::string note;
  absl::Time created = base::kZeroTime;
  std::string by;
};
ORV_JSON_NAMED(ConfigVersion, "deploy.ConfigVersion", F("version", &ConfigVersion::version),
               F("inputs", &ConfigVersion::inputs), F("note", &ConfigVersion::note, kOmitEmpty),
               F("created", &ConfigVersion::created), F("by", &ConfigVersion::by, kOmitEmpty))

struct Configuration {
  std::string name;
  std::string description;
  std::vector<ConfigVersion> versions;
  absl::Time updated = base::kZeroTime;
  std::string updated_by;
};
ORV_JSON_NAMED(Configuration, "deploy.Configuration", F("name", &Configuration::name),
               F("description", &Configuration::description, kOmitEmpty),
               F("versions", &Configuration::versions), F("updated", &Configuration::updated),
               F("updated_by", &Configuration::updated_by, kOmitEmpty))

// The version of that number of the named configuration, or null.
const ConfigVersion* findVersion(const std::vector<Configuration>& configs, std::string_view name, int64_t number);

// The fields of a rollout agent that resolution reads.
struct ConfigRolloutAgent {
  std::string id;
  std::string name;
  std::string state;
};
ORV_JSON_NAMED(ConfigRolloutAgent, "deploy.ConfigRolloutAgent", F("id", &ConfigRolloutAgent::id),
               F("name", &ConfigRolloutAgent::name), F("state", &ConfigRolloutAgent::state))

// The fields of a configuration rollout that resolution reads; the rollouts'
// own code keeps the rest of the record.
struct ConfigRollout {
  std::string id;
  std::string group;
  std::string config;
  int64_t from = 0;
  int64_t to = 0;
  std::string state;
  std::vector<ConfigRolloutAgent> agents;

  // "running" or "paused".
  bool active() const { return state == "running" || state == "paused"; }
  // to for an agent offered, applied or healthy; from otherwise.
  int64_t versionFor(std::string_view agent_id) const;
};
ORV_JSON_NAMED(ConfigRollout, "deploy.ConfigRollout", F("id", &ConfigRollout::id), F("group", &ConfigRollout::group),
               F("config", &ConfigRollout::config), F("from", &ConfigRollout::from), F("to", &ConfigRollout::to),
               F("state", &ConfigRollout::state), F("agents", &ConfigRollout::agents))

// The first active rollout of that group and configuration, in document
// order, or null.
const ConfigRollout* runningConfigRollout(const std::vector<ConfigRollout>& rollouts, std::string_view group,
                                          std::string_view config);

}  // namespace orvanel::deploy
