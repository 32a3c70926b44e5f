/*
 * Reads and writes durations as text and JSON, adding a whole-day form to those base already
 * handles. Parsing refuses anything below zero, and FromJSON goes through ParseDuration, so JSON
 * input meets the same rule.
 */
#include "internal/connector/duration.h"

#include <cctype>
#include <limits>

#include "internal/base/text.h"

namespace orvanel::connector {

base::Result<Duration> ParseDuration(std::string_view s) {
  auto bad = [&] { return base::Failf("{} is not a duration", base::Quote(s)); };
  if (s.ends_with('d')) {
    std::string_view n = s.substr(0, s.size() - 1);
    bool negative = false;
    if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
      negative = n[0] == '-';
      n.remove_prefix(1);
    }
    if (n.empty()) return bad();
    // 9223372036854775807 ns divided by the 86400000000000 ns of a day gives 106751 days. Testing
    // after each digit keeps days from overflowing on a long number.
    constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / (86400LL * 1000000000LL);
    int64_t days = 0;
    for (char c : n) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
      days = days * 10 + (c - '0');
      if (days > kMaxDays) return bad();  // past what nanoseconds can count
    }
    // "-0d" passes as zero, while "-7d" is refused.
    if (negative && days != 0) return bad();
    return Duration{std::chrono::hours(24 * days)};
  }
  auto d = base::ParseDuration(s);
  if (!d || d->count() < 0) return bad();
  return Duration{*d};
}

std::string FormatDuration(Duration d) {
  constexpr auto kDay = std::chrono::hours(24);
  if (d.d > d.d.zero() && d.d % kDay == d.d.zero()) return std::to_string(d.d / kDay) + "d";
  std::string s = base::FormatDuration(d.d);
  // The order matters: "1h0m0s" becomes "1h0m" and then "1h", while "1h30m0s" stops at "1h30m".
  if (s.ends_with("m0s")) s.resize(s.size() - 2);
  if (s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

json::Value ToJSON(const Duration& d) { return json::Value(FormatDuration(d)); }

base::Status FromJSON(const json::Value& v, Duration* d) {
  if (!v.is_string()) return base::Fail("a duration is a string such as \"90s\", \"15m\", \"1h\" or \"7d\"");
  *d = ORV_TRY(ParseDuration(v.AsString()));
  return base::kOk;
}

}  // namespace orvanel::connector
