/*
 * Checks, stores and looks up named configurations, which are kept as one list in a single
 * document. Saving and replacing check their arguments before they take mu_, then change the list
 * inside a mutate callback, where a returned error refuses the change. A save also reads the
 * groups and the rollouts in there, because a new version may push an old one out and those still
 * in use must stay. Configs and Config read the cached list instead and return copies.
 */
#include "internal/deploy/configs.h"

#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/deploy/config_rollouts.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

// Searches by number and not by place, since pruning can leave gaps in the numbers. The pointer
// goes into versions and holds only until that vector changes.
const ConfigVersion* Configuration::Version(int64_t number) const {
  for (const auto& v : versions) {
    if (v.version == number) return &v;
  }
  return nullptr;
}

const ConfigVersion* findVersion(const std::vector<Configuration>& configs, std::string_view name, int64_t number) {
  for (const auto& c : configs) {
    // The first configuration of that name settles it. A missing number gives null just as an
    // unknown name does, so a caller can't tell the two apart.
    if (c.name == name) return c.Version(number);
  }
  return nullptr;
}

bool sameInputs(const std::vector<agent::Input>& a, const std::vector<agent::Input>& b) { return a == b; }

std::vector<InputProblem> CheckInputs(const std::vector<agent::Input>& inputs) {
  std::vector<InputProblem> out;
  if (inputs.size() > kMaxConfigInputs) {
    // Comes before any input's own problem, so SaveConfig, which reports only the first, tells of
    // the limit. The inputs are still checked one by one after it.
    out.push_back({-1, "inputs", fmt::format("a configuration has at most {} inputs", kMaxConfigInputs)});
  }
  std::map<std::string, size_t, std::less<>> last;  // id -> its latest place
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    auto at = static_cast<int64_t>(i);
    if (in.id.find('/') != std::string::npos) {
      out.push_back({at, "id", "an input's id has no '/'; the configuration's name is put in front"});
    } else {
      for (auto& p : in.Problems()) out.push_back({at, std::move(p.field), std::move(p.message)});
    }
    // Empty ids are not compared, so two of them do not count as a repeat.
    if (in.id.empty()) continue;
    if (auto it = last.find(in.id); it != last.end()) {
      out.push_back({at, "id", fmt::format("input {} has the id {} too", it->second + 1, in.id)});
    }
    // The latest place replaces the earlier one, so a repeat names its nearest twin. For the ids
    // a, b, a, c, a, place 2 reports input 1 and place 4 reports input 3, counted from 1.
    last[in.id] = i;
  }
  return out;
}

base::Result<std::vector<Configuration>> Registry::Configs() {
  auto list = cached<std::vector<Configuration>>(kConfigsDoc);
  if (!list) return base::Fail(std::move(list).error());
  std::vector<Configuration> out = **list;
  // Sorts the copy, so the cached list keeps its stored order.
  std::sort(out.begin(), out.end(), [](const Configuration& a, const Configuration& b) { return a.name < b.name; });
  return out;
}

base::Result<Configuration> Registry::Config(std::string_view name) {
  auto list = cached<std::vector<Configuration>>(kConfigsDoc);
  if (!list) return base::Fail(std::move(list).error());
  for (const auto& c : **list) {
    if (c.name == name) return c;
  }
  return base::Fail(ErrNotFound);
}

std::set<int64_t> Registry::usedVersions(const std::vector<Group>& groups, std::string_view name) {
  std::set<int64_t> used;
  for (const auto& g : groups) {
    if (!g.Configs) continue;
    for (const auto& ref : *g.Configs) {
      if (ref.Name == name) used.insert(ref.Version);
    }
  }
  // Unreadable rollouts: the groups' versions alone.
  if (auto rollouts = configRollouts()) {
    for (const auto& r : rollouts->value) {
      if (r.config != name || !r.active()) continue;
      // Both ends count: the rollout brings in one version and may have to go back to the other.
      used.insert(r.from);
      used.insert(r.to);
    }
  }
  return used;
}

namespace {

// Drops the oldest versions beyond the limit that nothing uses; the newest
// always stays.
void Prune(Configuration& c, const std::set<int64_t>& used) {
  // Takes out one version a turn, the oldest unused first: with 51 versions and 1 and 2 in use, 3
  // goes. If the only unused one is the newest, or none is unused, the list stays over the limit.
  while (c.versions.size() > kMaxConfigVersions) {
    auto it = std::find_if(c.versions.begin(), c.versions.end(),
                           [&](const ConfigVersion& v) { return !used.count(v.version); });
    if (it == c.versions.end() || it + 1 == c.versions.end()) return;
    c.versions.erase(it);
  }
}

}  // namespace

