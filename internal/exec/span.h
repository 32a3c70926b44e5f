// Time buckets of a span (spl::Span): the start of the bucket holding a
// time, in UTC or in a zone, and the start of the next one. Days and longer
// follow the zone's wall clock; hours and shorter are always UTC-aligned.
//
//   auto s = spl::ParseSpan("1d");
//   base::Time start = bucketIn(*s, t, berlin);   // local midnight
//   base::Time after = nextIn(*s, start, berlin); // 23, 24 or 25 hours later
#pragma once

#include <optional>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/spl/span.h"

namespace orvanel::exec {

// Aligned to the epoch (weeks to Monday 1970-01-05, calendar units to whole
// months from January 1970) in UTC; times before the origin are floored to
// the start of their bucket too.
base::Time bucket(const spl::Span& s, base::Time t);
base::Time bucketIn(const spl::Span& s, base::Time t, std::optional<absl::TimeZone> zone);
base::Time next(const spl::Span& s, base::Time t);
base::Time nextIn(const spl::Span& s, base::Time t, std::optional<absl::TimeZone> zone);

}  // namespace orvanel::exec
