#include "internal/base/csv.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/unicode.h"

namespace orvanel::base {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with an optional sign, fraction and exponent.
bool NumberText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && Digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// Whether any byte of the word is a comma, a double quote, CR or LF.
[[gnu::always_inline]] inline bool SpecialWord(uint64_t w) {
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & (kOnes << 7); };
  return (zero(w ^ (kOnes * ',')) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\r')) |
          zero(w ^ (kOnes * '\n'))) != 0;
}

[[gnu::always_inline]] inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

[[gnu::always_inline]] inline uint64_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

#ifdef __SSE2__
// The same of sixteen bytes at once.
[[gnu::always_inline]] inline bool SpecialVector(__m128i v) {
  const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  return _mm_movemask_epi8(_mm_or_si128(a, b)) != 0;
}
#endif

// A comma, a double quote, CR or LF, a word at a time: a field of up to 16
// bytes is one or two words, read as overlapping loads within the field
// (a byte read twice changes nothing), padded with zero bytes, which are
// none of the four. With SSE2 from eight bytes on, sixteen at a time, the
// same way.
[[gnu::always_inline]] inline bool HasSpecial(std::string_view f) {
  const char* p = f.data();
  const size_t n = f.size();
  if (n >= 8) {
#ifdef __SSE2__
    if (n <= 16) return SpecialVector(_mm_set_epi64x(static_cast<int64_t>(Load8(p + n - 8)), static_cast<int64_t>(Load8(p))));
    const auto load = [&](size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (SpecialVector(load(i))) return true;
    }
    return i < n && SpecialVector(load(n - 16));
#else
    if (n <= 16) return SpecialWord(Load8(p)) || SpecialWord(Load8(p + n - 8));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (SpecialWord(Load8(p + i))) return true;
    }
    return i < n && SpecialWord(Load8(p + n - 8));
#endif
  }
  if (n >= 4) return SpecialWord(Load4(p) | (Load4(p + n - 4) << 32));
  if (n == 0) return false;
  const auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return SpecialWord(b(0) | (b(n / 2) << 8) | (b(n - 1) << 16));
}

// A first byte that is printable ASCII but neither a formula start nor the
// "\." marker's backslash: white space and formulas are then ruled out.
bool PlainStart(char c) {
  return c > ' ' && c < 0x7F && c != '=' && c != '+' && c != '-' && c != '@' && c != '\\';
}

bool Formula(std::string_view f) {
  if (f.empty()) return false;
  const char c0 = f[0];
  const bool formula = c0 == '=' || c0 == '+' || c0 == '-' || c0 == '@' || c0 == '\t' || c0 == '\r';
  return formula && !NumberText(f);
}

