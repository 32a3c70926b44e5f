// A hash that stays the same across builds and processes, for prints kept in
// stored documents (never for secrets or for keys an outsider picks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvanel::base {

// 64-bit FNV-1a.
inline uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The first 48 bits of Fnv1a64 as 12 hex digits: short enough to keep
// thousands in a document, wide enough that a few thousand never meet.
inline std::string ShortPrint(std::string_view data) { return fmt::format("{:012x}", Fnv1a64(data) >> 16); }

}  // namespace orvanel::base
