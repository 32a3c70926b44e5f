#include "internal/release/manifest.h"

#include <re2/re2.h>

namespace orvanel::release {

bool ValidVersion(std::string_view v) {
  static const RE2 re(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}([-+][0-9A-Za-z.-]{1,40})?$)");
  return v.size() <= 55 && RE2::FullMatch(v, re);
}

}  // namespace orvanel::release
