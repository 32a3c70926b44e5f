#include "internal/cluster/membership.h"

#include <re2/re2.h>

#include "internal/base/text.h"

namespace orvanel::cluster {

base::Status ValidName(std::string_view name) {
  static const RE2 re("^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$");
  if (name.size() <= 32 && RE2::FullMatch(name, re)) return base::kOk;
  return base::Failf(
      "{} is not a name: lower-case letters, digits and hyphens, up to 32 characters, not starting or ending with a "
      "hyphen",
      base::Quote(name));
}

}  // namespace orvanel::cluster
