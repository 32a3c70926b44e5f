// What the rebalance tests answer for a count over events_all: each shard is
// a stand-in of its own, so the count is read from the one holding it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/cells.h"
#include "internal/ch/client.h"

namespace orvanel::cluster::host {

// The count of `sql` ("... `orvanel`.`events_all` WHERE _shard_num = N AND
// ...") from clients[N - 1]'s own events table.
inline base::Result<int64_t> CountOnShard(const base::Context& ctx, const std::vector<ch::Client>& clients,
                                          const std::string& sql) {
  static const RE2 re("`orvanel`\\.`events_all` WHERE _shard_num = (\\d+) AND ");
  std::string shard;
  if (!RE2::PartialMatch(sql, re, &shard)) return base::Fail("unexpected count: " + sql);
  const int n = std::stoi(shard);
  if (n < 1 || n > static_cast<int>(clients.size())) return base::Fail("no such shard: " + sql);
  std::string local = sql;
  RE2::GlobalReplace(&local, re, "`orvanel`.`events` WHERE ");
  auto r = ORV_TRY(clients[n - 1].Query(ctx, local));
  if (r.rows.empty()) return base::Fail("no answer");
  return ch::toInt(r.rows[0][0]);
}

}  // namespace orvanel::cluster::host
