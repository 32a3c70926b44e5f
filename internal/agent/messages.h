// The agent protocol: the JSON an agent and the engine exchange under
// /api/agent/v1 (enrollment, check-in, event batches, the error body), the
// capability each agent action needs, and the agent version order. The agent
// program speaks the same vocabulary, so this package depends on nothing of
// the engine.
//
//   agent::CheckinRequest req;
//   if (auto st = json::Unmarshal(body, &req); !st) ...
//   if (req.facts.Has("actions")) ...
//   if (agent::Older(req.facts.version, "1.3.0")) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/config.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::agent {

struct ProxyUse {
  std::string mode;
  std::string from;
  std::string via;
  std::string source;

  // One line: the mode, its source in brackets, then how it goes out.
  std::string Describe() const;
  bool operator==(const ProxyUse&) const = default;
};
ORV_JSON_NAMED(ProxyUse, "agent.ProxyUse", F("mode", &ProxyUse::mode), F("from", &ProxyUse::from, kOmitEmpty),
               F("via", &ProxyUse::via, kOmitEmpty), F("source", &ProxyUse::source, kOmitEmpty))
inline bool IsEmptyJSON(const ProxyUse& p) { return p == ProxyUse{}; }

struct ProxyReport {
  ProxyUse using_;
  ProxyUse wanted;
  std::string error;
  std::string retry_at;
  std::string note;

  // The agent falls back from the setting it wants.
  bool Falling() const { return !wanted.mode.empty(); }
  bool operator==(const ProxyReport&) const = default;
};
ORV_JSON_NAMED(ProxyReport, "agent.ProxyReport", F("using", &ProxyReport::using_),
               F("wanted", &ProxyReport::wanted, kOmitEmpty), F("error", &ProxyReport::error, kOmitEmpty),
               F("retry_at", &ProxyReport::retry_at, kOmitEmpty), F("note", &ProxyReport::note, kOmitEmpty))
inline bool IsEmptyJSON(const ProxyReport& p) { return p == ProxyReport{}; }

struct Facts {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string os_version;
  std::string kernel;
  std::vector<std::string> addresses;
  std::string version;
  std::vector<std::string> tags;
  int64_t cpus = 0;
  int64_t memory_mb = 0;
  std::vector<std::string> capabilities;
  ProxyReport proxy;

  // Whether capabilities holds the exact word.
  bool Has(std::string_view capability) const;
  // Field by field; an empty list equals an absent one.
  bool operator==(const Facts&) const = default;
};
ORV_JSON_NAMED(Facts, "agent.Facts", F("hostname", &Facts::hostname), F("os", &Facts::os), F("arch", &Facts::arch),
               F("os_version", &Facts::os_version, kOmitEmpty), F("kernel", &Facts::kernel, kOmitEmpty),
               F("addresses", &Facts::addresses, kOmitEmpty), F("version", &Facts::version),
               F("tags", &Facts::tags, kOmitEmpty), F("cpus", &Facts::cpus, kOmitEmpty),
               F("memory_mb", &Facts::memory_mb, kOmitEmpty),
               F("capabilities", &Facts::capabilities, kOmitEmpty), F("proxy", &Facts::proxy, kOmitEmpty))

struct EnrollRequest {
  std::string key;
  std::string name;
  Facts facts;
  std::string public_key;
};
ORV_JSON_NAMED(EnrollRequest, "agent.EnrollRequest", F("key", &EnrollRequest::key),
               F("name", &EnrollRequest::name, kOmitEmpty), F("facts", &EnrollRequest::facts),
               F("public_key", &EnrollRequest::public_key, kOmitEmpty))

struct EnrollResponse {
  std::string id;
  std::string secret;
  std::string name;
  std::string certificate;
};
ORV_JSON_NAMED(EnrollResponse, "agent.EnrollResponse", F("id", &EnrollResponse::id),
               F("secret", &EnrollResponse::secret), F("name", &EnrollResponse::name),
               F("certificate", &EnrollResponse::certificate, kOmitEmpty))

struct InputStatus {
  std::string id;
  std::string type;
  std::string state;
  std::string error;
  int64_t sources = 0;
  int64_t events = 0;
  int64_t bytes = 0;
  int64_t lag_bytes = 0;
  int64_t dropped = 0;
  std::string note;
};
ORV_JSON_NAMED(InputStatus, "agent.InputStatus", F("id", &InputStatus::id), F("type", &InputStatus::type),
               F("state", &InputStatus::state), F("error", &InputStatus::error, kOmitEmpty),
               F("sources", &InputStatus::sources), F("events", &InputStatus::events),
               F("bytes", &InputStatus::bytes), F("lag_bytes", &InputStatus::lag_bytes, kOmitEmpty),
               F("dropped", &InputStatus::dropped, kOmitEmpty), F("note", &InputStatus::note, kOmitEmpty))

