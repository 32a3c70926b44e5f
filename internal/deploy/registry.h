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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/secrets/secrets.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::deploy {

// Every refusal of a caller's input; the HTTP layer answers 400 "invalid".
inline constexpr base::Kind ValidationError{"agent_invalid", "invalid", base::Category::kValidation};
inline constexpr base::Kind ErrNotFound{"agent_not_found", "not found", base::Category::kNotFound};
inline constexpr base::Kind ErrBadKey{
    "agent_bad_key", "the enrollment key is not valid: unknown, expired, revoked or used up",
    base::Category::kForbidden};
inline constexpr base::Kind ErrBadCredential{"agent_bad_credential", "unknown agent or wrong secret",
                                             base::Category::kForbidden};

template <typename... Args>
std::unexpected<base::Error> invalid(fmt::format_string<Args...> f, Args&&... args) {
  return base::Failf(ValidationError, f, std::forward<Args>(args)...);
}

using agent::Stamp;

// Patterns matched against the whole text.
inline constexpr std::string_view namePattern = R"(^[a-z0-9][a-z0-9_-]{0,62}$)";
inline constexpr std::string_view tagPattern = R"(^[A-Za-z0-9][A-Za-z0-9_.:-]{0,62}$)";
inline constexpr std::string_view hostPattern = R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,252}$)";
bool NameOK(std::string_view s);
bool TagOK(std::string_view s);
bool HostOK(std::string_view s);

struct CertRecord {
  std::string serial;
  absl::Time issued = base::kZeroTime;
  absl::Time expires = base::kZeroTime;
  bool operator==(const CertRecord&) const = default;
};
ORV_JSON_NAMED(CertRecord, "deploy.CertRecord", F("serial", &CertRecord::serial), F("issued", &CertRecord::issued),
               F("expires", &CertRecord::expires))

struct PendingAction {
  std::string job;
  std::string kind;
  std::string agent;
  std::string target;
  absl::Time created = base::kZeroTime;
  Stamp sent;
  bool operator==(const PendingAction&) const = default;
};
ORV_JSON_NAMED(PendingAction, "deploy.PendingAction", F("job", &PendingAction::job), F("kind", &PendingAction::kind),
               F("agent", &PendingAction::agent, kOmitEmpty), F("target", &PendingAction::target, kOmitEmpty),
               F("created", &PendingAction::created), F("sent", &PendingAction::sent, kOmitEmpty))

struct LastAction {
  std::string job;
  std::string kind;
  std::string by;
  absl::Time at = base::kZeroTime;
  bool operator==(const LastAction&) const = default;
};
ORV_JSON_NAMED(LastAction, "deploy.LastAction", F("job", &LastAction::job), F("kind", &LastAction::kind),
               F("by", &LastAction::by, kOmitEmpty), F("at", &LastAction::at))

// One enrolled agent. The secret itself is never stored, only its hash.
struct Agent {
  std::string id;
  std::string name;
  std::string secret_hash;
  agent::Facts facts;
  std::vector<std::string> tags;
  std::string key;
  absl::Time enrolled = base::kZeroTime;
  std::string upgrade;
  std::optional<CertRecord> cert;
  std::optional<CertRecord> prev_cert;
  bool cert_revoked = false;
  std::string group;
  std::string pin;
  std::string collection;
  bool revoked = false;
  Stamp decommissioned;
  bool rotate_cert = false;
  std::vector<PendingAction> actions;
  std::optional<LastAction> last_action;

