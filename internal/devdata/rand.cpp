#include "internal/devdata/rand.h"

namespace orvanel::devdata {

uint64_t Rand::Uint64() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Rand::Below(uint64_t n) {
  // Lemire's method: the high word of x * n, redrawn when the low word falls
  // in the short band that would make some results likelier.
  unsigned __int128 m = static_cast<unsigned __int128>(Uint64()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Uint64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

double Rand::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

}  // namespace orvanel::devdata
