// Span texts: the width of a time bucket as users write it ("5m", "1h",
// "2 days", "1mon"). One reading for the SQL builder and the in-process
// engine, so both take the same words and give the same messages.
//
//   auto s = spl::ParseSpan("5 min");   // {N 5, Unit "MINUTE", Dur 5 minutes}
//   spl::BinsSpan(24h, 100);            // 30 MINUTE, the ladder's first fit
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace orvanel::spl {

struct Span {
  int64_t N = 1;
  // "SECOND", "MINUTE", "HOUR", "DAY", "WEEK", "MONTH", "QUARTER" or "YEAR"
  // (also ClickHouse's interval unit).
  std::string_view Unit = "SECOND";
  // N times the unit's length for the fixed units; 0 for months, quarters and
  // years, which is how a calendar span is told.
  base::Duration Dur{0};

  bool Calendar() const { return Dur.count() == 0; }
  // Whether its buckets follow the time zone: days and longer.
  bool Zoned() const { return Unit != "SECOND" && Unit != "MINUTE" && Unit != "HOUR"; }
  // "%d%s" with the unit letter (s, m, h, d, w): the text of a ladder span.
  std::string Text() const;
  bool operator==(const Span& o) const { return N == o.N && Unit == o.Unit && Dur == o.Dur; }
};

// A count (at least 1, 1 when left out), optional white space and a unit word
// in any case; white space around is trimmed. Errors: "bad span %q" (also
// for a count whose length passes the 64-bit nanosecond range) and "unknown
// span unit %q".
base::Result<Span> ParseSpan(std::string_view text);

// The automatic spans, in order: 1s 5s 10s 30s 1m 5m 10m 30m 1h 4h 12h 1d
// 7d 30d. Seven days is 7 DAY, not 1 WEEK.
std::span<const Span> SpanLadder();

// The first ladder span that cuts the range into at most `most` buckets
// (range / Dur, rounded toward zero); 30 DAY when none does.
Span BinsSpan(base::Duration range, int64_t most);

}  // namespace orvanel::spl