  // Revoked or decommissioned: the record stays, its requests are refused.
  bool Refused() const { return revoked || !decommissioned.IsZero(); }
  bool operator==(const Agent&) const = default;
};
ORV_JSON_NAMED(Agent, "deploy.Agent", F("id", &Agent::id), F("name", &Agent::name),
               F("secret_hash", &Agent::secret_hash), F("facts", &Agent::facts),
               F("tags", &Agent::tags, kOmitEmpty), F("key", &Agent::key, kOmitEmpty),
               F("enrolled", &Agent::enrolled), F("upgrade", &Agent::upgrade, kOmitEmpty),
               F("cert", &Agent::cert, kOmitEmpty), F("prev_cert", &Agent::prev_cert, kOmitEmpty),
               F("cert_revoked", &Agent::cert_revoked, kOmitEmpty), F("group", &Agent::group, kOmitEmpty),
               F("pin", &Agent::pin, kOmitEmpty), F("collection", &Agent::collection, kOmitEmpty),
               F("revoked", &Agent::revoked, kOmitEmpty), F("decommissioned", &Agent::decommissioned, kOmitEmpty),
               F("rotate_cert", &Agent::rotate_cert, kOmitEmpty), F("actions", &Agent::actions, kOmitEmpty),
               F("last_action", &Agent::last_action, kOmitEmpty))

// agents.json as the cache keeps it: the list and an index by id, so a
// check-in finds its agent without walking 50,000 records.
struct AgentList {
  std::vector<Agent> list;
  absl::flat_hash_map<std::string, size_t> by_id;  // the first agent of each id
  const Agent* Find(std::string_view id) const;
};
base::Status FromJSON(const json::Value& v, AgentList* out);

// One enrollment key; the key text is shown once and only its hash kept.
struct Key {
  std::string name;
  std::string hash;
  std::string prefix;
  std::vector<std::string> tags;
  absl::Time created = base::kZeroTime;
  std::string created_by;
  absl::Time expires = base::kZeroTime;
  int64_t max_uses = 0;
  int64_t uses = 0;
  bool revoked = false;

  // "revoked", "expired", "valid" or "used up", in that order.
  std::string State(absl::Time now) const;
  bool Valid(absl::Time now) const { return State(now) == "valid"; }
  // -1 without a limit, else the uses left, never below 0.
  int64_t UsesLeft() const;
};
ORV_JSON_NAMED(Key, "deploy.Key", F("name", &Key::name), F("hash", &Key::hash), F("prefix", &Key::prefix),
               F("tags", &Key::tags, kOmitEmpty), F("created", &Key::created),
               F("created_by", &Key::created_by, kOmitEmpty), F("expires", &Key::expires),
               F("max_uses", &Key::max_uses, kOmitEmpty), F("uses", &Key::uses),
               F("revoked", &Key::revoked, kOmitEmpty))

struct HistoryEntry {
  absl::Time at = base::kZeroTime;
  std::string what;
  std::string job;
  std::string by;
  std::string state;
  std::string message;
  Stamp updated;
  bool operator==(const HistoryEntry&) const = default;
};
ORV_JSON_NAMED(HistoryEntry, "deploy.HistoryEntry", F("at", &HistoryEntry::at), F("what", &HistoryEntry::what),
               F("job", &HistoryEntry::job, kOmitEmpty), F("by", &HistoryEntry::by, kOmitEmpty),
               F("state", &HistoryEntry::state, kOmitEmpty), F("message", &HistoryEntry::message, kOmitEmpty),
               F("updated", &HistoryEntry::updated, kOmitEmpty))

// The fleet-wide agent settings: whether agents get client certificates.
struct Settings {
  std::string client_certs;
  Stamp updated;
  std::string updated_by;

  // client_certs "on" where it is empty.
  Settings WithDefaults() const;
  bool operator==(const Settings&) const = default;
};
ORV_JSON_NAMED(Settings, "deploy.Settings", F("client_certs", &Settings::client_certs),
               F("updated", &Settings::updated, kOmitEmpty), F("updated_by", &Settings::updated_by, kOmitEmpty))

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

  // ---- within the package ----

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
    {
      std::lock_guard lock(cache_mu_);
      auto it = cache_.find(name);
      if (it != cache_.end() && it->second.version == *version) {
        return std::any_cast<std::shared_ptr<const T>>(it->second.value);
      }
    }
    auto value = std::make_shared<T>();
    auto read = state::ReadJSON(*st_, name, value.get());
    if (!read) return base::Fail(std::move(read).error());
    std::shared_ptr<const T> shared = std::move(value);
    std::lock_guard lock(cache_mu_);
    cache_[std::string(name)] = {*read, shared};
    return shared;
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
