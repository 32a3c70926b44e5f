#include "internal/base/zone.h"

#include <string>

namespace orvanel::base {

bool IsZoneName(std::string_view name) {
  return !name.empty() && name != "Local" && name != "localtime" && !name.starts_with("/") &&
         name.find("..") == std::string_view::npos;
}

bool LoadNamedZone(std::string_view name, absl::TimeZone* out) {
  if (!IsZoneName(name)) return false;
  absl::TimeZone z;
  if (!absl::LoadTimeZone(std::string(name), &z)) return false;
  // The database itself may name a zone by the file it read.
  if (!IsZoneName(z.name())) return false;
  *out = z;
  return true;
}

}  // namespace orvanel::base
