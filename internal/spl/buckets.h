// Bucket counts of time charts, checked before a chart is drawn.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace orvanel::spl {

// The number of buckets [earliest, latest) gives with a fixed step, or, with a
// step of 0 or less, a calendar step of count units (MONTH, QUARTER, YEAR,
// counted as 28, 89 and 365 days).
int64_t TimechartBuckets(base::Time earliest, base::Time latest, int64_t count,
                         std::string_view unit, base::Duration step);

// Fails when buckets times series (series 0 or less counts as 1) is above the
// maximum (0 or less: 100001). A plain error, not a parse error.
base::Status CheckBuckets(int64_t buckets, int64_t series, int64_t max);

}  // namespace orvanel::spl
