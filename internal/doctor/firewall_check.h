// The listener firewall's health rows. One judgement serves the host doctor,
// which gathers its input from engine.env, the state store and the peer
// records (firewallFromHost), and the engine's status report, which fills it
// from its running guard (FirewallChecks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/firewall/doc.h"
#include "internal/firewall/guard.h"
#include "internal/health/report.h"

namespace orvanel::doctor {

// Vector's side of the rules, as the engine knows it.
struct VectorFirewall {
  std::string Node;
  std::vector<std::string> Pending;  // inputs whose saved rules Vector does not run yet
  std::string Error;
  std::string Running;  // digest of the rules in Vector's running configuration
  std::string Record;   // digest of the cluster's last apply record; "" when none
  base::Time RecordAt = base::kZeroTime;
};

struct FirewallInput {
  std::optional<firewall::Document> Doc;
  base::Error Err;  // empty message: none
  std::optional<firewall::Status> Status;
  std::vector<firewall::PeersFile> Peers;
  std::string Listen;
  bool TLS = false;
  bool Off = false;
  std::string Cache;
  base::Time Now = base::kZeroTime;  // zero: the current time
  std::optional<VectorFirewall> Vector;
  // The trusted reverse proxies (Settings, Single sign-on): behind one on
  // the same host every request comes from loopback.
  std::vector<std::string> TrustedProxies;
};

// The host part of "host:port" (all of it without a port) is "localhost" or
// a loopback address.
bool loopbackAddr(std::string_view addr);

std::vector<health::Check> FirewallChecks(const FirewallInput& in);

}  // namespace orvanel::doctor