// Cells are mostly short: up to 16 bytes as two overlapping words (or
// halves), never reading or writing past either end.
[[gnu::always_inline]] inline char* Put(char* p, std::string_view s) {
  const size_t n = s.size();
  const char* d = s.data();
  if (n >= 8 && n <= 16) {
    const uint64_t a = Load8(d), b = Load8(d + n - 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, d, 4);
    std::memcpy(&b, d + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 16) {
    std::memcpy(p, d, n);
  } else {
    for (size_t i = 0; i < n; i++) p[i] = d[i];
  }
  return p + n;
}

// The high bit of each zero byte of x, and of no other: exact per byte,
// so that bits may be masked off (the cheaper test can mark a byte above a
// zero one).
inline uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The bytes a quoted field writes otherwise than as they stand: a double
// quote, and with CR LF records a line feed or a carriage return.
template <bool kCRLF>
[[gnu::always_inline]] inline uint64_t BreakBytes(uint64_t w) {
  const uint64_t quote = ZeroBytes(w ^ (kOnes * '"'));
  if constexpr (!kCRLF) return quote;
  return quote | ZeroBytes(w ^ (kOnes * '\r')) | ZeroBytes(w ^ (kOnes * '\n'));
}

template <bool kCRLF>
[[gnu::always_inline]] inline bool Break(char c) {
  return c == '"' || (kCRLF && (c == '\n' || c == '\r'));
}

template <bool kCRLF>
[[gnu::always_inline]] inline char* PutBreak(char* p, char c) {
  if (c == '"') {
    *p++ = '"';
    *p++ = '"';
  } else if (c == '\n') {
    *p++ = '\r';
    *p++ = '\n';
  }  // a lone carriage return is dropped
  return p;
}

// Inside the quotes, a word at a time: a word with no byte to change is
// copied whole, one with one up to it. Each word copied is within the
// room the field's bound makes (at most twice the bytes read so far, and
// eight more), so a word may go out whole before its end is known.
template <bool kCRLF>
char* WriteQuotedAs(char* p, std::string_view tick, std::string_view f) {
  *p++ = '"';
  p = Put(p, tick);
  const char* s = f.data();
  const size_t n = f.size();
  size_t i = 0;
  while (i + 8 <= n) {
    const uint64_t w = Load8(s + i);
    std::memcpy(p, &w, 8);
    const uint64_t m = BreakBytes<kCRLF>(w);
    if (m == 0) {
      p += 8;
      i += 8;
      continue;
    }
    const size_t k = static_cast<size_t>(__builtin_ctzll(m)) / 8;
    p = PutBreak<kCRLF>(p + k, s[i + k]);
    i += k + 1;
  }
  size_t run = i;  // the start of the bytes not yet written
  for (; i < n; ++i) {
    if (!Break<kCRLF>(s[i])) continue;
    p = PutBreak<kCRLF>(Put(p, std::string_view(s + run, i - run)), s[i]);
    run = i + 1;
  }
  p = Put(p, std::string_view(s + run, n - run));
  *p++ = '"';
  return p;
}

char* WriteQuoted(char* p, std::string_view tick, std::string_view f, bool crlf) {
  return crlf ? WriteQuotedAs<true>(p, tick, f) : WriteQuotedAs<false>(p, tick, f);
}

// The most a field can take: quotes, the guard's "'", every byte doubled.
size_t FieldBound(std::string_view f) { return 2 * f.size() + 3; }

// The fields that are neither quoted nor guarded, found before the checks
// below, which would give the same.
[[gnu::always_inline]] inline bool Plain(std::string_view field) { return !field.empty() && PlainStart(field[0]) && !HasSpecial(field); }

char* WriteField(char* p, std::string_view field, bool crlf, bool guard) {
  if (Plain(field)) return Put(p, field);
  // A guarded formula starts with "'": never white space nor "\.", so only
  // its special bytes decide the quotes.
  if (guard && Formula(field)) {
    if (HasSpecial(field)) return WriteQuoted(p, "'", field, crlf);
    *p++ = '\'';
    return Put(p, field);
  }
  if (!CSVNeedsQuotes(field)) return Put(p, field);
  return WriteQuoted(p, "", field, crlf);
}

}  // namespace

bool CSVNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (HasSpecial(f)) return true;
  size_t w = 1;
  auto c0 = static_cast<unsigned char>(f[0]);
  return IsSpace(c0 < 0x80 ? static_cast<char32_t>(c0) : DecodeRune(f, &w));
}

std::string CSVSafeCell(std::string_view f) {
  if (!Formula(f)) return std::string(f);
  return "'" + std::string(f);
}

// Written in place, within room made once for the bound.
void AppendCSVField(std::string& out, std::string_view field, bool crlf, bool guard) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + FieldBound(field),
                           [&](char* p, size_t) { return WriteField(p + at, field, crlf, guard) - p; });
}

char* WriteCSVRecord(char* w, std::span<const std::string_view> fields, bool crlf, bool guard) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) *w++ = ',';
    const std::string_view f = fields[i];
    // A plain first byte rules out a formula, white space and "\.": the
    // special bytes alone decide, as WriteField would.
    if (!f.empty() && PlainStart(f[0])) {
      w = HasSpecial(f) ? WriteQuoted(w, "", f, crlf) : Put(w, f);
    } else {
      w = WriteField(w, f, crlf, guard);
    }
  }
  if (crlf) *w++ = '\r';
  *w++ = '\n';
  return w;
}

void AppendCSVRecord(std::string& out, std::span<const std::string_view> fields, bool crlf, bool guard) {
  size_t bytes = 0;
  for (std::string_view f : fields) bytes += f.size();
  const size_t at = out.size();
  out.resize_and_overwrite(at + CSVRecordBound(fields.size(), bytes),
                           [&](char* p, size_t) { return WriteCSVRecord(p + at, fields, crlf, guard) - p; });
}

void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, bool crlf,
                     bool guard) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  AppendCSVRecord(out, std::span<const std::string_view>(views), crlf, guard);
}

}  // namespace orvanel::base
