// The firewall's pieces of the engine's status: the brief of GET
// /api/health and the facts the host health check of the firewall takes.
//
//   deps.Firewall = [g] { return firewall::api::firewallBrief(*g, absl::Now()); };
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/firewall/doc.h"
#include "internal/firewall/guard.h"
#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::ingest::api {
class Area;
}

namespace orvanel::firewall::api {

// Only what is worth a note: off here, on the cached copy, no rules, or a
// trial that still runs; none when all is well.
std::optional<json::Value> firewallBrief(const Guard& g, base::Time now);

// The Vector side of the firewall's health.
struct VectorFirewall {
  std::string Node;
  std::vector<std::string> Pending;
  std::string Error;
  std::string Running;
  std::string Record;
  std::optional<base::Time> RecordAt;
};

struct FirewallFacts {
  Document Rules;
  std::optional<base::Error> ReadError;
  firewall::Status Node;
  std::vector<PeersFile> Peers;
  std::string ListenAddr;
  bool TLS = false;
  bool Off = false;
  std::string CacheFile;  // left empty by the engine
  base::Time At = base::kZeroTime;
  std::optional<VectorFirewall> Vector;
};

// The area must have a store and Vector settings; failures become Error.
VectorFirewall vectorFirewallHealth(const Guard& g, const ingest::api::Area& inputs);
// Vector's side only with an inputs area that has a store and Vector settings.
FirewallFacts firewallInput(const Guard& g, state::Store& store, std::string listen_addr, bool tls,
                            base::Time now, const ingest::api::Area* inputs);

}  // namespace orvanel::firewall::api
