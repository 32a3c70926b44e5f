// The agent registry: everything the engine knows of its agents, kept as JSON
// documents in the state store (agents, enrollment keys, groups, the agents
// CA, fleet settings, per-agent histories). One Registry is made per process
// when the stores open and every agent operation is one of its methods.
//
//   auto reg = deploy::Registry::New(state);
//   auto [key, text] = *reg->CreateKey("linux", {}, absl::Hours(24), 0, "alice");
//   auto [agent, secret] = *reg->Enroll({.key = text, .facts = facts});
//   auto who = reg->Authenticate(agent.id + "." + secret);   // ErrBadCredential
//
// Check-ins read through a version-checked document cache, so a steady fleet
// costs one Stat of agents.json per request and no decoding. Every change is
// a read-modify-write under mu_ that writes with the version it read and is
// redone when another engine changed the document meanwhile.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/deploy/ca.h"
#include "internal/deploy/config_rollouts.h"
#include "internal/deploy/configs.h"
#include "internal/deploy/filters.h"
#include "internal/deploy/fleet_list.h"
#include "internal/deploy/groups.h"
#include "internal/deploy/records.h"
#include "internal/deploy/resolve.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/secrets/secrets.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::deploy {

inline constexpr std::string_view kAgentsDoc = "agents.json";
inline constexpr std::string_view kKeysDoc = "agent-keys.json";
inline constexpr std::string_view kSettingsDoc = "agent-settings.json";
inline constexpr std::string_view kHistoryPrefix = "agent-history/";
inline constexpr size_t kMaxAgents = 50000;
inline constexpr size_t kMaxKeys = 500;

struct EnrollResult {
  deploy::Agent agent;
  std::string secret;
};
struct NewKey {
  deploy::Key key;
  std::string text;
};

class AgentsCA;

class Registry {
 public:
  explicit Registry(std::shared_ptr<state::Store> st);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  static std::shared_ptr<Registry> New(std::shared_ptr<state::Store> st);

  // The clock of the registry's own time stamps; the wall clock by default.
  std::function<absl::Time()> Now = [] { return absl::Now(); };
  // Seals the agents CA's key; set before first use.
  secrets::Key MasterKey;
  std::shared_ptr<logx::Logger> Log = logx::Default();

  // Agent records.
  base::Result<std::vector<deploy::Agent>> Agents();  // by name then id, joined
  base::Result<deploy::Agent> Agent(std::string_view id);
  base::Result<deploy::Agent> UpdateAgent(std::string_view id, std::optional<std::string> name,
                                          std::optional<std::string> upgrade);
  base::Status RemoveAgent(std::string_view id);

  // Enrollment keys.
  base::Result<NewKey> CreateKey(std::string_view name, std::vector<std::string> tags, absl::Duration validity,
                                 int64_t max_uses, std::string_view actor);
  base::Result<std::vector<deploy::Key>> Keys();  // newest first
  base::Status RevokeKey(std::string_view name);
  base::Status DeleteKey(std::string_view name);
  base::Result<deploy::Key> CheckKey(std::string_view text);

  // Enrollment and credentials.
  base::Result<EnrollResult> Enroll(const agent::EnrollRequest& req);
  base::Result<deploy::Agent> Authenticate(std::string_view credential);
  base::Status UpdateFacts(std::string_view id, const agent::Facts& facts);

  // History and fleet settings.
  void Record(std::string_view id, std::vector<HistoryEntry> entries);
  base::Result<deploy::Settings> Settings();  // on failure: the defaults and the error
  base::Result<deploy::Settings> SetSettings(deploy::Settings s, std::string_view actor);

  // Groups, in their stored order.
  base::Result<Group> PutGroup(Group g, std::string_view by);
  base::Status DeleteGroup(std::string_view name);  // moved agents follow the rules again
  base::Status ReplaceGroups(std::vector<Group> groups, std::string_view by);
  base::Status OrderGroups(const std::vector<std::string>& names);
  base::Result<std::vector<Group>> Groups();
  // Live agents that take their settings from the group.
  base::Result<int64_t> SettingsReach(std::string_view group);

  // The configuration an agent runs, and why.
  struct Resolved {
    agent::Config config;
    Explanation why;
  };
  base::Result<Resolved> Explain(const deploy::Agent& a) { return resolve(a); }
  // The configuration and the names of the groups that took part.
  base::Result<std::pair<agent::Config, std::vector<std::string>>> ConfigFor(const deploy::Agent& a);

