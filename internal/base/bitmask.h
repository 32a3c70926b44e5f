// Masks of 64 bytes, bit i for byte i, as the scanners of quoted text use
// them: which bytes lie inside quotes, which a backslash escapes.
#pragma once

#include <cstdint>

namespace orvanel::base {

// Bit i set when an odd number of bits at or below i are: with the quotes'
// bits, the bytes inside a quoted run (its opening quote among them).
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes a backslash escapes: those after an odd run of backslashes.
// carry is 1 when the word before ended in such a run (its escape falls on
// this word's first byte), and is set for the next word.
inline uint64_t EscapedBits(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const uint64_t bs = backslash & ~carry;
  const uint64_t follows = bs << 1 | carry;
  const uint64_t odd_starts = bs & ~kEven & ~follows;
  const uint64_t even_seq = odd_starts + bs;
  carry = even_seq < bs ? 1 : 0;
  return (kEven ^ (even_seq << 1)) & follows;
}

}  // namespace orvanel::base
