/*
 * Validates agent groups, decides which agents they apply to and keeps their list in
 * agent-groups.json. Reading the document compiles the name globs beside the list, so matchesWith
 * and appliesWith can reuse them, while the methods on Group compile on each call. PutGroup and
 * ReplaceGroups run CheckGroup first, then take mu_ and change the list inside a mutate callback;
 * an error returned there refuses the change. Deleting a group also touches a second document, the
 * agents, to undo moves into it.
 */
#include "internal/deploy/groups.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {
namespace {

// A refusal of another package, made one of ours with its sentence.
base::Error Ours(const base::Error& err) { return base::Error(ValidationError, err.message()); }

}  // namespace

namespace {

// Gives one entry per pattern, in order. A pattern that does not compile stays as an empty entry:
// if it were dropped, a group with only that pattern would have no globs, which matchesWith reads
// as no name rule, and would match every name.
std::vector<std::optional<agent::Glob>> CompiledGlobs(const Group& g) {
  std::vector<std::optional<agent::Glob>> out;
  for (const auto& pattern : g.Match.Names) {
    // Names are compared without regard to case by lowering both sides, so whoever matches with
    // these globs must pass a lowered name: Web-* becomes web-* and then matches WEB-02 as web-02.
    auto glob = agent::Glob::Compile(base::ToLower(pattern));
    out.push_back(glob ? std::optional<agent::Glob>(std::move(*glob)) : std::nullopt);
  }
  return out;
}

}  // namespace

base::Status FromJSON(const json::Value& v, GroupList* out) {
  ORV_CHECK(json::FromValue(v, &out->list));
  // globs[i] belongs to list[i], so the old entries must go before the new ones are added.
  out->globs.clear();
  for (const auto& g : out->list) out->globs.push_back(CompiledGlobs(g));
  return base::kOk;
}

// The kinds of rule are joined by and: one of the globs, one of the systems and all of the tags. A
// kind with no entries sets no limit, so a group without rules matches every agent.
bool matchesWith(const Group& g, const std::vector<std::optional<agent::Glob>>& globs, const Agent& a,
                 std::string_view lower_name) {
  if (!globs.empty()) {
    // A glob that cannot be read matches nothing.
    bool any = std::any_of(globs.begin(), globs.end(), [&](const auto& glob) { return glob && glob->Match(lower_name); });
    if (!any) return false;
  }
  if (!g.Match.OS.empty() && !contains(g.Match.OS, a.facts.os)) return false;
  for (const auto& t : g.Match.Tags) {
    if (!contains(a.tags, t)) return false;
  }
  return true;
}

// An agent moved into a group is no longer placed by rules. One moved into "a" and named web-01
// does not get a group matching web-*, but still gets "a" and the groups that have no rules at
// all.
bool appliesWith(const Group& g, const std::vector<std::optional<agent::Glob>>& globs, const Agent& a,
                 std::string_view lower_name) {
  if (a.group.empty()) return matchesWith(g, globs, a, lower_name);
  if (a.group == g.Name) return true;
  return g.Match.Empty();
}

bool Group::Matches(const Agent& a) const { return matchesWith(*this, CompiledGlobs(*this), a, base::ToLower(a.name)); }

bool Group::AppliesTo(const Agent& a) const {
  return appliesWith(*this, CompiledGlobs(*this), a, base::ToLower(a.name));
}

base::Status CheckGroup(Group& g) {
  if (!NameOK(g.Name)) return invalid("a group's name is 1 to 63 of a-z, 0-9, _ and -");
  if (g.Description.size() > 2000) return invalid("the description is at most 2000 characters");
  if (g.Inputs.size() > 100) return invalid("a group has at most {} inputs", 100);
  for (const auto& glob : g.Match.Names) {
    if (glob.empty() || !agent::GlobValid(glob)) return invalid("{} is not a name glob", base::Quote(glob));
  }
  for (const auto& os : g.Match.OS) {
    if (os != "linux" && os != "windows" && os != "darwin") {
      return invalid("os is linux, windows or darwin, not {}", base::Quote(os));
    }
  }
  for (const auto& t : g.Match.Tags) {
    if (!TagOK(t)) return invalid("{} is not a tag", base::Quote(t));
  }
  // Taken out before the trial configuration copies the settings, so an empty or inheriting proxy
  // is neither validated nor stored.
  if (g.Settings.proxy && (g.Settings.proxy->mode.empty() || g.Settings.proxy->mode == "inherit")) {
    g.Settings.proxy.reset();
  }
  // The group is validated as if it were a whole agent configuration. Inputs are renamed on
  // copies, so a refusal names web/x while the group keeps the bare id x; the slash is refused in
  // ids because it separates the two parts.
  agent::Config trial{.settings = g.Settings};
  for (const auto& in : g.Inputs) {
    if (in.id.find('/') != std::string::npos) {
      return invalid("input {}: an input's id has no '/'; the group's name is put in front", in.id);
    }
    agent::Input named = in;
    named.id = g.Name + "/" + in.id;
    trial.inputs.push_back(std::move(named));
  }
  if (auto st = trial.Validate(); !st) return base::Fail(Ours(st.error()));
  // An empty list of indexes sets no restriction. An input that names no index passes even when
  // there is a list.
  const auto& indexes = g.Settings.indexes;
  if (!indexes.empty()) {
    for (const auto& in : g.Inputs) {
      if (!in.index.empty() && !contains(indexes, in.index)) {
        return invalid("input {} writes to {}, which is not among the group's indexes", in.id, in.index);
      }
    }
    if (!g.Settings.default_index.empty() && !contains(indexes, g.Settings.default_index)) {
      return invalid("the default index {} is not among the group's indexes", g.Settings.default_index);
    }
  }
  return base::kOk;
}

