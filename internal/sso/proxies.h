// The trusted proxies of the sign-in settings: networks whose forwarding
// headers the engine believes, kept in one canonical text each.
//
//   auto parsed = sso::ParseProxies({"10.0.0.5", "fd00::1/8"});
//   // parsed->texts: {"10.0.0.5/32", "fd00::/8"}
//   bool ok = sso::Trusted(*store->TrustedNets(), "10.0.0.5");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/proxy.h"

namespace orvanel::sso {

inline constexpr size_t kMaxTrustedProxies = 64;

struct ParsedProxies {
  std::vector<std::string> texts;  // canonical, in the order first given
  std::vector<server::IPNet> nets;  // the same networks, host bits cleared
};

// Empty entries are skipped and repeats dropped; one bad entry refuses the
// whole list.
base::Result<ParsedProxies> ParseProxies(const std::vector<std::string>& entries);

// The network's canonical text: dotted decimal for IPv4 (an IPv4-mapped
// address counts as IPv4), RFC 5952 for IPv6, then "/" and the prefix length.
std::string canonicalNet(const server::IPNet& net);

// Whether the bare address (no port) lies in one of the networks; the
// server's own test, so the two can never disagree.
using server::Trusted;

}  // namespace orvanel::sso
