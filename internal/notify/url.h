// Checks of the URLs that alerts and notices post to.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace orvanel::notify {

// The trimmed text must be an http or https URL with a host.
base::Status ValidateURL(std::string_view text);

}  // namespace orvanel::notify
