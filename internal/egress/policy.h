// The address policy: which addresses a call may connect to (private ranges,
// this deployment's own ports, configured internal services). The records are
// kept in the settings document; judging them is still to come, so every
// address is allowed until then.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/allow.h"
#include "internal/json/json.h"

namespace orvanel::egress {

struct Policy {
  std::string Private;  // "monitor" or "enforce"; empty reads as "monitor"
  std::vector<AllowEntry> Internal;
  std::vector<std::string> Kept;

  base::Status Validate();
};
ORV_JSON(Policy, F("private", &Policy::Private, kOmitEmpty), F("internal", &Policy::Internal, kOmitEmpty),
         F("kept", &Policy::Kept, kOmitEmpty))
inline bool IsEmptyJSON(const Policy& p) { return p.Private.empty() && p.Internal.empty() && p.Kept.empty(); }

struct config;
struct IP;

// An address the policy refused; found in a refused call's error chain.
struct PolicyError : base::Detail {
  std::string Rule;
  std::string Purpose;
  std::string Host;
  std::string Addr;
};
const PolicyError* AsPolicy(const base::Error& err);

// A host name refused whatever it resolves to (cloud metadata names).
base::Status refuseName(const config& cfg, std::string_view purpose, std::string_view host);
// The policy's judgement of one address a call would connect to.
base::Status enforce(const config& cfg, std::string_view purpose, std::string_view host, const IP& addr, int port,
                     bool internal);

// The kept list after a change: what the given list keeps of the current one.
std::vector<std::string> keptOf(const std::vector<std::string>& current, const std::vector<std::string>& given);
// The canonical form of an internal service's match; false when it has none.
bool normalizeInternalMatch(const std::string& match, std::string* out);

}  // namespace orvanel::egress
