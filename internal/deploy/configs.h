// Versioned agent configurations: named lists of inputs that groups run at a
// chosen version. Every save that changes the inputs makes the next version;
// older ones stay (up to 50, sparing those in use) so that a group can keep
// one and a rollout can go back to it. The list lives in agent-configs.json.
//
//   auto saved = reg->SaveConfig("app", "web logs", inputs, /*base=*/0, "first", "alice");
//   auto again = reg->SaveConfig("app", "", changed, saved->version.version, "", "alice");
//   // a stale base gives ErrConfigChanged
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/config.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

inline constexpr std::string_view kConfigsDoc = "agent-configs.json";
inline constexpr size_t kMaxConfigs = 200;
inline constexpr size_t kMaxConfigInputs = 100;
inline constexpr size_t kMaxConfigVersions = 50;
inline constexpr size_t kMaxConfigText = 2000;

// The editor started from a version that is no longer the newest.
inline constexpr base::Kind ErrConfigChanged{"agent_config_changed",
                                             "the configuration changed since it was opened; open it again",
                                             base::Category::kConflict};

struct ConfigVersion {
  int64_t version = 0;
  std::vector<agent::Input> inputs;
  std::string note;
  absl::Time created = base::kZeroTime;
  std::string by;
  bool operator==(const ConfigVersion&) const = default;
};
ORV_JSON_NAMED(ConfigVersion, "deploy.ConfigVersion", F("version", &ConfigVersion::version),
               F("inputs", &ConfigVersion::inputs), F("note", &ConfigVersion::note, kOmitEmpty),
               F("created", &ConfigVersion::created), F("by", &ConfigVersion::by, kOmitEmpty))

struct Configuration {
  std::string name;
  std::string description;
  std::vector<ConfigVersion> versions;  // oldest first
  absl::Time updated = base::kZeroTime;
  std::string updated_by;

  // The newest version, or null when there is none.
  const ConfigVersion* Latest() const { return versions.empty() ? nullptr : &versions.back(); }
  const ConfigVersion* Version(int64_t number) const;
  bool operator==(const Configuration&) const = default;
};
ORV_JSON_NAMED(Configuration, "deploy.Configuration", F("name", &Configuration::name),
               F("description", &Configuration::description, kOmitEmpty),
               F("versions", &Configuration::versions), F("updated", &Configuration::updated),
               F("updated_by", &Configuration::updated_by, kOmitEmpty))

// One problem of a configuration's inputs: the input's place from 0 (-1 for
// the whole list) with the field and sentence of the input's own check.
struct InputProblem {
  int64_t input = 0;
  std::string field;
  std::string message;
  bool operator==(const InputProblem&) const = default;
};
ORV_JSON_NAMED(InputProblem, "deploy.InputProblem", F("input", &InputProblem::input),
               F("field", &InputProblem::field), F("message", &InputProblem::message))

// Every problem of the inputs, in order; empty when they are sound.
std::vector<InputProblem> CheckInputs(const std::vector<agent::Input>& inputs);

// The configuration as saved and the version that is now its newest.
struct SavedConfig {
  Configuration config;
  ConfigVersion version;
};

// The version of that number of the named configuration, or null.
const ConfigVersion* findVersion(const std::vector<Configuration>& configs, std::string_view name, int64_t number);
// Same length, and each input equal to the one at its place.
bool sameInputs(const std::vector<agent::Input>& a, const std::vector<agent::Input>& b);

}  // namespace orvanel::deploy
