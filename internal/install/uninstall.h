// Takes an installation off a host: stops and disables the product's units,
// removes the unit files, drop-ins, binaries and download cache, and with
// purge the configuration, data, logs, ClickHouse's folders on added disks
// and the three system users. Every removal is made beneath a directory
// handle and follows no link; every failure is a warning.
//
//   Log log(&std::cerr);
//   Sys sys(&log, CleanRoot(root) != "/");
//   Uninstall(ctx, root, sys, purge);
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::install {

// Never fails: each failure is a warning line and the next step runs.
base::Status Uninstall(const base::Context& ctx, const std::string& root, Sys& sys, bool purge);

// One file, or a whole tree, removed beneath its parent's handle: a link is
// removed itself, never followed. A missing path writes nothing; otherwise
// "remove <path>", and "not removed: <error>" on failure.
void remove(Log& log, const std::string& path);
void removeAll(Log& log, const std::string& path);

}  // namespace orvanel::install
