// What membership.cpp and joins.cpp share and callers do not need.
#pragma once

#include <cstddef>
#include <string>

#include "internal/cluster/membership.h"

namespace orvanel::cluster::detail {

// n bytes of the system's random source as 2n lower-case hex digits. A source
// that fails leaves nothing safe to give: the process ends.
std::string randomHex(size_t n);
// Every node's shard by ShardOf, and every data reservation's 0 as 1.
void normaliseShards(Membership* m);

}  // namespace orvanel::cluster::detail
