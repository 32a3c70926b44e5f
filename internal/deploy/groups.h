// Agent groups: what a set of agents collects and how it runs. The ordered
// list lives in agent-groups.json; the first group that applies to an agent
// gives it its settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/config.h"
#include "internal/deploy/records.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

inline constexpr std::string_view kGroupsDoc = "agent-groups.json";
inline constexpr size_t kMaxGroups = 200;

struct Match {
  std::vector<std::string> Names;  // shell globs over the agent's name
  std::vector<std::string> OS;
  std::vector<std::string> Tags;  // all must be carried

  bool Empty() const { return Names.empty() && OS.empty() && Tags.empty(); }
};
ORV_JSON_NAMED(Match, "deploy.Match", F("names", &Match::Names, kOmitEmpty), F("os", &Match::OS, kOmitEmpty),
               F("tags", &Match::Tags, kOmitEmpty))

struct ConfigRef {
  std::string Name;
  int64_t Version = 0;  // 0: added by a rollout that has not settled
  bool operator==(const ConfigRef&) const = default;
};
ORV_JSON_NAMED(ConfigRef, "deploy.ConfigRef", F("name", &ConfigRef::Name), F("version", &ConfigRef::Version))

struct Group {
  std::string Name;
  std::string Description;
  deploy::Match Match;
  std::vector<agent::Input> Inputs;
  agent::Settings Settings;
  // Absent in a request: the stored references stay; [] clears them.
  std::optional<std::vector<ConfigRef>> Configs;
  absl::Time Updated = base::kZeroTime;
  std::string UpdatedBy;

  // Moved agents take their group and the groups without rules; the others
  // take the groups whose rules match them.
  bool AppliesTo(const Agent& a) const;
  bool Matches(const Agent& a) const;
};
ORV_JSON_NAMED(Group, "deploy.Group", F("name", &Group::Name), F("description", &Group::Description, kOmitEmpty),
               F("match", &Group::Match), F("inputs", &Group::Inputs), F("settings", &Group::Settings),
               F("configs", &Group::Configs, kOmitEmpty), F("updated", &Group::Updated),
               F("updated_by", &Group::UpdatedBy, kOmitEmpty))

// agent-groups.json as the cache keeps it: the list, and each group's name
// globs compiled in lower case (none for one that does not read), so that a
// resolution matches without compiling.
struct GroupList {
  std::vector<Group> list;
  std::vector<std::vector<std::optional<agent::Glob>>> globs;
};
base::Status FromJSON(const json::Value& v, GroupList* out);
// Matches and AppliesTo with the group's compiled globs and the agent's name
// in lower case.
bool matchesWith(const Group& g, const std::vector<std::optional<agent::Glob>>& globs, const Agent& a,
                 std::string_view lower_name);
bool appliesWith(const Group& g, const std::vector<std::optional<agent::Glob>>& globs, const Agent& a,
                 std::string_view lower_name);

// The checks of one group, first refusal wins; an inheriting proxy is taken
// out of the group in place.
base::Status CheckGroup(Group& g);

}  // namespace orvanel::deploy
