// A witness host's own upgrade and rollback: a Keeper alone, no engine
// install, so no backup and no engine restart; the Keeper restarts only
// when something it runs changed, and only while the others hold the quorum.
// A witness keeps its version record in Keeper (/orvanel/nodes/<node>),
// where the data nodes' engines copy it into the cluster's store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/versions.h"
#include "internal/health/report.h"
#include "internal/upgrade/upgrade.h"

namespace orvanel::install {
class Sys;
class Log;
}  // namespace orvanel::install

namespace orvanel::upgrade {

// (true, this host's cluster file) on a witness: no engine install, a
// cluster file naming a member with the witness role, a Keeper configuration.
std::pair<bool, cluster::Local> witnessHost(const std::string& root);

base::Status WriteKeeperNodeRecord(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                   const std::string& host, const cluster::NodeVersions& rec);
// Warns and goes on when Keeper does not take it.
void recordWitnessVersion(const base::Context& ctx, install::Sys& sys, const std::string& root, install::Log& log,
                          const cluster::NodeVersions& rec);
// Rewrites the record unless the stored one names the same engine and
// certificate state and is under 5 minutes old: (written, the write's error).
std::pair<bool, base::Status> RecordWitnessSelf(const base::Context& ctx, const std::string& root,
                                                install::Sys& sys, std::string_view engine,
                                                const cluster::Local& local, absl::Time now);
std::pair<bool, base::Status> RecordWitnessSelf(const base::Context& ctx, const std::string& root,
                                                install::Sys& sys, std::string_view engine,
                                                const cluster::Local& local);
// Sets one component's version in versions.json, keeping the others.
base::Status writeVersions(const std::string& root, install::Sys& sys, std::string_view component,
                           std::string_view version);

// The compatibility rows of a witness and the record its upgrade starts from.
std::pair<health::Report, UpgradeRecord> witnessCheck(const base::Context& ctx, const std::string& root,
                                                      install::Sys& sys, std::string_view target, bool force,
                                                      const cluster::Local& local);
base::Status upgradeWitness(const base::Context& ctx, const std::string& root, install::Sys& sys, install::Log& log,
                            const UpgradeOptions& opts, const cluster::Local& local, UpgradeRecord rec);
base::Status rollbackWitness(const base::Context& ctx, const std::string& root, install::Sys& sys, install::Log& log,
                             const UpgradeOptions& opts, const cluster::Local& local, UpgradeRecord rec);
// Restarts orvanel-keeper.service and waits up to 90 s for it to be back in
// the quorum.
base::Status restartKeeper(const base::Context& ctx, install::Sys& sys, const std::string& root, install::Log& log);

}  // namespace orvanel::upgrade
