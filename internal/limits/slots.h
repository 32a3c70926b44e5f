// Command-line search slots: searches run from the command line share the
// ClickHouse search profile with the engine but not its limiter, so they
// take one of N lock files in a folder, across processes of the host. The
// operating system drops a lock with its process, so a crashed search never
// keeps a slot.
//
//   FileSlots s{.Dir = dataDir + "/cli-slots", .N = lim.PerAdmin, .Wait = 1min};
//   auto release = s.Acquire(ctx, [] { fmt::print(stderr, "waiting ...\n"); });
//   if (!release) return Fail(release.error());
//   (*release)();
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::limits {

// Every slot stayed taken for the whole wait (a SlotsBusyError is attached).
inline constexpr base::Kind kErrSlotsBusy{"slots_busy", "all command-line search slots are busy",
                                          base::Category::kBusy};

struct SlotsBusyError : base::Detail {
  int N = 0;
  std::chrono::nanoseconds Wait{0};
};

struct FileSlots {
  std::string Dir;
  int N = 0;                         // 0 or less: no limit
  std::chrono::nanoseconds Wait{0};  // how long Acquire keeps trying
  std::chrono::nanoseconds Poll{0};  // between passes; 250 ms when 0 or less

  // The release function of the slot taken; call it once when done.
  base::Result<std::function<void()>> Acquire(const base::Context& ctx,
                                              const std::function<void()>& notice = nullptr) const;
};

}  // namespace orvanel::limits
