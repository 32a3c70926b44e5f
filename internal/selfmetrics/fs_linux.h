// The file-system sizes of a measured path and the device it lives on.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace orvanel::selfmetrics {

struct fsInfo {
  int64_t Free = 0;    // bytes available to ordinary users
  int64_t Total = 0;   // bytes
  std::string Device;  // "major:minor"; empty when the path's status is unreadable
};
base::Result<fsInfo> filesystem(const std::string& path);

}  // namespace orvanel::selfmetrics
