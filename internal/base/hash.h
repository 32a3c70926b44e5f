// A hash that stays the same across builds and processes, for prints kept in
// stored documents (never for secrets or for keys an outsider picks).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr size_t kShortPrintSize = 12;

// Which of prints are not among seen (ShortPrints joined, as KeepPrints
// makes them), copy for copy: each print seen excuses one, so two copies of
// one event stay two, and only those beyond the copies seen are fresh.
inline std::vector<bool> FreshPrints(std::string_view seen, const std::vector<std::string>& prints) {
  std::map<std::string_view, int64_t> before;
  for (size_t i = 0; i + kShortPrintSize <= seen.size(); i += kShortPrintSize) {
    before[seen.substr(i, kShortPrintSize)]++;
  }
  std::vector<bool> out(prints.size(), true);
  for (size_t i = 0; i < prints.size(); ++i) {
    auto b = before.find(prints[i]);
    if (b != before.end() && b->second > 0) {
      b->second--;
      out[i] = false;
    }
  }
  return out;
}

// The first max of prints, sorted and joined: what FreshPrints reads as seen.
inline std::string KeepPrints(std::vector<std::string> prints, size_t max) {
  if (prints.size() > max) prints.resize(max);
  std::sort(prints.begin(), prints.end());
  std::string out;
  out.reserve(prints.size() * kShortPrintSize);
  for (const std::string& p : prints) out += p;
  return out;
}

}  // namespace orvanel::base
