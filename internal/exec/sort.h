// The one sort of the engine: a stable merge sort that stays safe under a
// comparison that is no strict weak order (a caller's mistake should cost an
// order, not memory). It always ends, keeps every element and keeps equal
// ones in order; std::sort may run off the end of its range with such a
// comparison.
//
//   std::vector<size_t> order = SortedOrder(rows.size(), [&](size_t a, size_t b) {
//     return compare(keys[a], keys[b]) < 0;
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <absl/functional/function_ref.h>


namespace orvanel::exec {

// The positions 0..n-1 in sorted order: `less(a, b)` says position a goes
// before b. Ties keep the lower position first.
std::vector<uint32_t> SortedOrder(size_t n, absl::FunctionRef<bool(uint32_t, uint32_t)> less);

// Applies an order given by SortedOrder to a vector, moving the elements.
template <typename T>
void Permute(std::vector<T>& v, const std::vector<uint32_t>& order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(std::move(v[i]));
  v = std::move(out);
}

}  // namespace orvanel::exec
