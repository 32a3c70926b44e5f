// A witness follows the membership from Keeper: it runs no engine, so a timer
// runs `orvanel cluster witness-sync` every minute, which reads the copy at
// /orvanel/membership (its own Keeper first, then the others), rewrites
// cluster.json and keeper.xml where their bytes differ, and restarts the
// Keeper only for a change of its TLS level. Each run keeps the timer's own
// units in place.
//
//   auto [report, st] = WitnessSync(ctx, "/", sys);   // empty report: in step
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/membership.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

inline constexpr std::string_view kWitnessSyncService = "orvanel-witness-sync.service";
inline constexpr std::string_view kWitnessSyncTimer = "orvanel-witness-sync.timer";
inline constexpr std::string_view kWitnessSyncTimerText =
    "# Written by `orvanel cluster join --witness`. systemctl list-timers "
    "orvanel-witness-sync.timer shows the next run.\n"
    "[Unit]\n"
    "Description=Orvanel cluster witness sync\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=1min\n"
    "OnUnitActiveSec=1min\n"
    "AccuracySec=10s\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

std::pair<std::vector<std::string>, base::Status> WitnessSync(const base::Context& ctx, const std::string& root,
                                                              install::Sys& sys);
// Brings cluster.json and keeper.xml to m; used by the witness's upgrade too.
std::pair<std::vector<std::string>, base::Status> ApplyWitnessMembership(const std::string& root, install::Sys& sys,
                                                                         const cluster::Membership& m);
// Writes the sync units where they differ, then reloads and enables the timer.
std::pair<bool, base::Status> witnessSyncUnits(const base::Context& ctx, const std::string& root, install::Sys& sys);
std::string WitnessSyncUnitFile(const std::string& root);
// The file reads and holds exactly data.
bool sameContent(const std::string& path, std::string_view data);

}  // namespace orvanel::cluster::host
