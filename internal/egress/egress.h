// Outbound calls. Every outbound HTTP call of the engine goes through a client
// made here for a purpose ("acme", "webhook", ...), so that the process-wide
// manager applies its proxy route, allow-list, address policy and trusted CA
// bundle in one place and records how each call went.
//
//   auto http = egress::Client("acme", std::chrono::seconds(120));
//   auto resp = http->Do(ctx, {.method = "GET", .url = directory_url});
//
// A refused call fails with a BlockedError (allow-list) or a PolicyError
// (address policy) in its error chain; AsPolicy finds the latter. Redact
// hides URL passwords in any text before it is logged or shown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/egress/allow.h"
#include "internal/egress/manager.h"
#include "internal/egress/policy.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::egress {

// The process-wide manager.
Manager& Default();

// Clients and round trippers of the process-wide manager. A client keeps its
// own connections; timeout 0 means none.
std::shared_ptr<HttpClient> Client(std::string purpose, std::chrono::milliseconds timeout);
std::shared_ptr<RoundTripper> Transport(std::string purpose);
std::shared_ptr<RoundTripper> TransportWith(std::string purpose, Options o);

std::optional<base::Error> Use(std::shared_ptr<Source> src);
void SetAlwaysDirect(std::function<std::vector<std::string>()> fn);
// The whole outbound test of a host:port, for previews; a client that then
// connects uses Dial instead.
base::Status Check(std::string_view purpose, std::string_view hostport);
void SetLogger(std::shared_ptr<logx::Logger> l);
void SetProtectedPorts(std::function<Ports()> fn);

}  // namespace orvanel::egress
