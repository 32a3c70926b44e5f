// The cluster change words (drain, undrain, remove, set-address,
// remove-shard, bundle --cancel): the plan shown, the typed name, the run
// through cluster::host::ClusterChange, its text or JSON, and the commit to the
// configuration history.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/orvanel/cmd.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/install/sys.h"

namespace orvanel::cmd {

struct clusterChangeFlags {
  bool dryRun = false;
  bool json = false;
  bool yes = false;
  bool force = false;
};

base::Status clusterChangeCmd(const base::Context& ctx, const std::string& root, install::Sys& sys,
                              std::string_view word, const std::function<base::Status(std::string_view)>& requireRoot,
                              const Args& args, clusterChangeFlags flags);

// Commits one change to the history of the installation under root, by
// actor(); a failure is a warning on standard error, never the command's.
void commitClusterChange(const base::Context& ctx, const std::string& root, std::string_view event,
                         std::string_view target);

// Tests replace the commit, and add their hooks (clients, Keepers) to the
// runner's options.
using ClusterChangeCommitter =
    std::function<void(const base::Context&, const std::string& root, std::string_view event, std::string_view target)>;
ClusterChangeCommitter& clusterChangeCommitter();
std::function<void(cluster::host::ClusterChangeOptions&)>& clusterChangeHooks();

}  // namespace orvanel::cmd
