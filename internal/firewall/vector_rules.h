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
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/firewall/prefix.h"

namespace orvanel::firewall {

struct Scope;     // doc.h
struct Document;  // doc.h
struct Matcher;   // compile.h
using ScopeMap = std::map<std::string, Scope>;

struct VectorRules {
  std::vector<Prefix> Allowed;  // empty: any address
  std::vector<Prefix> Refused;
  int64_t Limit = 0;  // connections; 0: none

  bool Empty() const { return Allowed.empty() && Refused.empty() && Limit == 0; }
};

// Each network of nets, masked, less every network of remove; a network
// partly removed is split into halves as far as needed, its largest piece
// first; pieces are neither merged nor sorted.
std::vector<Prefix> Subtract(const std::vector<Prefix>& nets, const std::vector<Prefix>& remove);
// An IPv4 prefix as its IPv4-mapped IPv6 prefix (length + 96); others unchanged.
Prefix Mapped(const Prefix& p);

// What a scope of a Vector input may hold: addresses, networks and @private,
// no tls_min, and a connection limit only where there are connections. The
// first problem, or none; the mode is not looked at.
base::Status CheckVectorScope(std::string_view name, std::string_view type, std::string_view protocol,
                              const Scope& s);
// The scopes Vector enforces at now: during a running trial the previous
// "all" (the rest as saved), after an unconfirmed end the previous scopes.
// Deep copies; empty without a document.
ScopeMap VectorScopes(const Document* doc, absl::Time now);
// The networks input id admits and refuses (first seen, no duplicates,
// masked) and its connection limit, from "all" and "input:<id>" alone, with
// no DNS name, cluster or proxy standing for anything.
VectorRules ForVector(const ScopeMap& scopes, std::string_view id);
// Every prefix of the matchers, unmapped and masked, added once.
void appendPrefixes(std::vector<Prefix>& list, const std::vector<Matcher>& matchers);

// Listener kinds that Vector guards itself.
bool VectorType(std::string_view type);
bool VectorTCP(std::string_view type, std::string_view protocol);
bool VectorUDP(std::string_view type, std::string_view protocol);

}  // namespace orvanel::firewall
