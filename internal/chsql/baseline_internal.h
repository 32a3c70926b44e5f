// Helpers the baseline files share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

// The bare name of a quoted identifier; any other text unchanged.
std::string unq(std::string_view s);
// The week and day season keys of a bucket time in a zone.
std::pair<std::string, std::string> seasonKeys(const std::string& t, std::string_view zone,
                                               base::Duration d);
// A band bucket span: minutes under an hour, hours under a day, else a day.
base::Result<spl::Span> baselineSpan(std::string_view text);
std::string interval(const spl::Span& s);
int64_t secs(base::Duration d);
// The median and the median absolute deviation of an array column, as
// `__med` and `__mad`.
std::string medMAD(const std::string& x);
// The threshold, min volume and factor as numbers SQL can hold.
base::Status checkThresholds(const spl::BaselineThresholds& t);
// The bucket tuples of a stored band model over a range.
base::Result<std::vector<std::string>> modelBuckets(absl::Time earliest, absl::Time latest,
                                                    base::Duration d, absl::TimeZone z);
// A reason's "since": the range's start in UTC to the minute, its year as
// strftime's %Y writes it, in any year (ClickHouse's formatDateTime clamps
// a time outside 1900 to 2299).
std::string sinceText(absl::Time start);

}  // namespace orvanel::chsql
