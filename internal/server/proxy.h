// Trusted proxies and the client address: forwarding headers are believed
// only from a direct peer inside the trusted-proxy list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace orvanel::server {

// An address network ("10.0.0.0/8", or a bare address as a network of one).
struct IPNet {
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool v4 = false;
  static base::Result<IPNet> Parse(std::string_view text);
  bool Contains(std::string_view ip) const;
  // An address ParseIP gave.
  bool Contains(const std::array<uint8_t, 16>& ip, bool ip_v4) const;
};

// IPv4 and IPv6 addresses in their text forms; IPv4-mapped IPv6 counts as
// IPv4.
std::optional<std::pair<std::array<uint8_t, 16>, bool>> ParseIP(std::string_view text);
bool Trusted(const std::vector<IPNet>& nets, std::string_view ip);

// The trusted-proxy list kept with the sign-in settings; an empty list
// trusts nobody.
class TrustedProxies {
 public:
  virtual ~TrustedProxies() = default;
  // Shared read-only: an unchanged list gives the same networks again.
  virtual std::shared_ptr<const std::vector<IPNet>> TrustedNets() const = 0;
};

// A fixed list, for tests and for a list read once.
class StaticProxies : public TrustedProxies {
 public:
  explicit StaticProxies(std::vector<IPNet> nets)
      : nets_(std::make_shared<const std::vector<IPNet>>(std::move(nets))) {}
  std::shared_ptr<const std::vector<IPNet>> TrustedNets() const override { return nets_; }

 private:
  std::shared_ptr<const std::vector<IPNet>> nets_;
};

// What a trusted proxy reported.
struct Forwarded {
  std::string proto;  // "http", "https" or ""
  std::string host;
  std::string proxy;  // the proxy's own address, without port
};

// Rewrites r when its peer is a trusted proxy: the client's address (port 0)
// and what the proxy reported; nothing otherwise.
void fromProxy(const TrustedProxies* proxies, Request& r);
// (proto, host, proxy) of the request, or three empty texts.
std::tuple<std::string, std::string, std::string> forwardedFrom(const Request& r);
std::string firstValue(std::string_view s);
std::string stripPort(std::string_view s);
// The host part of "host:port", or the whole text when it does not split.
std::string hostOf(std::string_view addr);
// Whether a host (a Host header or a trusted proxy's forwarded host, with or
// without its port) names this engine: a loopback name, or one of names (the
// listener's certificate names, the machine's name and addresses). Any other
// is the sender's choice, never to be handed on as the engine's address.
bool OwnHost(std::string_view host, const std::vector<std::string>& names);

}  // namespace orvanel::server
