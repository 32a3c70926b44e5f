// The connector's duration: Go's forms plus whole days ("7d"), never
// negative, and in JSON always a string.
//
//   auto d = connector::ParseDuration("7d");     // 168h, or "\"x\" is not a duration"
//   connector::FormatDuration(*d);               // "7d"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::connector {

struct Duration {
  std::chrono::nanoseconds d{0};  // zero: not set

  auto operator<=>(const Duration&) const = default;
};

base::Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

json::Value ToJSON(const Duration& d);
base::Status FromJSON(const json::Value& v, Duration* d);
inline bool IsEmptyJSON(const Duration& d) { return d.d.count() == 0; }

}  // namespace orvanel::connector
