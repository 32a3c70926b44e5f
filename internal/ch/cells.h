// One cell of a query's answer read as a number or a time, however the
// server typed it, and a cell by position that is null past the row's end.
//
//   int64_t parts = toInt(cell(row, 0));
//   base::Time last = toTime(cell(row, 2));
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/text.h"
#include "internal/ch/value.h"

namespace orvanel::ch {

// Null, a missing cell and any kind but an integer, a float or a text give 0;
// a float is truncated toward zero; a text is scanned as strtoll does
// (leading blanks, a sign, digits up to the first other character).
int64_t toInt(const Value& v);
// Integers and floats as their value; a text scanned as a decimal number
// (0 when it does not scan); anything else 0.
double toFloat(const Value& v);
// A time as it is; a text in RFC 3339, or "YYYY-MM-DD HH:MM:SS[.fff]" read
// as UTC; anything else the zero time.
base::Time toTime(const Value& v);
// The value at i, or a null value when the row is shorter.
const Value& cell(const Row& row, size_t i);

}  // namespace orvanel::ch
