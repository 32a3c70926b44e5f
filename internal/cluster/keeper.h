// The four-letter words of a Keeper: "mntr" and its kin sent straight to a
// client port, the tab-separated answer read into KeeperInfo. Reading and
// writing znodes goes through ClickHouse's keeper-client instead
// (internal/cluster/host/keeperclient.h).
//
//   auto [info, st] = cluster::fourLetters(ctx, cluster::KeeperAddr(node), nullptr, "mntr");
//   if (st && info.State == "leader") ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/keeper_dial.h"

namespace orvanel::cluster {

// What a Keeper's "mntr" answer reports.
struct KeeperInfo {
  std::string State;  // "leader", "follower", "standalone", ...
  int64_t Followers = 0;
  int64_t SyncedFollowers = 0;
  std::string Version;
};

// The Keeper took the connection and the command but said no statistics line.
inline constexpr base::Kind kErrNotServingYet{"keeper_not_serving", "not serving yet",
                                              base::Category::kUnavailable};

// Sends cmd (no line end) and reads the answer. Lines read before a failure
// count: an answer cut by the deadline still gives what it said.
std::pair<KeeperInfo, base::Status> fourLetters(const base::Context& ctx, std::string_view addr,
                                                const KeeperTLS* tls, std::string_view cmd);

}  // namespace orvanel::cluster
