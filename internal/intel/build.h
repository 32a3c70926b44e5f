// The active build: the current batches of the enabled feeds, less the
// allowlist, merged inside ClickHouse into one new version of intel_active,
// its dictionaries made on every node, and then "intel/active.json" switched
// to it. The switch is the commit point: a build that fails before it leaves
// searches on the version they read.
//
//   auto active = m.Build(ctx, "admin", /*force=*/true);
//   if (!active && active.error().Is(intel::ErrNoIndicators)) ...  // cleared
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/intel/manager.h"

namespace orvanel::intel {

// Nothing to build: no enabled feed holds a batch, and the active set was
// cleared. Callers take it as no failure.
inline constexpr base::Kind ErrNoIndicators{"no_indicators", "no indicators are loaded", base::Category::kNotFound};

// An unforced build with unchanged inputs makes no new version within this.
inline constexpr auto kRebuildAfter = std::chrono::hours(1);
// The clean-up of a failed build runs for at most this, whatever the caller.
inline constexpr auto kCleanUpLimit = std::chrono::seconds(60);

// 16 hex digits of the SHA-256 of the sorted batches and the allowlist
// entries in force at t.
std::string inputHash(const std::vector<FeedBatch>& batches, const std::vector<Allow>& allow, base::Time t);

struct BuildCounts {
  int64_t Rows = 0;
  std::map<std::string, int64_t> ByType, ByFeed;
};
base::Result<BuildCounts> buildCounts(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                      int64_t version);

}  // namespace orvanel::intel