// Base 0 creates the configuration; another base must be the number of its newest version. Nothing
// is written when a check fails.
base::Result<SavedConfig> Registry::SaveConfig(std::string_view name, std::string_view description,
                                               std::vector<agent::Input> inputs, int64_t base,
                                               std::string_view note, std::string_view by) {
  if (!NameOK(name)) return invalid("a configuration's name is 1 to 63 of a-z, 0-9, _ and -");
  if (description.size() > kMaxConfigText || note.size() > kMaxConfigText) {
    return invalid("the description and the note are at most 2000 characters");
  }
  if (auto problems = CheckInputs(inputs); !problems.empty()) {
    const auto& p = problems.front();
    if (p.input < 0) return invalid("{}", p.message);
    return invalid("input {} ({}): {}", p.input + 1, inputs[p.input].id, p.message);
  }
  // SaveConfig, DeleteConfig and ReplaceConfigs hold the same mutex, so none of them can change
  // the list between the check of base and the write.
  std::lock_guard lock(mu_);
  SavedConfig saved;
  ORV_CHECK(mutate<std::vector<Configuration>>(kConfigsDoc, [&](std::vector<Configuration>& list) -> base::Status {
    auto groups = this->groups();
    if (!groups) return base::Fail(std::move(groups).error());
    // Runs before the lookup, so it holds for an existing configuration as well as for a new one.
    for (const auto& g : groups->value) {
      if (g.Name == name) return invalid("a group is named {}; a configuration takes another name", name);
    }
    absl::Time now = wholeSeconds(Now());
    auto it = std::find_if(list.begin(), list.end(), [&](const Configuration& c) { return c.name == name; });
    if (it == list.end()) {
      // The caller had opened a version of something that is not in the list, so it is not quietly
      // made anew.
      if (base != 0) return base::Fail(ErrConfigChanged);
      if (list.size() >= kMaxConfigs) return invalid("there are {} configurations, the most", kMaxConfigs);
      Configuration c{.name = std::string(name), .description = std::string(description), .updated = now,
                      .updated_by = std::string(by)};
      c.versions.push_back({.version = 1, .inputs = inputs, .note = std::string(note), .created = now,
                            .by = std::string(by)});
      list.push_back(c);
      saved = {c, c.versions.back()};
      return base::kOk;
    }
    Configuration& c = *it;
    const ConfigVersion* newest = c.Latest();
    // If two editors open version 3, the first save makes 4 and the second, still with base 3, is
    // refused.
    if (!newest || newest->version != base) return base::Fail(ErrConfigChanged);
    c.description = std::string(description);
    c.updated = now;
    c.updated_by = std::string(by);
    // A new description or note alone adds no version, so the same base stays good for the next
    // save.
    if (sameInputs(newest->inputs, inputs)) {
      if (!note.empty()) c.versions.back().note = std::string(note);
    } else {
      // Counts on from the newest number, not from the size, so a pruned number is not given out
      // again. Adding may move the elements, so newest must not be read after this.
      c.versions.push_back({.version = newest->version + 1, .inputs = inputs, .note = std::string(note),
                            .created = now, .by = std::string(by)});
      Prune(c, usedVersions(groups->value, name));
    }
    // Copied after pruning, so the caller sees just the versions that were kept.
    saved = {c, c.versions.back()};
    return base::kOk;
  }));
  return saved;
}

base::Status Registry::DeleteConfig(std::string_view name) {
  std::lock_guard lock(mu_);
  return mutate<std::vector<Configuration>>(kConfigsDoc, [&](std::vector<Configuration>& list) -> base::Status {
    auto groups = this->groups();
    if (!groups) return base::Fail(std::move(groups).error());
    for (const auto& g : groups->value) {
      if (!g.Configs) continue;
      for (const auto& ref : *g.Configs) {
        // Only the name is compared, so a reference at any version blocks the delete.
        if (ref.Name == name) return invalid("the group {} runs {}; take it off the group first", g.Name, name);
      }
    }
    if (std::erase_if(list, [&](const Configuration& c) { return c.name == name; }) == 0) {
      return base::Fail(ErrNotFound);
    }
    return base::kOk;
  });
}

base::Status Registry::ReplaceConfigs(std::vector<Configuration> list, std::string_view by) {
  if (list.size() > kMaxConfigs) {
    return invalid("there are {} configurations, the most is {}", list.size(), kMaxConfigs);
  }
  std::set<std::string, std::less<>> names;
  for (const auto& c : list) {
    if (!NameOK(c.name) || !names.insert(c.name).second) {
      // Quoted because a bad name may hold characters such as a tab, which then show as an escape.
      return invalid("configuration {}: a bad or repeated name", base::Quote(c.name));
    }
  }
  for (auto& c : list) {
    for (const auto& v : c.versions) {
      if (auto problems = CheckInputs(v.inputs); !problems.empty()) {
        return invalid("configuration {} version {}: {}", c.name, v.version, problems.front().message);
      }
    }
    if (c.updated_by.empty()) c.updated_by = std::string(by);
  }
  std::lock_guard lock(mu_);
  return mutate<std::vector<Configuration>>(kConfigsDoc, [&](std::vector<Configuration>& stored) -> base::Status {
    // Replaces the stored list whole: a configuration that is not in the new one is gone.
    stored = list;
    return base::kOk;
  });
}

}  // namespace orvanel::deploy
