// What every change of this host's cluster files shares: the apply lock, an
// exclusive lock on /etc/orvanel/.cluster-apply.lock, so that a membership
// apply, a cluster command and a witness sync never write at the same time;
// and the apply of a membership itself.
//
//   auto lock = lockApply(root, sys);
//   if (!lock) return Fail(lock.error());   // released with the object
//
//   auto [report, st] = ApplyMembership(root, sys, m);   // empty: nothing changed
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/host/tlsrestart.h"
#include "internal/install/unixfs.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

// <root>/etc/orvanel/.cluster-apply.lock
std::string ApplyLockFile(const std::string& root);
// Waits up to 240 s, retrying every 500 ms; none in a rehearsal. The clock
// is the monotonic one unless a test moves time itself.
base::Result<install::FileLock> lockApply(const std::string& root, install::Sys& sys);
base::Result<install::FileLock> lockApply(const std::string& root, install::Sys& sys, const WaitClock& clock);

// Brings this host's cluster files to m, each written only when its bytes
// changed; restarts ClickHouse only for a TLS level or address change, and
// last starts the sweep of the join bundles done with. The report lists what was written and the notes of soft failures, in order;
// beside an error it holds what was done before it. What a person must act
// on (a znode in Keeper the apply may not close, a pass that stopped) is in
// *warnings when given.
std::pair<std::vector<std::string>, base::Status> ApplyMembership(const std::string& root, install::Sys& sys,
                                                                  const cluster::Membership& m,
                                                                  std::vector<std::string>* warnings = nullptr);

// config.xml with its listen lines replaced by one line per address, at the
// place of the first; line ends kept. A text without one comes back as is.
std::string rewriteListen(std::string_view text, const std::vector<std::string>& addrs);

// A node's first cluster configuration: the Keeper directories, cluster.xml
// and the Keeper's unit drop-in, all written without comparison.
base::Status writeClusterConfig(const std::string& root, install::Sys& sys, std::string_view secret,
                                const cluster::Local& local);

}  // namespace orvanel::cluster::host
