// Feed validation helpers shared by the feed checks, previews and TAXII
// discovery. The records themselves are in manager.h.
//
//   checkTypes({"SHA256", "ip", "hash"})   // {"ip", "md5", "sha1", "sha256"}
//   Slug("Feodo Tracker: C2!")            // "feodo-tracker-c2"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::intel {

// The refresh intervals a feed may have, in seconds; 0 is on demand.
inline constexpr std::array<int64_t, 9> kRefreshIntervals = {0, 900, 1800, 3600, 10800, 21600, 43200, 86400, 604800};

// A validation error unless the text is an http or https URL without user
// information ("{key}" tested as "key").
base::Status checkURL(std::string_view url);
// Letters, digits and "-" only, and not "Host".
bool headerName(std::string_view name);
// The cleaned, sorted type list; "hash" stands for the three hash types.
base::Result<std::vector<std::string>> checkTypes(const std::vector<std::string>& types);
// A feed id made from a name.
std::string Slug(std::string_view name);

}  // namespace orvanel::intel
