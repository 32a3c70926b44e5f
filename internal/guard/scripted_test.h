// A prober that gives whatever sample the test set last, and samples of
// 100 GiB disks and memory at a given use. Only tests include this.
//
//   guard::testing::scripted p;
//   p.set({.FS = {guard::testing::disk("d1", "/data", 93)}, .Memory = guard::testing::mem(50)});
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "internal/guard/probe.h"

namespace orvanel::guard::testing {

inline constexpr int64_t GiB = int64_t(1) << 30;

struct scripted : Prober {
  mutable std::mutex mu;
  guard::Sample next;
  guard::Sample Sample(const base::Context&, base::Time now) const override {
    std::lock_guard l(mu);
    auto s = next;
    s.At = now;
    return s;
  }
  void set(guard::Sample s) {
    std::lock_guard l(mu);
    next = std::move(s);
  }
};

inline guard::FS disk(std::string key, std::string mount, double pct, int64_t events = GiB) {
  int64_t total = 100 * GiB;
  int64_t used = int64_t(pct * GiB);
  return guard::FS{.Key = std::move(key), .Mount = std::move(mount), .Total = total, .Used = used,
                   .Avail = total - used, .EventsBytes = events};
}
inline guard::Memory mem(double pct) {
  return guard::Memory{.Total = 100 * GiB, .Available = int64_t((100 - pct) * GiB), .Source = "host"};
}

}  // namespace orvanel::guard::testing
