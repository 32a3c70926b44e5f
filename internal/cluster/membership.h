// The cluster model: node and cluster names.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace orvanel::cluster {

// A node or cluster name: lower-case letters, digits and hyphens, 1 to 32
// characters, neither first nor last a hyphen.
base::Status ValidName(std::string_view name);

}  // namespace orvanel::cluster
