/*
 * Reads numbers from text by the rules of Go's strconv, with its error sentences. Floats go
 * through a scan that checks the syntax and rewrites the text into what from_chars accepts;
 * from_chars then does the rounding. Integers share one unsigned reader, and the signed one takes
 * off the sign first and narrows the range afterwards. A number out of range is an error of kind
 * kErrRange that carries the nearest limit, or an infinity for floats, as a detail.
 */
#include "internal/base/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "internal/base/text.h"

namespace orvanel::base {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error NumError(std::string_view fn, std::string_view s, const Kind& kind) {
  return Error(kind, fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s), kind.message));
}

// For a bad base or bit size: the error has no kind, so callers testing for kErrSyntax or
// kErrRange do not take it for a fault of the text.
Error NumErrorText(std::string_view fn, std::string_view s, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s), text));
}

// The type of value picks the field it is stored in, so callers must pass exactly double or
// int64_t for those; any other type lands in the unsigned field.
template <typename T>
std::unexpected<Error> RangeError(std::string_view fn, std::string_view s, T value) {
  auto detail = std::make_shared<RangeValue>();
  if constexpr (std::is_same_v<T, double>) {
    detail->f = value;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    detail->i = value;
  } else {
    detail->u = value;
  }
  Error err = NumError(fn, s, kErrRange);
  err.Attach(std::move(detail));
  return Fail(std::move(err));
}

// Go's rule: an underscore only between digits, or between a base prefix
// and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    // The prefix counts as a digit, which lets "0x_1" through while "_1" fails.
    i = 2;
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = LowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Catches an underscore before a point or an exponent, as in "1_.5"; the final return catches
    // one at the very end.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Length of the common prefix of s and the lower-case word, ignoring case.
size_t PrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && LowerASCII(s[n]) == word[n]) n++;
  return n;
}

