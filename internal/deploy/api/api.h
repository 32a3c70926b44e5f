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
#include <string>
#include <string_view>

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
}

namespace orvanel::deploy::api {

// The application protocol by which agents name themselves at the hello.
inline constexpr std::string_view kAgentALPN = "orvanel-agent";

struct Deps {
  // Absent: every route answers 404 "no data directory configured".
  std::shared_ptr<deploy::Registry> Registry;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  // The latest check-in sample of each agent; absent: none, every agent
  // reads "new".
  std::function<deploy::Samples(const base::Context&)> LastCheckins;
};

void Register(server::Router& router, Deps deps);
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

}  // namespace orvanel::deploy::api