  // Versioned configurations, sorted by name.
  base::Result<std::vector<Configuration>> Configs();
  base::Result<Configuration> Config(std::string_view name);
  // base is the version the editor started from, 0 for a new configuration.
  base::Result<SavedConfig> SaveConfig(std::string_view name, std::string_view description,
                                       std::vector<agent::Input> inputs, int64_t base, std::string_view note,
                                       std::string_view by);
  base::Status DeleteConfig(std::string_view name);
  // The restore path: the whole list, checked, written as it comes.
  base::Status ReplaceConfigs(std::vector<Configuration> list, std::string_view by);

  // Configuration rollouts. Agents marked "skipped" (with a why) do not
  // check in now; the rest are staged.
  base::Result<ConfigRollout> StartConfigRollout(std::string_view group, std::string_view config, int64_t version,
                                                 std::vector<ConfigRolloutAgent> agents,
                                                 const ConfigRolloutOptions& options, std::string_view by);
  // action "continue" or "rollback".
  base::Result<ConfigRollout> StopConfigRollout(std::string_view id, std::string_view action, std::string_view by);
  base::Status UnassignConfig(std::string_view group, std::string_view config, std::string_view by);
  struct RolloutList {
    std::vector<ConfigRollout> rollouts;  // newest first
    std::vector<ConfigRollout> ended;     // in this step, to audit
  };
  // Every rollout after a step at now.
  base::Result<RolloutList> ConfigRollouts();
  // One agent's check-in: takes no lock while nothing is live.
  base::Result<ConfigRolloutStep> ConfigRolloutCheckin(std::string_view id, const configReport& report);

  // Saved fleet filters, by name in lower case.
  base::Result<std::vector<Filter>> Filters();
  base::Result<Filter> SaveFilter(std::string_view name, const std::map<std::string, std::string>& params,
                                  std::string_view by);
  base::Status DeleteFilter(std::string_view name);  // the exact name, not trimmed

  // The fleet view's rows, in the order of Agents, with the samples given.
  base::Result<std::vector<fleetRow>> FleetRows(const Samples& samples, absl::Time now);
  // Whether the enrolled agents keep checking in.
  AgentsCheck agentsCheck(const Samples& samples, absl::Time now);
  // The same, fetching the samples and then the time only when some agent
  // is enrolled.
  AgentsCheck agentsCheck(const std::function<Samples()>& samples, const std::function<absl::Time()>& now);

  // The agents CA and client certificates. A presented certificate is DER.
  base::Result<std::shared_ptr<AgentsCA>> CA();
  base::Status VerifyCert(const deploy::Agent& a, std::string_view der, absl::Time now);
  Judgement JudgeCert(const deploy::Agent& a, const std::string* der, bool required, bool checkin, absl::Time now);
  base::Result<std::pair<std::string, CertRecord>> IssueCert(std::string_view id, std::string_view public_key,
                                                             std::string_view presented_serial);
  base::Status SeenCert(std::string_view id, std::string_view serial);
  base::Result<deploy::Agent> AllowCert(std::string_view id) { return setCert(id, false); }
  base::Result<deploy::Agent> RevokeCert(std::string_view id) { return setCert(id, true); }

  // ---- within the package ----

  base::Status checkConfigRefs(const Group& g);
  base::Result<Resolved> resolve(const deploy::Agent& a);
  base::Result<deploy::Agent> setCert(std::string_view id, bool revoked);

  // A document read fresh, with the version the read gave ("" when absent).
  template <typename T>
  struct Fresh {
    T value{};
    std::string version;
  };
  template <typename T>
  base::Result<Fresh<T>> fresh(std::string_view name) {
    Fresh<T> out;
    auto v = state::ReadJSON(*st_, name, &out.value);
    if (!v) return base::Fail(std::move(v).error());
    out.version = std::move(*v);
    return out;
  }
  base::Result<Fresh<std::vector<deploy::Agent>>> agents() { return fresh<std::vector<deploy::Agent>>(kAgentsDoc); }
  base::Result<Fresh<std::vector<deploy::Key>>> keys() { return fresh<std::vector<deploy::Key>>(kKeysDoc); }
  base::Result<Fresh<std::vector<Group>>> groups() { return fresh<std::vector<Group>>(kGroupsDoc); }
  base::Result<Fresh<std::vector<Configuration>>> configs() {
    return fresh<std::vector<Configuration>>(kConfigsDoc);
  }
  base::Result<Fresh<std::vector<ConfigRollout>>> configRollouts() {
    return fresh<std::vector<ConfigRollout>>(kConfigRolloutsDoc);
  }
  // The versions of the configuration that groups reference or live
  // rollouts go from or to.
  std::set<int64_t> usedVersions(const std::vector<Group>& groups, std::string_view name);
  // One step of the rollouts read at version, with mu_ held: the agent's
  // report (id "" for none), then time. Writes only a changed list, with
  // that version; gives the rollouts that ended.
  base::Result<std::vector<ConfigRollout>> moveConfigRollouts(std::vector<ConfigRollout>& list,
                                                              std::string_view id, absl::Time now,
                                                              const configReport& report,
                                                              std::string_view version, bool* changed = nullptr);
  // Settles the groups of ended rollouts, with mu_ held; refused with
  // state::kErrDocumentChanged when the rollouts are no longer at version.
  base::Status settleGroups(const std::vector<ConfigRollout>& ended, absl::Time now,
                            std::string_view version = state::kAnyVersion);

