/*
 * Turns a cell into a number or a time by switching on the kind the server gave it, with 0 or the
 * zero time as the fallback, so callers need no error path.
 */
#include "internal/ch/cells.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <absl/time/time.h>

namespace orvanel::ch {

int64_t toInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.integer();
    case Value::Kind::kFloat: {
      double d = v.number();
      // Only NaN differs from itself; casting it to an integer would be undefined.
      if (!(d == d)) return 0;
      if (d >= 9.2e18) return INT64_MAX;
      if (d <= -9.2e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kText: {
      std::string s(v.text());
      // Looser than toFloat: "12ab" gives 12 here and 0 there.
      return std::strtoll(s.c_str(), nullptr, 10);
    }
    default:
      return 0;
  }
}

double toFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.integer());
    case Value::Kind::kFloat:
      return v.number();
    case Value::Kind::kText: {
      std::string s(base::TrimSpace(v.text()));
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      return end == s.c_str() + s.size() && !s.empty() && std::isfinite(d) ? d : 0;
    }
    default:
      return 0;
  }
}

base::Time toTime(const Value& v) {
  if (v.is_time()) return v.time();
  if (!v.is_text()) return base::kZeroTime;
  std::string s(v.text());
  // Tried first because such a text carries its own offset, while the forms below are read as UTC.
  if (auto t = base::ParseRFC3339(s)) return *t;
  absl::Time t;
  std::string err;
  for (const char* form : {"%Y-%m-%d %H:%M:%E*S", "%Y-%m-%d %H:%M:%S"}) {
    if (absl::ParseTime(form, s, absl::UTCTimeZone(), &t, &err)) return t;
  }
  return base::kZeroTime;
}

const Value& cell(const Row& row, size_t i) {
  // Static, so that the reference returned for a missing cell stays valid after the call.
  static const Value kNone;
  return i < row.size() ? row[i] : kNone;
}

}  // namespace orvanel::ch
