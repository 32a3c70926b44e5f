// strftime and strptime of the search language: our own directives, English
// names, no locale. Times are instants seen in a zone.
//
//   Strftime(t, utc, "%Y-%m-%d %H:%M:%S")           // "1970-01-01 00:00:00"
//   auto p = Strptime("2024-01-05", "%Y-%m-%d", utc); // midnight, UTC
//   auto t = epochTime(1.5);                        // 1.5 s after 1970
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/time/time.h>

namespace orvanel::exec {

std::string Strftime(absl::Time t, absl::TimeZone zone, std::string_view format);

// The instant, and the zone it was read in (a fixed zone when the text named
// an offset). nullopt when the text does not match the format to its end.
struct ParsedTimeIn {
  absl::Time time;
  absl::TimeZone zone;
};
std::optional<ParsedTimeIn> Strptime(std::string_view text, std::string_view format,
                                     absl::TimeZone zone);

// Seconds since 1970 as an instant, rounded to whole milliseconds (halves
// away from zero); nullopt outside the range of 64-bit milliseconds.
std::optional<absl::Time> epochTime(double seconds);

}  // namespace orvanel::exec
