// A feed's refresh: read, merge with the previous batch, write a new batch,
// count it back, record the run, build, and drop the batches no build names.
// A failure after the feed was read is recorded in the feed ("failing", the
// error and a history entry) and leaves the previous batch in force.
//
//   auto f = m.Refresh(ctx, "feodo-c2", "admin", /*full=*/false);
//   ORV_CHECK(m.Start("feodo-c2", "admin", false));   // in the background
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvanel::intel {

// A feed holds at most this many indicators.
inline constexpr int64_t kFeedLimit = 2000000;
// A feed keeps the history of this many runs.
inline constexpr size_t kHistoryRuns = 60;
// A background refresh ends within this.
inline constexpr auto kRefreshLimit = std::chrono::minutes(30);

}  // namespace orvanel::intel
