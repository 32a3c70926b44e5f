// The schedule of feed refreshes and the loop that keeps the indicators
// current: every 30 seconds, on the leader only, the due feeds are refreshed
// as "system" and an unforced build follows (the hourly rebuild, and the
// build after changes made elsewhere). Every 10 minutes the loop also looks
// for feeds whose batch has vanished from ClickHouse and refreshes them.
//
//   auto due = Due(feeds, m.now());
//   loops.Start("intel", [m, leader](const base::Context& c) { m->Run(c, leader); });
#pragma once

#include <chrono>
#include <vector>

#include "internal/base/text.h"
#include "internal/intel/manager.h"

namespace orvanel::intel {

inline constexpr auto kLoopTick = std::chrono::seconds(30);
inline constexpr auto kLostCheckEvery = std::chrono::minutes(10);

// The feeds due at now, as copies, in the order given. A failing feed is
// retried after a quarter of its interval, within 5 minutes and 1 hour.
std::vector<Feed> Due(const std::vector<Feed>& feeds, base::Time now);
// The feed's next scheduled refresh; the zero time when it has none.
base::Time NextRun(const Feed& f);

}  // namespace orvanel::intel
