// Proxy routing: whether a call goes straight to its target or through a
// proxy, and which; the no_proxy exception lists; the hosts always reached
// directly; and the ASCII form of host names.
//
//   auto r = egress::Default().RouteOf("https://api.example.com/");  // {"proxy", "http://10.0.0.5:3128", ""}
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::egress {

// How a call to one URL would go.
struct Route {
  std::string Via;  // "direct" or "proxy"
  std::string Proxy;
  std::string Reason;
};
ORV_JSON(Route, F("via", &Route::Via), F("proxy", &Route::Proxy, kOmitEmpty), F("reason", &Route::Reason, kOmitEmpty))

inline constexpr std::string_view kReasonAlwaysDirect = "always direct (loopback, a cluster node or ClickHouse)";

struct npEntry {
  std::string name;
  bool suffix = false;
  std::optional<IP> addr;
  std::optional<Prefix> prefix;
  std::string port;
};

struct noProxy {
  bool all = false;
  std::vector<npEntry> entries;

  bool match(std::string_view host, std::string_view port) const;
};

struct ParsedNoProxy {
  noProxy list;
  std::vector<std::string> texts;
};
base::Result<ParsedNoProxy> parseNoProxy(const std::vector<std::string>& list, bool strict);
// One trimmed, lower-case piece: true in *all for "*".
base::Status parseNPEntry(std::string_view piece, bool* all, npEntry* out);
bool looksCIDR(std::string_view piece);
bool validName(std::string_view name);

bool alwaysDirect(std::string_view host, const std::vector<std::string>& extra);
// Lower-case ASCII form of a host name; nullopt when it has none.
std::optional<std::string> asciiHost(std::string_view text);
// RFC 3492 encoding of one label.
std::optional<std::string> punycode(std::string_view label);

using Getenv = std::function<std::string(std::string_view)>;

// What routing reads of one compiled settings generation.
struct Routing {
  std::string mode;
  std::optional<URL> proxy_url;  // manual mode only, with the credentials
  noProxy no_proxy;
  Getenv getenv;  // never empty
  std::function<std::vector<std::string>()> extra;  // the always-direct hosts; may be empty
};

// A route: the proxy (none: direct) and, for a direct route, the reason.
struct Routed {
  std::optional<URL> proxy;
  std::string reason;
};

base::Result<Routed> route(const Routing& r, const URL& u);
Route routeOf(const Routing& r, std::string_view url);
base::Result<Routed> envProxy(const Getenv& getenv, const URL& u, std::string_view host, std::string_view port);
base::Result<URL> parseEnvProxy(std::string_view value);
std::vector<URL> proxies(const Routing& r);
bool isProxyAddr(const Routing& r, std::string_view hostport);

}  // namespace orvanel::egress