base::Status Registry::checkConfigRefs(const Group& g) {
  if (!g.Configs || g.Configs->empty()) return base::kOk;
  auto configs = this->configs();
  if (!configs) return base::Fail(std::move(configs).error());
  std::set<std::string> seen;
  for (const auto& ref : *g.Configs) {
    // Duplicates are judged by name alone, so versions 1 and 2 of one configuration cannot both be
    // on a group.
    if (!seen.insert(ref.Name).second) return invalid("the configuration {} is on the group twice", ref.Name);
    // Version 0 passes without a lookup, so the configuration it names need not exist yet.
    if (ref.Version != 0 && !findVersion(configs->value, ref.Name, ref.Version)) {
      return invalid("the configuration {} has no version {}", ref.Name, ref.Version);
    }
  }
  return base::kOk;
}

base::Result<Group> Registry::PutGroup(Group g, std::string_view by) {
  // Needs no stored state, so it runs before the lock is taken.
  ORV_CHECK(CheckGroup(g));
  std::lock_guard lock(mu_);
  Group stored;
  auto st = mutate<std::vector<Group>>(kGroupsDoc, [&](std::vector<Group>& list) -> base::Status {
    auto configs = this->configs();
    if (!configs) return base::Fail(std::move(configs).error());
    for (const auto& c : configs->value) {
      if (c.name == g.Name) return invalid("a configuration is named {}; a group takes another name", g.Name);
    }
    // Starts from a fresh copy of g, which stays as the caller gave it; the copy is filled in
    // below and returned once the write has succeeded.
    stored = g;
    stored.Updated = wholeSeconds(Now());
    stored.UpdatedBy = std::string(by);
    auto it = std::find_if(list.begin(), list.end(), [&](const Group& x) { return x.Name == g.Name; });
    // Must come before the reset below, which would make a request's [] look like an absent key
    // and bring the old references back. References kept this way are checked again like new ones.
    if (it != list.end() && !stored.Configs) stored.Configs = it->Configs;
    ORV_CHECK(checkConfigRefs(stored));
    if (stored.Configs && stored.Configs->empty()) stored.Configs.reset();  // stored without the key
    if (it != list.end()) {
      *it = stored;
    } else {
      // Counts only when a name is added; a group that is already there can be replaced in a full
      // list.
      if (list.size() >= kMaxGroups) return invalid("there are {} groups, the most", kMaxGroups);
      list.push_back(stored);
    }
    return base::kOk;
  });
  if (!st) return base::Fail(std::move(st).error());
  return stored;
}

base::Status Registry::DeleteGroup(std::string_view name) {
  std::lock_guard lock(mu_);
  ORV_CHECK(mutate<std::vector<Group>>(kGroupsDoc, [&](std::vector<Group>& list) -> base::Status {
    // An unknown name ends the deletion here, before the agents are looked at.
    if (std::erase_if(list, [&](const Group& g) { return g.Name == name; }) == 0) return base::Fail(ErrNotFound);
    return base::kOk;
  }));
  return mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    bool any = false;
    for (auto& a : list) {
      if (a.group == name) {
        // An empty group puts the agent back under the match rules, see appliesWith; a name left
        // behind would tie it to a group that is gone.
        a.group.clear();
        any = true;
      }
    }
    return any ? base::kOk : base::Status(base::Fail(state::kErrUnchanged));
  });
}

base::Status Registry::ReplaceGroups(std::vector<Group> groups, std::string_view by) {
  if (groups.size() > kMaxGroups) return invalid("there are {} groups, the most is {}", groups.size(), kMaxGroups);
  absl::Time now = wholeSeconds(Now());
  std::set<std::string> seen;
  // The whole list is checked before the lock is taken, and one bad group refuses all of it.
  for (auto& g : groups) {
    if (auto st = CheckGroup(g); !st) {
      // WithMessage changes the sentence and keeps the kind of error, so callers still see a
      // ValidationError.
      return base::Fail(st.error().WithMessage(fmt::format("group {}: {}", g.Name, st.error().message())));
    }
    if (!seen.insert(g.Name).second) return invalid("the group {} is there twice", g.Name);
    if (g.Configs && g.Configs->empty()) g.Configs.reset();
    g.Updated = now;
    g.UpdatedBy = std::string(by);
  }
  std::lock_guard lock(mu_);
  return mutate<std::vector<Group>>(kGroupsDoc, [&](std::vector<Group>& list) -> base::Status {
    // Copied and not moved, so groups is still whole if the callback runs again.
    list = groups;
    return base::kOk;
  });
}

base::Status Registry::OrderGroups(const std::vector<std::string>& names) {
  std::map<std::string, size_t, std::less<>> position;
  for (size_t i = 0; i < names.size(); ++i) position[names[i]] = i;  // the last position counts
  std::lock_guard lock(mu_);
  return mutate<std::vector<Group>>(kGroupsDoc, [&](std::vector<Group>& list) -> base::Status {
    // Groups not named rank after all positions and, the sort being stable, keep their order. With
    // a, b, c, d and the names c, x, a the ranks are 2, 3, 0, 3, which gives c, a, b, d.
    auto rank = [&](const Group& g) {
      auto it = position.find(g.Name);
      return it == position.end() ? names.size() : it->second;
    };
    std::stable_sort(list.begin(), list.end(), [&](const Group& a, const Group& b) { return rank(a) < rank(b); });
    return base::kOk;
  });
}

base::Result<std::vector<Group>> Registry::Groups() {
  auto list = cached<GroupList>(kGroupsDoc);
  if (!list) return base::Fail(std::move(list).error());
  // Returns a copy, so a caller can change the list without touching the cached one.
  return (*list)->list;
}

}  // namespace orvanel::deploy
