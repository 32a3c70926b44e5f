// The join's row of the cluster command's hand-over table: `cluster join` and
// `cluster add-shard` through cluster::host::ClusterJoin.
#include "cmd/orvanel/cluster_cmd.h"
#include "internal/cluster/host/cluster_join.h"

namespace orvanel::cmd {

// Sets only the join and status entries and leaves the rest of the table as it was, so it can be
// combined with other functions that fill other entries.
void fillJoinRows(clusterHandOver& table) {
  // Translates between the command's types and those of the cluster library. The context and the
  // system object are dereferenced at once, so the run must carry both.
  table.join = [](const clusterRun& r, const clusterJoinRequest& q) -> std::pair<clusterJoinOutcome, base::Status> {
    auto [res, st] = cluster::host::ClusterJoin(*r.ctx, r.root, *r.sys,
                                                {.Bundle = q.Bundle,
                                                 .Addr = q.Addr,
                                                 .Name = q.Name,
                                                 .Witness = q.Witness,
                                                 .AddShard = q.AddShard,
                                                 .Profile = q.Profile,
                                                 .Version = q.Version,
                                                 .Out = q.Out,
                                                 .Actor = q.Actor});
    // The outcome is built whatever the status says, so the caller has to look at the status
    // before relying on it.
    clusterJoinOutcome out{.Local = std::move(res.Local),
                           .KeeperID = res.KeeperID,
                           .Shard = res.Shard,
                           .NewShard = res.NewShard,
                           .Tables = std::move(res.Tables)};
    return {std::move(out), std::move(st)};
  };
  table.status = clusterStatus;
}

}  // namespace orvanel::cmd
