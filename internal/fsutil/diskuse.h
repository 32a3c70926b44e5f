// A disk's use, as df gives it: the one formula that the Health page, the
// doctor's rows, the storage row and the resource guard all show and act on.
//
//   auto d = fsutil::MeasureDisk("/var/lib/orvanel");
//   if (d) fmt::print("{:.1f}% used, {} free\n", d->Pct(), d->Avail);
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace orvanel::fsutil {

struct DiskUse {
  int64_t Total = 0;
  int64_t Used = 0;   // blocks in use, the superuser's reserve not among them
  int64_t Avail = 0;  // what an ordinary process may still write
  // df's Use%: 100 × Used / (Used + Avail); the reserve counts as neither.
  double Pct() const { return UsedPct(Used, Avail); }
  static double UsedPct(int64_t used, int64_t avail);
};

// statvfs of path (which must exist).
base::Result<DiskUse> MeasureDisk(const std::string& path);

// A disk known only by another's figures (ClickHouse's total_space and
// free_space of a disk this host cannot measure): all that is not free is used.
DiskUse DiskUseOf(int64_t total, int64_t avail);

}  // namespace orvanel::fsutil
