// Time zones by IANA name only. The zone database also answers "Local" (the
// machine's own zone) and file paths; a zone that a user names must be one
// every node reads the same way, so those are refused.
//
//   absl::TimeZone z;
//   if (!base::LoadNamedZone("Europe/Berlin", &z)) ...
#pragma once

#include <string_view>

#include <absl/time/time.h>

namespace orvanel::base {

// False for "Local", "localtime", a path and anything holding "..".
bool IsZoneName(std::string_view name);
// IsZoneName and a zone the database loads; *out is set only on success.
bool LoadNamedZone(std::string_view name, absl::TimeZone* out);

}  // namespace orvanel::base
