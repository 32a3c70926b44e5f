// The records of the agent registry's documents, the package's errors and
// its name patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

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

using json::Stamp;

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

}  // namespace orvanel::deploy
