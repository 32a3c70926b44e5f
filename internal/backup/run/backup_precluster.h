// The pre-cluster backup that cluster init asks for, run as an ordinary
// backup of the host with the init's prefix, keep and clock.
//
//   cluster::host::ClusterInitOptions o{.Addr = addr, .Backup = backup::PreClusterBackup};
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/host/cluster_init.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

base::Result<cluster::host::ClusterBackup> PreClusterBackup(const base::Context& ctx, const std::string& root,
                                                            install::Sys& sys,
                                                            const cluster::host::ClusterBackupRequest& req);

}  // namespace orvanel::backup
