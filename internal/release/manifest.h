// Release manifests: the release version form.
#pragma once

#include <string_view>

namespace orvanel::release {

// Three numbers of one to four digits separated by ".", optionally "-" or
// "+" and 1 to 40 letters, digits, "." or "-" (1.4.1, 1.5.0-rc1).
bool ValidVersion(std::string_view v);

}  // namespace orvanel::release