// "inf", "infinity" (signed) and "nan" (unsigned) as the whole text.
bool Special(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  } else if (LowerASCII(s[0]) == 'n') {
    // A sign is not allowed here: "+nan" takes the branch above, does not match "infinity" and
    // ends as a syntax error.
    if (s.size() == 3 && PrefixFold(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  size_t n = PrefixFold(body, "infinity");
  // Only the two full spellings count, so "infi", which matches four letters, is refused.
  if ((n == 3 || n == 8) && n == body.size()) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The number as Go's reader sees it: the digits without underscores, sign
// and prefix, in the form from_chars reads, and the magnitude of the value
// (positive when its integer part has digits) to tell an overflow from an
// underflow.
struct Scanned {
  bool neg = false;
  bool hex = false;
  std::string text;
  int64_t scale = 0;
};

bool ScanFloat(std::string_view s, Scanned* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out->neg = s[i] == '-';
    i++;
  }
  // At least one character must follow the prefix. A bare "0x" is read as the digit 0 and then
  // fails on the "x" left over.
  if (i + 2 < s.size() && s[i] == '0' && LowerASCII(s[i + 1]) == 'x') {
    out->hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  int64_t nd = 0, dp = 0;  // significant digits so far; digits before the point
  std::string& t = out->text;
  t.reserve(s.size());
  for (; i < s.size(); i++) {
    char c = s[i];
    char lc = LowerASCII(c);
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      t.push_back('.');
    } else if ((c >= '0' && c <= '9') || (out->hex && lc >= 'a' && lc <= 'f')) {
      sawdigits = true;
      t.push_back(c);
      if (c == '0' && nd == 0) {
        // After the point this counts the zeros before the first significant digit: "0.05" ends
        // with dp at -1. Zeros before the point do not matter, as dp is set anew from nd.
        dp--;  // leading zero
      } else {
        nd++;
      }
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  if (!sawdot) dp = nd;
  // A hexadecimal digit is worth four bits, and the 'p' exponent that is added below counts powers
  // of two.
  if (out->hex) dp *= 4;
  const char exp_char = out->hex ? 'p' : 'e';
  if (i < s.size() && LowerASCII(s[i]) == exp_char) {
    i++;
    if (i >= s.size()) return false;
    int esign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      esign = -1;
      i++;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int64_t e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // No digit is taken once e has reached 10000, so it stays at or below 99999 and cannot
      // overflow, however long the exponent is.
      if (e < 10000) e = e * 10 + (s[i] - '0');  // Go saturates here
    }
    dp += e * esign;
    t += exp_char;
    t += fmt::to_string(e * esign);
  } else if (out->hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // The scan stops at the first character it does not know, so anything left over, as in "1.5x",
  // makes the whole text invalid.
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  // For "1e400" this is 401, for "1e-400" it is -399. A zero mantissa has no magnitude, whatever
  // its exponent says.
  out->scale = nd == 0 ? 0 : dp;
  return true;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bits) {
  constexpr std::string_view kFn = "ParseFloat";
  double special = 0;
  // Must come before the scan, which refuses any text without digits.
  if (Special(s, &special)) return special;
  Scanned sc;
  if (!ScanFloat(s, &sc)) return Fail(NumError(kFn, s, kErrSyntax));
  const char* b = sc.text.data();
  const char* e = b + sc.text.size();
  const auto format = sc.hex ? std::chars_format::hex : std::chars_format::general;
  double v = 0;
  std::from_chars_result r;
  if (bits == 32) {
    float f = 0;
    // Read as a float at once, because rounding to double first and to float after could round
    // twice.
    r = std::from_chars(b, e, f, format);
    v = f;
  } else {
    r = std::from_chars(b, e, v, format);
  }
  if (r.ptr != e) return Fail(NumError(kFn, s, kErrSyntax));  // not reached: scanned above
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code; the scale tells them apart.
    // Too small is no error and becomes zero.
    if (sc.scale > 0) {
      return RangeError(kFn, s, sc.neg ? -HUGE_VAL : HUGE_VAL);
    }
    v = 0;
  } else if (r.ec != std::errc()) {
    return Fail(NumError(kFn, s, kErrSyntax));
  } else if (std::isinf(v)) {
    return RangeError(kFn, s, sc.neg ? -HUGE_VAL : HUGE_VAL);
  }
  // The sign was kept out of the scanned text and is put back last, so "-1e-400" gives negative
  // zero.
  return sc.neg ? -v : v;
}

namespace {

// s0 is the text the errors name: ParseInt's whole text, sign included.
Result<uint64_t> ParseUintAs(std::string_view fn, std::string_view s0, std::string_view s, int base,
                             int bits) {
  if (s.empty()) return Fail(NumError(fn, s0, kErrSyntax));
  const bool base0 = base == 0;
  const std::string_view digits = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      char p = s.size() >= 3 ? LowerASCII(s[1]) : 0;
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        s.remove_prefix(2);
      } else {
        // A leading 0 means octal, so "017" is 15. For "0" no digits remain, the loop does not run
        // and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumErrorText(fn, s0, fmt::format("invalid base {}", base)));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Fail(NumErrorText(fn, s0, fmt::format("invalid bit size {}", bits)));
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  const uint64_t max_val = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The smallest n whose product with the base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = ~uint64_t{0} / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    char lc = LowerASCII(c);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lc >= 'a' && lc <= 'z') {
      d = lc - 'a' + 10;
    } else {
      return Fail(NumError(fn, s0, kErrSyntax));
    }
    if (d >= static_cast<unsigned>(base)) return Fail(NumError(fn, s0, kErrSyntax));
    // Go reports the overflow where it happens, before looking at the rest.
    if (n >= cutoff) return RangeError(fn, s0, max_val);
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The first test catches a wrap when the digit is added, the second a narrower width: "300" in
    // 8 bits reaches 300, above 255, and the error carries 255.
    if (n1 < n || n1 > max_val) return RangeError(fn, s0, max_val);
    n = n1;
  }
  // Checked on the text with its prefix still on, since an underscore may follow the prefix
  // directly.
  if (underscores && !UnderscoreOK(digits)) return Fail(NumError(fn, s0, kErrSyntax));
  return n;
}

Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(NumError(fn, s, kErrSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUintAs(fn, s0, s, base, bits);
  // A range error of the unsigned reader is not passed on, as it carries the unsigned limit. All
  // ones stands in for the value, and the checks below turn it into the signed limit.
  if (!un && !un.error().Is(kErrRange)) return Fail(std::move(un).error());
  uint64_t u = un ? *un : ~uint64_t{0};
  if (bits == 0) bits = 64;
  // The negative side reaches one further: in 8 bits the cutoff is 128, so 127 and -128 pass while
  // 128 and -129 do not. A bad bit size has already failed above, so the shift is in range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u >= cutoff) return RangeError(fn, s0, static_cast<int64_t>(cutoff - 1));
  if (neg && u > cutoff) return RangeError(fn, s0, static_cast<int64_t>(-cutoff));
  // Negated while unsigned, so the lowest int64_t comes out without a signed overflow.
  return neg ? static_cast<int64_t>(-u) : static_cast<int64_t>(u);
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return ParseUintAs("ParseUint", s, s, base, bits);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  return ParseIntAs("ParseInt", s, base, bits);
}

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 64); }

}  // namespace orvanel::base
