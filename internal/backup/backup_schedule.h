// When the nightly backup runs and which node takes it: the time of day
// (HH:MM, local, 02:30 unless changed) kept in the install record and the
// timer unit, the next window of the timer's 30-minute random delay, and on
// a cluster the node that backs up this node's events.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/install/record.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

// Rewrites the install record and the timer; outside a rehearsal reloads
// systemd and restarts an enabled timer.
base::Status SetBackupSchedule(const base::Context& ctx, const std::string& root, install::Sys& sys,
                               std::string_view at);
// The installed timer's HH:MM, or empty.
std::string UnitBackupSchedule(const std::string& root);
// The next window [start, start + 30 minutes) in tz (the local zone).
std::pair<base::Time, base::Time> NextBackupWindow(std::string_view at, base::Time now,
                                                   absl::TimeZone tz = absl::LocalTimeZone());

// Who takes this node's nightly backup. Until the cluster's membership with
// its roles, shards and leader lease is built here, every node takes its
// own: name empty, takes true.
struct NightlyNode {
  std::string name;
  bool takes = true;
};
base::Result<NightlyNode> NightlyBackupNode(const base::Context& ctx, const std::string& root);

// Sets "key" of the install record to value (removed when null), keeping
// every other member as stored; "no install found at %s: %w" when it cannot
// be read.
base::Status setRecordKey(const std::string& root, install::Sys& sys, std::string_view key, json::Value value);

}  // namespace orvanel::backup
