// A time a record leaves out while it is zero (with kOmitEmpty), and
// otherwise writes as RFC 3339 like any time.
//
//   struct Run { json::Stamp ended; };
//   ORV_JSON(Run, F("ended", &Run::ended, kOmitEmpty))
#pragma once

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::json {

struct Stamp {
  absl::Time t = base::kZeroTime;
  Stamp() = default;
  Stamp(absl::Time v) : t(v) {}              // NOLINT: stands for the time itself
  operator absl::Time() const { return t; }  // NOLINT
  bool IsZero() const { return t == base::kZeroTime; }
  bool operator==(const Stamp&) const = default;
  // Exact, so that a comparison with a time is not ambiguous.
  bool operator==(absl::Time other) const { return t == other; }
};
// A time without RFC 3339 text (outside the years 0 to 9999 in UTC) fails the
// encoding, as any time does, rather than writing null.
inline base::Result<Value> ToJSON(const Stamp& s) {
  detail::EncodeState st;
  Value v = detail::ToValueImpl(s.t, 0u, st);
  if (st.err) return std::unexpected(std::move(*st.err));
  return v;
}
inline base::Status FromJSON(const Value& v, Stamp* s) { return FromValue(v, &s->t); }
inline bool IsEmptyJSON(const Stamp& s) { return s.IsZero(); }

}  // namespace orvanel::json