struct Status {
  absl::Time started = base::kZeroTime;
  int64_t uptime_s = 0;
  std::vector<InputStatus> inputs;
  int64_t events_sent = 0;
  int64_t bytes_sent = 0;
  int64_t batches = 0;
  int64_t send_errors = 0;
  std::string last_send_error;
  double cpu_percent = 0;
  double memory_mb = 0;
  bool throttled = false;
  std::string paused;
  std::string config_error;
  int64_t dropped = 0;
  int64_t restarts = 0;
  std::string upgrade_state;
  std::string upgrade_trust;
  std::string collection;
  std::string config_rolled_back;
};
ORV_JSON_NAMED(Status, "agent.Status", F("started", &Status::started), F("uptime_s", &Status::uptime_s),
               F("inputs", &Status::inputs), F("events_sent", &Status::events_sent),
               F("bytes_sent", &Status::bytes_sent), F("batches", &Status::batches),
               F("send_errors", &Status::send_errors),
               F("last_send_error", &Status::last_send_error, kOmitEmpty),
               F("cpu_percent", &Status::cpu_percent), F("memory_mb", &Status::memory_mb),
               F("throttled", &Status::throttled, kOmitEmpty), F("paused", &Status::paused, kOmitEmpty),
               F("config_error", &Status::config_error, kOmitEmpty), F("dropped", &Status::dropped),
               F("restarts", &Status::restarts), F("upgrade_state", &Status::upgrade_state, kOmitEmpty),
               F("upgrade_trust", &Status::upgrade_trust, kOmitEmpty),
               F("collection", &Status::collection, kOmitEmpty),
               F("config_rolled_back", &Status::config_rolled_back, kOmitEmpty))

struct ActionResult {
  std::string id;
  std::string kind;
  std::string state;
  std::string message;
  absl::Time at = base::kZeroTime;
};
ORV_JSON_NAMED(ActionResult, "agent.ActionResult", F("id", &ActionResult::id), F("kind", &ActionResult::kind),
               F("state", &ActionResult::state), F("message", &ActionResult::message, kOmitEmpty),
               F("at", &ActionResult::at))

struct CheckinRequest {
  Facts facts;
  Status status;
  std::string config_hash;
  std::string public_key;
  std::vector<std::string> log_tail;
  std::vector<ActionResult> results;
};
ORV_JSON_NAMED(CheckinRequest, "agent.CheckinRequest", F("facts", &CheckinRequest::facts),
               F("status", &CheckinRequest::status), F("config_hash", &CheckinRequest::config_hash),
               F("public_key", &CheckinRequest::public_key, kOmitEmpty),
               F("log_tail", &CheckinRequest::log_tail, kOmitEmpty),
               F("results", &CheckinRequest::results, kOmitEmpty))

struct Pause {
  std::string reason;
  int64_t retry_s = 0;
};
ORV_JSON_NAMED(Pause, "agent.Pause", F("reason", &Pause::reason), F("retry_s", &Pause::retry_s))

struct Upgrade {
  std::string version;
  std::string path;
  std::string sha256;
  int64_t size = 0;
  std::string signature;
};
ORV_JSON_NAMED(Upgrade, "agent.Upgrade", F("version", &Upgrade::version), F("path", &Upgrade::path),
               F("sha256", &Upgrade::sha256), F("size", &Upgrade::size),
               F("signature", &Upgrade::signature, kOmitEmpty))

struct Action {
  std::string id;
  std::string kind;
};
ORV_JSON_NAMED(Action, "agent.Action", F("id", &Action::id), F("kind", &Action::kind))

struct CheckinResponse {
  std::string name;
  std::string config_hash;
  std::optional<Config> config;
  std::vector<std::string> servers;
  std::optional<Upgrade> upgrade;
  std::vector<std::string> commands;
  std::string certificate;
  int64_t tail_s = 0;
  std::vector<Action> actions;
  int64_t config_trial_s = 0;
  std::optional<Pause> pause;
};
ORV_JSON_NAMED(CheckinResponse, "agent.CheckinResponse", F("name", &CheckinResponse::name),
               F("config_hash", &CheckinResponse::config_hash), F("config", &CheckinResponse::config, kOmitEmpty),
               F("servers", &CheckinResponse::servers, kOmitEmpty),
               F("upgrade", &CheckinResponse::upgrade, kOmitEmpty),
               F("commands", &CheckinResponse::commands, kOmitEmpty),
               F("certificate", &CheckinResponse::certificate, kOmitEmpty),
               F("tail_s", &CheckinResponse::tail_s, kOmitEmpty),
               F("actions", &CheckinResponse::actions, kOmitEmpty),
               F("config_trial_s", &CheckinResponse::config_trial_s, kOmitEmpty),
               F("pause", &CheckinResponse::pause, kOmitEmpty))

// One event of a batch (a line of JSON lines); short keys keep batches small.
struct Event {
  double t = 0;
  std::string r;
  std::string i;
  std::string s;
  std::string st;
  std::string x;
  std::map<std::string, std::string> f;
};
ORV_JSON_NAMED(Event, "agent.Event", F("t", &Event::t), F("r", &Event::r), F("i", &Event::i),
               F("s", &Event::s, kOmitEmpty), F("st", &Event::st, kOmitEmpty), F("x", &Event::x, kOmitEmpty),
               F("f", &Event::f, kOmitEmpty))

struct EventsResponse {
  int64_t accepted = 0;
};
ORV_JSON_NAMED(EventsResponse, "agent.EventsResponse", F("accepted", &EventsResponse::accepted))

// The body of every refusal of the agent API; no request id.
struct Error {
  std::string error;
  std::string kind;
};
ORV_JSON_NAMED(Error, "agent.Error", F("error", &Error::error), F("kind", &Error::kind, kOmitEmpty))

// Each agent action kind and the capability an agent reports before it is
// given that action.
const std::map<std::string, std::string, std::less<>>& actionCapabilities();

}  // namespace orvanel::agent
