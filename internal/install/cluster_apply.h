// What every change of this host's cluster files shares: the apply lock, an
// exclusive lock on /etc/orvanel/.cluster-apply.lock, so that a membership
// apply, a cluster command and a witness sync never write at the same time.
//
//   auto lock = lockApply(root, sys);
//   if (!lock) return Fail(lock.error());   // released with the object
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/install/unixfs.h"

namespace orvanel::install {

class Sys;

// <root>/etc/orvanel/.cluster-apply.lock
std::string ApplyLockFile(const std::string& root);
// Waits up to 240 s, retrying every 500 ms; none in a rehearsal.
base::Result<FileLock> lockApply(const std::string& root, Sys& sys);

}  // namespace orvanel::install
