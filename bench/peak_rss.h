// The process's peak resident size so far, for benches that give a run's
// memory growth beside its time.
#pragma once

#include <sys/resource.h>

namespace orvanel::bench {

inline long MaxRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace orvanel::bench
