/*
 * Estimates how many buckets a time range and step give, and refuses a chart whose buckets times
 * series pass a maximum.
 */
#include "internal/spl/buckets.h"

#include <limits>

namespace orvanel::spl {

int64_t TimechartBuckets(base::Time earliest, base::Time latest, int64_t count,
                         std::string_view unit, base::Duration step) {
  if (!(latest > earliest)) return 0;
  absl::Duration d = absl::FromChrono(step);
  if (step.count() <= 0) {
    int64_t days;
    if (unit == "MONTH") {
      days = 28;
    } else if (unit == "QUARTER") {
      days = 89;
    } else if (unit == "YEAR") {
      days = 365;
    } else {
      return 0;
    }
    if (count < 1) return 0;
    d = absl::Hours(24) * days * count;
  }
  absl::Duration rem;
  int64_t n = absl::IDivDuration(latest - earliest, d, &rem);
  // IDivDuration saturates at this value, and adding 1 to it would overflow.
  if (n == std::numeric_limits<int64_t>::max()) return n;
  // The extra bucket covers a range that starts inside one: 24 hours by 1h can touch 25.
  return n + 1;
}

base::Status CheckBuckets(int64_t buckets, int64_t series, int64_t max) {
  if (series <= 0) series = 1;
  if (max <= 0) max = 100001;
  int64_t total;
  // A product too large for int64 is pinned to its limit instead of wrapping.
  if (__builtin_mul_overflow(buckets, series, &total)) {
    total = buckets > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  if (total > max) {
    return base::Failf("timechart would draw {} buckets; use a larger span or a shorter range",
                       total);
  }
  return base::kOk;
}

}  // namespace orvanel::spl
