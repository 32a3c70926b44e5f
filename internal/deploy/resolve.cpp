/*
 * Works out the configuration one agent should run by walking its groups in order and appending
 * the inputs of each group and of the configuration versions it references. Ordered fixes that
 * walk, so the settings, the input order and the reference that counts for a configuration all
 * follow from it. resolve reads the cached documents and does the merging; ConfigFor passes on its
 * result with the group names, and SettingsReach uses the ordering alone to count agents.
 */
#include "internal/deploy/resolve.h"

#include <set>

#include "internal/base/unicode.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {
namespace {

// journald only reaches Linux agents, Windows event logs only Windows ones.
bool ForOS(const agent::Input& in, const std::string& os) {
  if (in.type == "journald") return os == "linux";
  if (in.type == "wineventlog") return os == "windows";
  return true;
}

void Append(agent::Config& cfg, const std::vector<agent::Input>& inputs, const std::string& prefix,
            const std::string& os) {
  for (const auto& in : inputs) {
    if (!ForOS(in, os)) continue;
    agent::Input copy = in;
    // The prefix keeps ids apart when a group and a configuration both have an input of the same
    // name: syslog becomes web/syslog and base/syslog.
    copy.id = prefix + "/" + in.id;
    cfg.inputs.push_back(std::move(copy));
  }
}

// The groups of the agent in resolution order: its own first, when it was
// moved into one that exists, then every other that applies.
std::vector<const Group*> Ordered(const GroupList& groups, const Agent& a) {
  std::vector<const Group*> out;
  const Group* moved = nullptr;
  if (!a.group.empty()) {
    for (const auto& g : groups.list) {
      if (g.Name == a.group) {
        moved = &g;
        out.push_back(moved);
        break;
      }
    }
  }
  std::string lower_name = base::ToLower(a.name);
  for (size_t i = 0; i < groups.list.size(); ++i) {
    const Group& g = groups.list[i];
    // Comparing addresses keeps the moved group from being listed twice when it applies anyway.
    // globs[i] goes with list[i], so the two must stay in step.
    if (&g != moved && appliesWith(g, groups.globs[i], a, lower_name)) out.push_back(&g);
  }
  return out;
}

}  // namespace

std::vector<std::string> Explanation::GroupNames() const {
  std::vector<std::string> out;
  for (const auto& g : Groups) out.push_back(g.Name);
  return out;
}

base::Result<Registry::Resolved> Registry::resolve(const deploy::Agent& a) {
  auto groups = cached<GroupList>(kGroupsDoc);
  if (!groups) return base::Fail(std::move(groups).error());
  auto configs = cached<std::vector<Configuration>>(kConfigsDoc);
  if (!configs) return base::Fail(std::move(configs).error());
  auto rollouts = cached<ConfigRolloutList>(kConfigRolloutsDoc);
  if (!rollouts) return base::Fail(std::move(rollouts).error());

  Resolved out;
  std::set<std::string, std::less<>> seen;
  const std::string& os = a.facts.os;
  bool first = true;
  for (const Group* g : Ordered(**groups, a)) {
    if (first) out.config.settings = g->Settings;
    first = false;
    // Settings come whole from the first group; a later one can only turn require_cert on, not
    // off.
    out.config.settings.require_cert = out.config.settings.require_cert || g->Settings.require_cert;
    std::string why = a.group == g->Name ? "moved" : !g->Match.Empty() ? "its match" : "every agent";
    out.why.Groups.push_back({g->Name, why});
    Append(out.config, g->Inputs, g->Name, os);
    if (!g->Configs) continue;
    for (const auto& ref : *g->Configs) {
      // The name is marked before the version is looked at, so a first reference at version 0 also
      // hides later references to that configuration.
      if (!seen.insert(ref.Name).second) continue;  // the first reference wins
      ConfigUse use{.Name = ref.Name, .Version = ref.Version, .Group = g->Name};
      if (const auto* r = runningConfigRollout((*rollouts)->list, g->Name, ref.Name)) {
        // A rollout of this configuration in this group picks the version per agent, in place of
        // the one the reference pins.
        use.Version = r->versionFor(a.id);
        use.Rollout = r->id;
      }
      if (use.Version == 0) continue;
      if (const auto* v = findVersion(**configs, ref.Name, use.Version)) {
        Append(out.config, v->inputs, ref.Name, os);
      } else {
        // A version that is gone adds no inputs but stays in the explanation, and the rest of the
        // configuration still resolves.
        use.Missing = true;
      }
      out.why.Configs.push_back(std::move(use));
    }
  }
  // Agents that cannot apply a proxy setting are not sent one.
  if (!a.facts.Has("proxy")) out.config.settings.proxy.reset();
  return out;
}

base::Result<std::pair<agent::Config, std::vector<std::string>>> Registry::ConfigFor(const deploy::Agent& a) {
  auto r = resolve(a);
  if (!r) return base::Fail(std::move(r).error());
  return std::pair{std::move(r->config), r->why.GroupNames()};
}

base::Result<int64_t> Registry::SettingsReach(std::string_view name) {
  auto agents = cached<AgentList>(kAgentsDoc);
  if (!agents) return base::Fail(std::move(agents).error());
  auto groups = cached<GroupList>(kGroupsDoc);
  if (!groups) return base::Fail(std::move(groups).error());
  int64_t n = 0;
  for (const auto& a : (*agents)->list) {
    if (a.Refused()) continue;
    auto order = Ordered(**groups, a);
    // Only the front group counts, because resolve takes the settings from it.
    if (!order.empty() && order.front()->Name == name) ++n;
  }
  return n;
}

}  // namespace orvanel::deploy