  // Writes one document expecting the version its fresh read gave, and drops
  // its cache entry before and after. A change by another engine meanwhile
  // fails with state::kErrDocumentChanged.
  template <typename T>
  base::Status put(std::string_view name, const T& value, std::string_view version) {
    drop(name);
    auto v = state::WriteJSON(*st_, name, value, version);
    drop(name);
    if (!v) return base::Fail(std::move(v).error());
    return base::kOk;
  }

  // The read-modify-write of one document, with mu_ held by the caller:
  // change edits the fresh value (state::kErrUnchanged: write nothing), and
  // the whole of it is redone when the write lost against another engine.
  template <typename T, typename F>
  base::Status mutate(std::string_view name, F&& change) {
    for (int attempt = 1;; ++attempt) {
      auto doc = fresh<T>(name);
      if (!doc) return base::Fail(std::move(doc).error());
      base::Status st = change(doc->value);
      if (!st) {
        if (Is(st.error(), state::kErrUnchanged)) return base::kOk;
        return st;
      }
      auto written = put(name, doc->value, doc->version);
      if (written || !Is(written.error(), state::kErrDocumentChanged) || attempt == kWriteTries) return written;
    }
  }
  static constexpr int kWriteTries = 5;

  // The read-through cache: the decoded document while its stored version is
  // unchanged. The value is shared: readers copy before changing it.
  template <typename T>
  base::Result<std::shared_ptr<const T>> cached(std::string_view name) {
    auto version = st_->Stat(name);
    if (!version) return base::Fail(std::move(version).error());
    if (auto hit = peek<T>(name, *version)) return hit;
    auto value = std::make_shared<T>();
    auto read = state::ReadJSON(*st_, name, value.get());
    if (!read) return base::Fail(std::move(read).error());
    std::shared_ptr<const T> shared = std::move(value);
    keep(name, *read, shared);
    return shared;
  }
  // The cached value while it is at version, else null; decodes nothing.
  template <typename T>
  std::shared_ptr<const T> peek(std::string_view name, std::string_view version) {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(name);
    if (it == cache_.end() || it->second.version != version) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(it->second.value);
  }
  template <typename T>
  void keep(std::string_view name, std::string version, std::shared_ptr<const T> value) {
    std::lock_guard lock(cache_mu_);
    cache_[std::string(name)] = {std::move(version), std::move(value)};
  }

  // record without taking mu_, for callers that hold it.
  void record(std::string_view id, std::vector<HistoryEntry> entries);

  state::Store& store() { return *st_; }
  std::mutex& mu() { return mu_; }

 private:
  struct DocCache {
    std::string version;
    std::any value;  // std::shared_ptr<const T>
  };
  void drop(std::string_view name);
  base::Status giveBackUse(std::string_view key_name);

  std::shared_ptr<state::Store> st_;
  std::mutex mu_;  // orders every read-modify-write of registry documents
  std::mutex ca_mu_;
  std::shared_ptr<AgentsCA> ca_;  // guarded by ca_mu_; loaded on first use
  std::mutex cache_mu_;  // taken after mu_, never held during a store call
  std::map<std::string, DocCache, std::less<>> cache_;  // guarded by cache_mu_
};

// Package helpers.
std::string randomHex(size_t n);
std::string hashOf(std::string_view text);
// Equal texts, compared in constant time; texts of unequal length never match.
bool sameHash(std::string_view a, std::string_view b);
// Invalid UTF-8 dropped, then cut to at most n bytes at a character boundary.
std::string clip(std::string_view text, size_t n);
bool hexID(std::string_view id);
bool contains(const std::vector<std::string>& list, std::string_view s);
template <typename T>
std::vector<T> nonNil(std::optional<std::vector<T>> list) {
  return list ? std::move(*list) : std::vector<T>{};
}
// UTC, whole seconds (cut, not rounded).
absl::Time wholeSeconds(absl::Time t);

std::string CleanName(std::string_view wanted);
agent::Facts cleanFacts(const agent::Facts& facts);

}  // namespace orvanel::deploy
