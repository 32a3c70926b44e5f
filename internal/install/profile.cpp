#include "internal/install/profile.h"

#include <fmt/format.h>

namespace orvanel::install {

std::string Human(int64_t n) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n < kMiB) return fmt::format("{} B", n);
  return fmt::format("{} MiB", n / kMiB);
}

}  // namespace orvanel::install
