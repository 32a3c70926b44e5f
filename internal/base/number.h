// Numbers read from text the way Go's strconv reads them: the same syntax
// (signs, base prefixes, underscores only where Go allows them, hexadecimal
// floats, "inf"/"infinity"/"nan" in any case), exact rounding, and Go's error
// texts.
//
//   ParseFloat("0x1.8p1")    // 3
//   ParseFloat("1_000")      // 1000: an underscore between digits, as Go reads it
//   ParseFloat("1__0")       // strconv.ParseFloat: parsing "1__0": invalid syntax
//   ParseFloat("1e400")      // strconv.ParseFloat: parsing "1e400": value out of range
//   ParseFloat("1e-400")     // 0: an underflow is no error
//   ParseInt("0x_ff", 0)     // 255
//   ParseUint("-1", 10)      // strconv.ParseUint: parsing "-1": invalid syntax
//
// A failed read is tested with Is(err, kErrSyntax) or Is(err, kErrRange). Where
// Go returns a value beside a range error (±Inf, the nearest bound of the
// type), RangeValue gives it.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::base {

inline constexpr Kind kErrSyntax{"syntax", "invalid syntax"};
inline constexpr Kind kErrRange{"range", "value out of range"};

// The value Go returns together with a range error.
struct RangeValue : Detail {
  double f = 0;    // ParseFloat: ±Inf
  int64_t i = 0;   // ParseInt, Atoi: the nearest bound
  uint64_t u = 0;  // ParseUint: the largest value of the size
};

// strconv.ParseFloat(s, bits): bits 32 rounds to the nearest float32 (and
// checks its range); any other value reads a float64. An underflow reads as
// zero without error, as in Go.
Result<double> ParseFloat(std::string_view s, int bits = 64);

// strconv.ParseInt / ParseUint(s, base, bits). Base 0 takes the base from the
// prefix (0x, 0o, 0b, or a leading 0 for octal) and allows underscores between
// digits; otherwise base is 2 to 36. bits 0 is 64.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);

// strconv.Atoi: ParseInt(s, 10, 64) with "strconv.Atoi" in its errors.
Result<int64_t> Atoi(std::string_view s);

}  // namespace orvanel::base
