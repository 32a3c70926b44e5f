// Reading ClickHouse's answer values for the samplers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/ch/value.h"

namespace orvanel::selfmetrics {

// The value at position i, or none when the row is shorter.
const ch::Value* cell(const ch::Row& row, size_t i);
// A whole number or decimal as it is, a text read as a decimal (0 when it is
// not one), anything else 0.
double num(const ch::Value* v);
// A text unchanged, a number in decimal; "" for none or null.
std::string printed(const ch::Value* v);
// The decimal without its fraction; none when not finite or past 64 bits.
std::optional<int64_t> whole(double v);
// The first max bytes and "..." when longer, never ending inside a UTF-8
// sequence.
std::string cutText(std::string s, size_t max);

}  // namespace orvanel::selfmetrics
