#include "internal/agentd/queue/crc.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvanel::agentd::queue {
namespace {

#if defined(__x86_64__)

// Folding constants of the reflected CRC-32 polynomial 0x104C11DB7: x^k mod
// P for the fold distances (4x128 bits, 128 bits, 64 bits), bit-reflected
// and shifted by one; then P itself and floor(x^64 / P) for the reduction.
constexpr uint64_t kFold512Lo = 0x154442bd4, kFold512Hi = 0x1c6e41596;
constexpr uint64_t kFold128Lo = 0x1751997d0, kFold128Hi = 0x0ccaa009e;
constexpr uint64_t kFold64 = 0x163cd6124;
constexpr uint64_t kPoly = 0x1db710641, kMu = 0x1f7011641;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The inverted register over n bytes, n >= 64; gives it inverted still, with
// the bytes past the last whole 16 left to the caller (*used says how many
// were taken).
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldAll(uint32_t reg, const unsigned char* p, size_t n,
                                                          size_t* used) {
  const unsigned char* start = p;
  auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  for (; n >= 64; p += 64, n -= 64) {
    a = Fold(a, k512, load(p));
    b = Fold(b, k512, load(p + 16));
    c = Fold(c, k512, load(p + 32));
    d = Fold(d, k512, load(p + 48));
  }
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  a = Fold(a, k128, b);
  a = Fold(a, k128, c);
  a = Fold(a, k128, d);
  for (; n >= 16; p += 16, n -= 16) a = Fold(a, k128, load(p));
  *used = static_cast<size_t>(p - start);
  // 128 bits to 64: the low half moved up by the 64-bit distance.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i t = _mm_clmulepi64_si128(a, k128, 0x10);
  a = _mm_xor_si128(_mm_srli_si128(a, 8), t);
  // 64 to 32 more, then Barrett's reduction to the remainder.
  const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
  t = _mm_srli_si128(a, 4);
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), k64, 0x00), t);
  const __m128i pm = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kPoly));
  t = _mm_and_si128(a, low32);
  t = _mm_clmulepi64_si128(t, pm, 0x10);
  t = _mm_and_si128(t, low32);
  t = _mm_clmulepi64_si128(t, pm, 0x00);
  a = _mm_xor_si128(a, t);
  return static_cast<uint32_t>(_mm_extract_epi32(a, 1));
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (n >= 64 && HasClmul()) {
    size_t used = 0;
    crc = ~FoldAll(~crc, p, n, &used);
    p += used;
    n -= used;
  }
#endif
  return static_cast<uint32_t>(crc32_z(crc, p, n));
}

}  // namespace orvanel::agentd::queue
