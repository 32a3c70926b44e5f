// A cluster node's part in the upgrade round (cluster/upgrade.json): joining
// or starting the round, which node's pre-upgrade backup holds this node's
// shard, recording this node's own, and marking it done at the end, which
// closes the round when every node is on the target. A rollback takes its
// node out again (recordRolledBack, leaveRound in rollback.h).
//
//   clusterUpgrade round{local, store, self};
//   auto msg = round.start("1.9.1", "1.9.0", self.Name, now);
//   auto [node, name, at, ok] = round.covered();
//   auto done = round.finish(ctx, &client, "1.9.1", "1.9.0", now);
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/state/store.h"

namespace orvanel::upgrade {

struct clusterUpgrade {
  cluster::Local local;
  state::Store* store = nullptr;
  cluster::Node self;

  // The message of joining, starting or losing the race to start.
  base::Result<std::string> start(std::string_view target, std::string_view from, std::string_view by,
                                  base::Time now);
  // Another node's backup of this node's shard in the round: (node, name,
  // time, covered); never fails.
  std::tuple<std::string, std::string, base::Time, bool> covered();
  base::Status recordBackup(std::string_view name, base::Time at);
  // Records this node on the target and in the round; closes the round when
  // no node is left to upgrade. client may be null.
  base::Result<std::string> finish(const base::Context& ctx, const ch::Client* client, std::string_view target,
                                   std::string_view from, base::Time now);
};

// "2026-12-01 09:30 UTC".
std::string roundDay(base::Time t);

}  // namespace orvanel::upgrade
