#include "internal/cluster/change_shard.h"

#include <charconv>

#include "internal/base/text.h"

namespace orvanel::cluster {

base::Result<int> ParseShard(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (v.starts_with("shard-")) v.remove_prefix(6);
  int n = 0;
  // from_chars takes a minus sign; a shard's number never has one.
  bool digits = !v.empty() && v.front() >= '0' && v.front() <= '9';
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (!digits || ec != std::errc() || end != v.data() + v.size() || n < 1) {
    return base::Failf("{} is not a shard: give its number, such as 2", base::Quote(text));
  }
  return n;
}

std::string ShardName(int shard) { return "shard-" + std::to_string(shard); }

}  // namespace orvanel::cluster
