// The plans of the fill loop: a late-events and roll-up step, a backfill
// step, and the pending plan a step writes into the record before its insert
// so that a second filler, a failed record write or a crash never counts the
// same events twice.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/json/json.h"
#include "internal/plan/summary_json.h"

namespace orvanel::summary {

struct Summary;

// A late-events and roll-up step as planned from a record.
struct lateRun {
  absl::Time prev = base::kZeroTime;
  absl::Time mark = base::kZeroTime;
  absl::Time floor = base::kZeroTime;
  bool roll = false;
  absl::Time from = base::kZeroTime, to = base::kZeroTime;
  std::vector<chsql::FillPart> parts;  // kept in the pending plan, not here
  std::vector<chsql::TimeRange> ranges;

  // Applies the plan to the stored record; false when another writer moved
  // it meanwhile.
  bool apply(Summary& s) const;
};
ORV_JSON(lateRun, F("prev", &lateRun::prev), F("mark", &lateRun::mark), F("floor", &lateRun::floor),
         F("roll", &lateRun::roll, kOmitEmpty), F("from", &lateRun::from), F("to", &lateRun::to),
         F("ranges", &lateRun::ranges, kOmitEmpty))

// A backfill step as planned from a record: the walk's next day, or a
// waiting range that has closed.
struct backfillRun {
  absl::Time next = base::kZeroTime;  // the backfill's next as read
  int64_t waiting = 0;                // its waiting ranges as read
  bool walk = false;                  // moves next to start
  absl::Time start = base::kZeroTime;
  std::optional<chsql::TimeRange> piece;  // appended to waiting
  std::optional<chsql::TimeRange> ready;  // taken out of waiting
  std::optional<chsql::TimeRange> range;  // filled; none: nothing to fill
  std::vector<chsql::TimeRange> ranges;   // to refill

  // Applies a step whose insert landed (or had none) to the stored record
  // at time t; false when the stored backfill moved meanwhile.
  bool apply(Summary& s, absl::Time t) const;
};
ORV_JSON(backfillRun, F("next", &backfillRun::next), F("waiting", &backfillRun::waiting),
         F("walk", &backfillRun::walk, kOmitEmpty), F("start", &backfillRun::start),
         F("piece", &backfillRun::piece, kOmitEmpty), F("ready", &backfillRun::ready, kOmitEmpty),
         F("range", &backfillRun::range, kOmitEmpty), F("ranges", &backfillRun::ranges, kOmitEmpty))

// A step written down before its insert. Its token makes ClickHouse drop a
// repeated insert of the same plan; whoever finds it re-sends exactly it and
// applies it before planning anew, unless another live filler holds it.
struct Pending {
  std::string Kind;  // "late", "rollup" or "backfill"
  std::string Token;
  std::string Holder;
  absl::Time Time = base::kZeroTime;
  std::vector<chsql::FillPart> Parts;
  std::optional<lateRun> Late;
  std::optional<backfillRun> Backfill;
};
ORV_JSON(Pending, F("kind", &Pending::Kind), F("parts", &Pending::Parts), F("token", &Pending::Token),
         F("holder", &Pending::Holder), F("time", &Pending::Time), F("late", &Pending::Late, kOmitEmpty),
         F("backfill", &Pending::Backfill, kOmitEmpty))

// A plan another filler holds is its own for this long after it was written.
inline constexpr absl::Duration kPendingHeld = absl::Minutes(10);

// The fill parts of [from, to) bounded by the index-time mark inside the
// look-back window, and the ranges to refill.
std::pair<std::vector<chsql::FillPart>, std::vector<chsql::TimeRange>> boundedParts(absl::Time from, absl::Time to,
                                                                                     absl::Time floor,
                                                                                     absl::Time mark);
// Ranges ending after floor, cut to start at it; none for a zero floor.
std::vector<chsql::TimeRange> keepFrom(const std::vector<chsql::TimeRange>& ranges, absl::Time floor);
// Ranges starting before t, cut to end at it.
std::vector<chsql::TimeRange> cutFrom(const std::vector<chsql::TimeRange>& ranges, absl::Time t);
// The deduplication token of a plan: the summary, the step and its bounds.
std::string planToken(std::string_view id, const Pending& p);

}  // namespace orvanel::summary
