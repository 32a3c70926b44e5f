// The threat-intelligence settings, the allowlist and the items of hand-kept
// lists: their records are in manager.h beside the other documents; this
// header names the limits their checks hold to.
//
//   auto s = m.Settings();            // least confidence 50 until first saved
//   auto list = CheckAllow(entries, "admin", m.now());
#pragma once

#include <cstddef>

#include "internal/intel/manager.h"

namespace orvanel::intel {

inline constexpr size_t kMaxMatchFields = 30;
inline constexpr size_t kMaxAllowEntries = 5000;

}  // namespace orvanel::intel
