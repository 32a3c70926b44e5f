// What the TLS planners share and callers do not need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/cluster/tls.h"

namespace orvanel::cluster::detail {

inline int64_t levelOf(const Node& n) { return static_cast<int64_t>(n.TLS); }

// A witness-only node: no engine, so no key of the cluster's CA.
inline bool witnessOnly(const Node& n) {
  return n.HasRole(kRoleWitness) && !n.HasRole(kRoleEngine);
}

// The name of the lowest-id Keeper whose fact says leader, so that two facts
// both saying so give the same plan every time; "" when none does.
std::string leaderOf(const TLSFacts& facts);

std::string joinNames(const std::vector<std::string>& names, std::string_view sep = ", ");

// "2026-03-01 09:05 UTC" and "09:05:07 UTC", in UTC.
std::string dayMinute(absl::Time t);
std::string clockTime(absl::Time t);

}  // namespace orvanel::cluster::detail
