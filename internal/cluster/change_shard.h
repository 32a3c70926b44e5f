// Shards as the cluster commands and the operations steps name them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::cluster {

// A shard argument: 3, " 3 " and shard-3 give 3; "shard-", "Shard-3", 0 and
// -2 fail.
base::Result<int> ParseShard(std::string_view text);
// "shard-" and the number.
std::string ShardName(int shard);

}  // namespace orvanel::cluster
