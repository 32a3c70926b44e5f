// What one Vector listener enforces of the listener firewall: the networks it
// admits, those it refuses and a connection limit, with the prefix
// arithmetic the Vector configuration needs. The firewall's scopes and their
// compilation into these rules live with the firewall itself.
//
//   auto p = firewall::ParsePrefix("10.0.0.0/8");
//   firewall::Mapped(*p).String();                    // "::ffff:10.0.0.0/104"
//   firewall::Subtract({*p}, {*firewall::ParsePrefix("10.0.0.0/9")});  // {10.128.0.0/9}
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/firewall/prefix.h"

namespace orvanel::firewall {

struct VectorRules {
  std::vector<Prefix> Allowed;  // empty: any address
  std::vector<Prefix> Refused;
  int64_t Limit = 0;  // connections; 0: none

  bool Empty() const { return Allowed.empty() && Refused.empty() && Limit == 0; }
};

// Each network of nets, masked, less every network of remove; a network
// partly removed is split into halves as far as needed.
std::vector<Prefix> Subtract(const std::vector<Prefix>& nets, const std::vector<Prefix>& remove);
// An IPv4 prefix as its IPv4-mapped IPv6 prefix (length + 96); others unchanged.
Prefix Mapped(const Prefix& p);

// Listener kinds that Vector guards itself.
bool VectorType(std::string_view type);
bool VectorTCP(std::string_view type, std::string_view protocol);
bool VectorUDP(std::string_view type, std::string_view protocol);

}  // namespace orvanel::firewall
