#include "internal/exec/sort.h"

#include <algorithm>

namespace orvanel::exec {

std::vector<uint32_t> SortedOrder(size_t n, absl::FunctionRef<bool(uint32_t, uint32_t)> less) {
  std::vector<uint32_t> a(n), b(n);
  for (size_t i = 0; i < n; i++) a[i] = static_cast<uint32_t>(i);
  // Bottom-up: runs of width w merged into runs of 2w. Every merge takes
  // each element exactly once, whatever the comparison says, so nothing is
  // lost or repeated and the loop bounds do not depend on it.
  for (size_t w = 1; w < n; w *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * w) {
      size_t mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it is strictly before: stable.
        if (less(a[j], a[i])) {
          b[k++] = a[j++];
        } else {
          b[k++] = a[i++];
        }
      }
      while (i < mid) b[k++] = a[i++];
      while (j < hi) b[k++] = a[j++];
    }
    std::swap(a, b);
  }
  return a;
}

}  // namespace orvanel::exec
