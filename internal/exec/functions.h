// Helpers of the eval functions that other steps share.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/exec/value.h"

namespace orvanel::exec {

// x rounded half away from zero to `places` decimals (negative: tens,
// hundreds); x itself when x × 10^places overflows.
double roundTo(int places, double x);
// tonumber(x, base) for a base from 2 to 36.
Value tonumberBase(const Value& x, int base);
// tostring(x, format): hex, commas or duration.
base::Result<Value> tostringFormat(const std::string& format, const Value& x);
// The value at a path ($.a.b[1].c) of the first JSON value in the text.
Value jsonExtract(std::string_view text, std::string_view path);

}  // namespace orvanel::exec
