// The agents' routes and the certificate gate: the TLS settings that ask
// agents, and only agents, for a client certificate; the gate every
// authenticated agent request passes; the issuing of certificates with its
// audit record; and the administration of one agent's certificates and of
// the fleet-wide switch.
//
//   cfg.WrapTLS = deploy::api::AgentTLS;        // the listener asks agents
//   deploy::api::Register(router, {.Registry = reg, .Audit = auditor, .Log = log});
//   auto gate = deploy::api::certGate(deps, w, r, agent, required, /*checkin=*/true);
//   if (!gate.proceed) return;                 // already answered
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/deploy/fleet_list.h"
#include "internal/server/handler.h"
#include "internal/server/reply.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::server {
struct TLSConfig;
}
namespace orvanel::deploy {
class Registry;
struct Agent;
struct Configuration;
struct Group;
struct ConfigRollout;
}
namespace orvanel::ingest {
class Store;
}
namespace orvanel::ingest::api {
class Area;
}
namespace orvanel::hec {
class Client;
}
namespace orvanel::search::api {
struct Deps;
}
namespace orvanel::agentbuilds {
class Set;
}

namespace orvanel::deploy::api {

// The application protocol by which agents name themselves at the hello.
inline constexpr std::string_view kAgentALPN = "orvanel-agent";

struct agentHolder;
struct agentSeen;

// What an agent reports of itself, for the rollouts.
struct checkinReport {
  std::string version;                     // facts
  std::string reported_hash, wanted_hash;  // the configuration it runs, the one it must
  std::string rolled_back;
  std::string config_error;
  std::vector<std::string> failed_inputs;
  int64_t events_sent = 0;
  std::string upgrade_state;
};
struct rolloutAnswer {
  std::string offer;  // a version to offer, or ""
  bool rollback = false;
};
struct configRollouts {
  bool changed = false;
  std::vector<json::Value> ended;
};

// The fleet's share of a check-in: actions, rollouts, upgrade offers and the
// status summary. Each absent hook does nothing and gives nothing.
struct Fleet {
  std::function<base::Result<std::vector<agent::Action>>(std::string_view id,
                                                         const std::vector<agent::ActionResult>& results,
                                                         const agent::Facts& facts)>
      CheckinActions;
  std::function<base::Result<configRollouts>(std::string_view id, const checkinReport& report)> ConfigRolloutCheckin;
  std::function<void(const std::vector<json::Value>& ended)> auditRolloutsEnded;
  std::function<std::optional<agent::Upgrade>(const deploy::Agent& a, const agent::Settings& s)> agentUpgrade;
  std::function<base::Result<rolloutAnswer>(std::string_view id, const checkinReport& report)> RolloutCheckin;
  std::function<std::optional<agent::Upgrade>(const deploy::Agent& a, std::string_view version)> rolloutUpgrade;
  // The summary of a check-in, given the agent's previous one, if any.
  std::function<json::Value(const agentSeen* prev, absl::Time at, const agent::CheckinRequest& req)> summarize;
  std::function<json::Value(std::string_view raw)> summarizeEvent;
  std::function<void(std::string_view id, bool had_prev, std::string_view wanted_hash, const json::Value& prev,
                     const json::Value& now)>
      noteCheckinEvents;
};

struct Deps {
  // Absent: every route answers 404 "no data directory configured".
  std::shared_ptr<deploy::Registry> Registry;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  // The inputs, where the agents' input "orvanel-agents" lives; absent: the
  // collectors are not set up.
  std::shared_ptr<ingest::Store> Inputs;
  // The inputs area, whose store and Vector settings the collectors' set-up
  // writes and applies; absent: set-up answers 404.
  std::shared_ptr<ingest::api::Area> InputsArea;
  std::string Version;  // the engine's own
  // Whether the resource guard halts ingestion, and why; absent: never.
  std::function<std::pair<bool, std::string>()> IngestHalted;
  // Towards Vector's agents source; absent: a pool of 100 connections with
  // a 60-second limit per request.
  std::shared_ptr<hec::Client> VectorClient;
  // The runtime state; Register makes it when absent.
  std::shared_ptr<agentHolder> Runtime;
  Fleet FleetHooks;
  // Runs work on the server's background context, waited for at close;
  // absent: the work runs at once on the caller's thread.
  std::function<void(std::function<void(base::Context)>)> Background;
  // The system search that reads the status events back; absent: none.
  std::shared_ptr<const search::api::Deps> Search;
  // The agent builds; absent when they did not load.
  std::shared_ptr<const agentbuilds::Set> AgentBuilds;
  // The CA text agents trust and whether the engine's certificate is a
  // public one; absent: no CA, public.
  std::function<std::pair<std::string, bool>()> AgentTrust;
  // Whether the engine serves HTTPS; absent: it does.
  std::function<bool()> ServesTLS;
  // The pin of the engine's key, "" when there is none; absent: none.
  std::function<std::string()> AgentPin;
  // The file on the engine's host holding the CA text agents trust, "" when
  // the certificate is public; absent: none.
  std::function<std::string()> AgentCAFile;
  // The engine's public URL of the sign-in settings; absent or "": none.
  std::function<std::string()> PublicURL;
  // The names this engine's listener answers as (the sign-in area's): the
  // addresses handed to agents name the host a request came to only when
  // it is one of these or a loopback name; absent: loopback names only.
  std::function<std::vector<std::string>()> OwnNames;
  std::string Node;  // this engine's node name, "" outside a cluster
  std::string Root;  // the install root; "" is "/"
  // The latest check-in sample of each agent; absent: none, every agent
  // reads "new".
  std::function<deploy::Samples(const base::Context&)> LastCheckins;
};

// area, when given, is set to the deps the routes hold.
void Register(server::Router& router, Deps deps, std::shared_ptr<const Deps>* area = nullptr);
// The status report's "agents" row: whether the enrolled agents keep
// checking in, on the registry's clock, with the samples searched under a
// 20-second limit; none without a registry.
std::optional<deploy::AgentsCheck> agentsCheck(const Deps& d, const base::Context& ctx);
// Every route of the agents, the fleet's first; Register calls it.
void registerAgentRoutes(server::Router& router, std::shared_ptr<const Deps> d);
// The agent API's path prefix.
inline constexpr std::string_view kAgentAPI = "/api/agent/v1";
// 404 "no data directory configured" without a registry.
bool deployOn(const Deps& d, server::ResponseWriter& w);

// The listener's TLS settings with the agents' variant: a hello offering
// "orvanel-agent" is asked for a client certificate, which the handshake
// neither requires nor verifies; every other hello is served as before.
std::shared_ptr<const server::TLSConfig> AgentTLS(std::shared_ptr<const server::TLSConfig> base);

// The first certificate the connection's peer presented (DER), or null.
const std::string* peerCert(const server::Request& r);

struct Gate {
  bool issue = false;  // a new certificate is due
  std::string serial;  // of the presented certificate, or ""
  bool proceed = false;
};
// Judges the presented certificate of an authenticated agent's request;
// when the request does not proceed it has been answered.
Gate certGate(const Deps& d, server::ResponseWriter& w, const server::Request& r, const deploy::Agent& a,
              bool required, bool checkin);
// Issues a certificate for the key and audits the attempt as the agent; ""
// when nothing was issued (no key, or a failure, logged).
std::string issueCert(const Deps& d, const server::Request& r, const deploy::Agent& a, std::string_view public_key,
                      std::string_view presented_serial, std::string_view why);

// The agent API's refusal form: {"error", "kind"}, no request id;
// "Retry-After: 5" with 429 and 503.
void agentError(server::ResponseWriter& w, int status, std::string_view message, std::string_view kind);
// Registry errors of the administration routes: a refusal 400 "invalid",
// not found 404, anything else 500.
void writeDeployError(server::ResponseWriter& w, const base::Error& err);
// "agent:" and the agent's name, via "agent".
server::requestActor agentActor(const server::Request& r, const deploy::Agent& a);
server::requestActor agentActor(const server::Request& r, std::string_view name);

}  // namespace orvanel::deploy::api
