#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/acme/acme.h"
#include "internal/base/error.h"
#include "internal/server/listener.h"

namespace orvanel::cmd {

// The listener's TLS configuration over the manager: its certificate for each
// client hello, TLS 1.2 at least, and the TLS-ALPN-01 protocol for the CA.
std::shared_ptr<const server::TLSConfig> acmeListenerTLS(acme::Manager& m);

// The HTTP-01 challenge server, bound to its address and not yet serving.
struct http01Server {
  std::shared_ptr<server::HTTPServer> server;
  std::optional<server::Listener> listener;
};
base::Result<http01Server> startHTTP01(acme::Manager& m, const std::string& addr);

}  // namespace orvanel::cmd
