// Why each group and configuration took part in an agent's configuration.
// The configuration itself is never stored: it is computed from the groups,
// the configuration versions they reference and the running rollouts
// whenever a check-in, a batch or a download needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::deploy {

struct GroupUse {
  std::string Name;
  std::string Why;  // "moved", "its match" or "every agent"
  bool operator==(const GroupUse&) const = default;
};
ORV_JSON_NAMED(GroupUse, "deploy.GroupUse", F("name", &GroupUse::Name), F("why", &GroupUse::Why))

struct ConfigUse {
  std::string Name;
  int64_t Version = 0;
  std::string Group;
  std::string Rollout;
  bool Missing = false;  // the configuration or the version is gone
  bool operator==(const ConfigUse&) const = default;
};
ORV_JSON_NAMED(ConfigUse, "deploy.ConfigUse", F("name", &ConfigUse::Name), F("version", &ConfigUse::Version),
               F("group", &ConfigUse::Group), F("rollout", &ConfigUse::Rollout, kOmitEmpty),
               F("missing", &ConfigUse::Missing, kOmitEmpty))

struct Explanation {
  std::vector<GroupUse> Groups;
  std::vector<ConfigUse> Configs;

  std::vector<std::string> GroupNames() const;
};
ORV_JSON_NAMED(Explanation, "deploy.Explanation", F("groups", &Explanation::Groups),
               F("configs", &Explanation::Configs))

}  // namespace orvanel::deploy
