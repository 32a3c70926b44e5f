#include "internal/deploy/configs.h"

namespace orvanel::deploy {

const ConfigVersion* findVersion(const std::vector<Configuration>& configs, std::string_view name, int64_t number) {
  for (const auto& c : configs) {
    if (c.name != name) continue;
    for (const auto& v : c.versions) {
      if (v.version == number) return &v;
    }
    return nullptr;
  }
  return nullptr;
}

int64_t ConfigRollout::versionFor(std::string_view agent_id) const {
  for (const auto& a : agents) {
    if (a.id != agent_id) continue;
    if (a.state == "offered" || a.state == "applied" || a.state == "healthy") return to;
    break;
  }
  return from;
}

const ConfigRollout* runningConfigRollout(const std::vector<ConfigRollout>& rollouts, std::string_view group,
                                          std::string_view config) {
  for (const auto& r : rollouts) {
    if (r.group == group && r.config == config && r.active()) return &r;
  }
  return nullptr;
}

}  // namespace orvanel::deploy
