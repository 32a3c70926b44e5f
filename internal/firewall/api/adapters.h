// The guard as the engine's HTTP server and the event-collector front ask
// it: their small firewall interfaces over one Guard, and the trusted-proxy
// entries of the sign-in settings as the guard reads them.
//
//   auto g = firewall::New({...});
//   cfg.Firewall = firewall::api::ServerFirewall(g);
//   front_opts.Firewall = firewall::api::FrontFirewall(g);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

#include "internal/firewall/guard.h"
#include "internal/hec/front.h"
#include "internal/server/proxy.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"

namespace orvanel::ingest::api {
class Area;
}
namespace orvanel::auth {
class Audit;
}

namespace orvanel::firewall::api {

// The main listener: "all" at accept, "ui" and "agents" per request (the
// server has already taken the client from a trusted proxy's headers).
std::shared_ptr<server::ListenerFirewall> ServerFirewall(std::shared_ptr<Guard> g);
// The inputs' listeners: "input:<id>" at accept (with its limit) and per
// request, the client taken from the forwarding headers by the guard.
std::shared_ptr<hec::Firewall> FrontFirewall(std::shared_ptr<Guard> g);
// The guard's audit hook: an audit event of the engine's own (actor
// "system", via "engine", target firewall.json) and, with a history, a
// commit of the change it made that says what it was; a trial's roll-back
// names the trial, not a change made outside orvanel.
AuditFunc AuditHook(std::shared_ptr<auth::Audit> audit, std::shared_ptr<server::ConfigHistory> history);
// Each trusted network as "address/length"; none without a list.
std::vector<std::string> proxyEntries(const server::TrustedProxies* proxies);
// The connections Vector's side of the firewall refused since Vector
// started, per input scope, from one scrape of its metrics within ctx; empty
// without inputs that Vector enforces.
base::Result<std::map<std::string, int64_t>> VectorRefused(std::shared_ptr<const ingest::api::Area> inputs,
                                                           const base::Context& ctx);

}  // namespace orvanel::firewall::api
