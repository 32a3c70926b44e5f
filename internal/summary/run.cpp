// The fill loop: roll-ups of closed buckets, late events within the
// look-back window and backfills of the past, one day per step.
#include "internal/summary/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/spl/parse.h"
#include "internal/state/json_helpers.h"
#include "internal/summary/summary.h"

namespace orvanel::summary {

namespace {

// Longest time range that one step takes on: a roll-up reaches at most this far past the boundary,
// and a backfill walks back at most this far.
constexpr absl::Duration kDay = absl::Hours(24);
// Applies only to a pass with no roll-up to do: late events are then read once the mark has moved
// this far. A roll-up carries the refills along however little the mark moved.
constexpr absl::Duration kRefillEvery = absl::Seconds(60);
// Shared by the backfills of all summaries in one pass. It is checked between steps, so a step
// already begun runs past it.
constexpr absl::Duration kBackfillBudget = absl::Seconds(30);
constexpr auto kTick = std::chrono::seconds(10);
// Large enough that a fill's rows stay one block per partition, so that a
// repeated insert splits the same way and each block's token repeats.
constexpr std::string_view kOneBlock = "1000000000000";

bool sameRange(const TimeRange& a, const TimeRange& b) { return a.From == b.From && a.To == b.To; }

// Returned from an update callback to leave the record as it is; the steps then see an empty
// optional and take it that another writer got there first.
base::Status unchanged() { return base::Fail(state::kErrUnchanged); }

// An absent bound gives an empty string, which keeps it apart in a token from a bound at the
// epoch, written as 0.
std::string ms(const std::optional<absl::Time>& t) {
  return t ? std::to_string(absl::ToUnixMillis(*t)) : std::string();
}

// A hand-edited record the steps cannot work from.
base::Status checkRecord(const Summary& s) {
  if (auto d = plan::ValidSummarySpan(s.Span); !d) {
    return base::Wrapf(std::move(d).error(), "the summary's span {} cannot be read", base::Quote(s.Span));
  }
  // A roll-up starts at the boundary, so a zero one would make it walk from the zero time a day at
  // a time.
  if (s.Mode == "rollup" && s.Boundary == base::kZeroTime) return base::Fail("the roll-up summary has no boundary");
  // Covered ranges must be non-empty, sorted and free of overlap. Two may touch (one ends at
  // 10:00, the next starts at 10:00), and only the last may be open-ended.
  for (size_t i = 0; i < s.Covered.size(); ++i) {
    const TimeRange& r = s.Covered[i];
    if (r.To && *r.To <= r.From) return base::Failf("covered range {} ends before it starts", i + 1);
    if (i > 0) {
      const TimeRange& p = s.Covered[i - 1];
      if (!p.To || r.From < *p.To) return base::Fail("the covered ranges are out of order");
    }
  }
  return base::kOk;
}

// The process id keeps two fillers on one host apart, so that neither takes the other's pending
// plan for its own.
std::string hostHolder() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even when it
  // is cut short.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return fmt::format("{}:{}", host[0] ? host : "localhost", getpid());
}

}  // namespace

// Splits a fill at the look-back floor. With from 00:00, to 10:00, floor 06:00 and mark 12:00, the
// parts are 00:00 to 06:00 with no index-time bound and 06:00 to 10:00 bounded by the mark, and
// only 06:00 to 10:00 is returned for refilling. Events indexed after the mark are left to those
// refills; counting them here as well would count them twice.
std::pair<std::vector<chsql::FillPart>, std::vector<TimeRange>> boundedParts(absl::Time from, absl::Time to,
                                                                              absl::Time floor, absl::Time mark) {
  // Without a floor or a mark, or with the whole range at or before the floor, no refill will
  // follow, so a single unbounded part reads everything there is now.
  if (floor == base::kZeroTime || mark == base::kZeroTime || !(to > floor)) {
    return {{chsql::FillPart{.Range = {.From = from, .To = to}}}, {}};
  }
  std::vector<chsql::FillPart> parts;
  if (from < floor) {
    parts.push_back({.Range = {.From = from, .To = floor}});
    from = floor;
  }
  parts.push_back({.Range = {.From = from, .To = to}, .IndexedTo = mark});
  return {std::move(parts), {TimeRange{.From = from, .To = to}}};
}

std::vector<TimeRange> keepFrom(const std::vector<TimeRange>& ranges, absl::Time floor) {
  std::vector<TimeRange> out;
  if (floor == base::kZeroTime) return out;
  for (auto r : ranges) {
    // A range ending exactly at the floor is dropped too; an open-ended one is always kept.
    if (r.To && *r.To <= floor) continue;
    if (r.From < floor) r.From = floor;
    out.push_back(r);
  }
  return out;
}

std::vector<TimeRange> cutFrom(const std::vector<TimeRange>& ranges, absl::Time t) {
  std::vector<TimeRange> out;
  for (auto r : ranges) {
    if (!(r.From < t)) continue;
    // An open-ended range gets an end here, so no returned range is open.
    if (!r.To || *r.To > t) r.To = t;
    out.push_back(r);
  }
  return out;
}

// A roll-up of summary a over 0 to 300000 ms with the mark at 600000 gives
// "summary:a:rollup:0-300000/-600000". Holder and time are left out on purpose of the token: a
// plan taken over by another filler must keep it, or its repeated insert would not be recognised.
std::string planToken(std::string_view id, const Pending& p) {
  // The parts fix which events the insert reads, and so its rows.
  std::string out = fmt::format("summary:{}:{}", id, p.Kind);
  for (const auto& part : p.Parts) {
    out += fmt::format(":{}-{}/{}-{}", absl::ToUnixMillis(part.Range.From), ms(part.Range.To), ms(part.IndexedFrom),
                       ms(part.IndexedTo));
  }
  return out;
}

// Plans from the record alone and writes nothing. The flag says whether the step is due; a due
// step may still have no parts, when only the mark has to be stored.
std::pair<lateRun, bool> Summary::planLate(absl::Time now, absl::Duration settle) const {
  lateRun p;
  p.prev = IndexedTo;
  p.mark = markAt(now, settle);
  // The mark never moves back, even if the clock does; otherwise index times already read would be
  // read again by the next refill.
  if (p.prev > p.mark) p.mark = p.prev;
  const absl::Duration span = spanOf(*this);
  if (Mode == "rollup") {
    // Only closed buckets are rolled up: with a 5m span, a boundary at 10:00 and a mark at 10:17,
    // the roll-up covers 10:00 to 10:15.
    absl::Time to = Truncate(p.mark, span);
    if (to - Boundary > kDay) to = Boundary + kDay;
    p.from = Boundary;
    p.to = to;
    p.roll = p.to > p.from;
  }
  // A zero mark means no late step has been applied yet. Such a step is due at once, to set the
  // first mark, and has no earlier mark to refill from.
  const bool zero = p.prev == base::kZeroTime;
  const bool refills = !zero && !Refill.empty() && p.mark > p.prev;
  if (!p.roll && !zero && !(refills && p.mark - p.prev >= kRefillEvery)) return {p, false};
  p.floor = lateFloor(p.mark);
  if (refills) {
    // Each refill reads only what was indexed between the previous mark and the new one, so
    // successive steps join up without a gap or an overlap in index time.
    for (const auto& r : Refill) p.parts.push_back({.Range = r, .IndexedFrom = p.prev, .IndexedTo = p.mark});
  }
  if (p.roll) {
    // The new range is bounded by the same mark the step will store, so the next refill of it
    // starts just where this insert stopped reading.
    auto [parts, ranges] = boundedParts(p.from, p.to, p.floor, p.mark);
    p.parts.insert(p.parts.end(), parts.begin(), parts.end());
    p.ranges = std::move(ranges);
  }
  return {p, true};
}

bool lateRun::apply(Summary& s) const {
  // Both checks come before the first change, so a rejected plan leaves the record untouched. They
  // also stop a plan from being applied twice, as the first time moves the mark or the boundary.
  if (s.IndexedTo.t != prev) return false;
  if (roll && s.Boundary != from) return false;
  s.IndexedTo = mark;
  auto refill = s.Refill;
  refill.insert(refill.end(), ranges.begin(), ranges.end());
  // Refill ranges that have dropped behind the look-back floor are let go here; a zero floor
  // empties the list.
  s.Refill = keepFrom(plan::MergeRanges(refill), floor);
  if (roll) {
    s.Boundary = to;
    auto covered = s.Covered;
    covered.push_back({.From = from, .To = to});
    s.Covered = plan::MergeRanges(covered);
  }
  return true;
}

bool backfillRun::apply(Summary& s, absl::Time t) const {
  // The step is valid only for the backfill it was planned from, recognised by its position and
  // the number of waiting ranges.
  if (!s.Backfill || s.Backfill->State != "running" || s.Backfill->Next != next ||
      std::ssize(s.Backfill->Waiting) != waiting) {
    return false;
  }
  Backfill& b = *s.Backfill;
  // A walk step moves Next back and may add the part of the day that is not closed yet; a ready
  // step leaves Next alone and takes its range off the waiting list.
  if (walk) {
    b.Next = start;
    if (piece && piece->To && *piece->To > piece->From) b.Waiting.push_back(*piece);
  } else if (ready) {
    auto it = std::find_if(b.Waiting.begin(), b.Waiting.end(), [&](const TimeRange& w) { return sameRange(w, *ready); });
    if (it != b.Waiting.end()) b.Waiting.erase(it);
  }
  if (range && range->To) {
    b.Filled += absl::ToInt64Seconds(*range->To - range->From);
    auto covered = s.Covered;
    covered.push_back(*range);
    s.Covered = plan::MergeRanges(covered);
    auto refill = s.Refill;
    refill.insert(refill.end(), ranges.begin(), ranges.end());
    s.Refill = plan::MergeRanges(refill);
  }
  // Counts steps, including those that had nothing to insert.
  b.Done++;
  // Reaching From is not enough: ranges still waiting for their buckets to close keep the backfill
  // running.
  if (!(b.Next > b.From) && b.Waiting.empty()) {
    b.State = "done";
    b.Ended = t;
  }
  return true;
}

std::string Manager::holder() const { return Holder.empty() ? hostHolder() : Holder; }

// A plan under this filler's own name is never held elsewhere, so after a restart with the same
// name it is resumed at once. Another filler's plan is free once it is ten minutes old.
bool Manager::heldElsewhere(const Summary& s, absl::Time t) const {
  return s.Pending && s.Pending->Holder != holder() && t - s.Pending->Time < kPendingHeld;
}

base::Result<std::pair<std::string, ch::Settings>> Manager::insertSQL(const Summary& s,
                                                                      const std::vector<chsql::FillPart>& parts,
                                                                      std::string_view token) const {
  auto sel = ORV_TRY(fillParts(s, {}, parts));
  // Makes the server write the rows before it answers, so that success means the rows are there
  // and a failure is reported to this call.
  ch::Settings settings{{"async_insert", "0"}};
  if (!token.empty()) {
    settings["insert_deduplicate"] = "1";
    settings["insert_deduplication_token"] = std::string(token);
    settings["min_insert_block_size_rows"] = std::string(kOneBlock);
    settings["min_insert_block_size_bytes"] = std::string(kOneBlock);
  }
  // On one shard the replica's own table takes the rows, and its log the
  // other replicas'.
  if (!readsShards()) return std::pair{"INSERT INTO " + qualified("summary_" + s.ID) + "\n" + sel, settings};
  const std::string cluster = Cluster();
  // The insert into the distributed table waits for the shards. Otherwise it could return with
  // rows merely queued, and the plan would be marked finished too early.
  settings["distributed_foreground_insert"] = "1";
  settings["prefer_localhost_replica"] = "0";
  // The search runs inside the view on each shard, and the outer SELECT just passes the resulting
  // rows on to the distributed table.
  return std::pair{fmt::format("INSERT INTO {}\nSELECT *\nFROM cluster({}, view(\n{}\n))",
                               qualified("summary_" + s.ID + "_all"), chsql::Literal(cluster), sel),
                   settings};
}

base::Status Manager::insert(const base::Context& ctx, const Summary& s, const std::vector<chsql::FillPart>& parts,
                             std::string_view token) const {
  // Runs before the hook, so a summary whose fill text cannot be built fails the same way with or
  // without ClickHouse.
  ORV_CHECK(fillText(s));
  if (insertHook) return insertHook(s, parts);
  auto [sql, settings] = ORV_TRY(insertSQL(s, parts, token));
  if (!Client) return base::Fail("no ClickHouse client");
  // The body is empty because the rows come from the statement's own SELECT.
  auto st = Client->InsertFrom(
      ctx, sql, [](std::span<char>) -> base::Result<size_t> { return size_t{0}; }, settings);
  // Counted on failure as well, since an insert that reported an error may still have changed the
  // table.
  tableChanges.fetch_add(1);
  return st;
}

base::Result<std::optional<Summary>> Manager::writePending(std::string_view id, const Pending& p,
                                                           const std::function<bool(const Summary&)>& still) {
  return update(id, [&](Summary& r) -> base::Status {
    // A record holds one plan at a time. The caller's condition is tested on the record inside the
    // update, not on the copy it planned from, which may be out of date by now.
    if (r.Pending || !still(r)) return unchanged();
    r.Pending = p;
    return base::kOk;
  });
}

base::Status Manager::clearPending(std::string_view id, std::string_view token) {
  auto out = update(id, [&](Summary& r) -> base::Status {
    // Matching the token keeps a newer plan from being removed. A plan that is already gone counts
    // as success.
    if (!r.Pending || r.Pending->Token != token) return unchanged();
    r.Pending.reset();
    return base::kOk;
  });
  if (!out) return base::Fail(std::move(out).error());
  return base::kOk;
}

// Carries a stored plan to its end: take it over if needed, insert, then apply it to the record.
// It returns the updated record, or nothing when the plan was refused or another filler dealt with
// it. After an error a late or roll-up plan stays for another try, while a backfill plan is
// removed.
base::Result<std::optional<Summary>> Manager::finishPending(const base::Context& ctx, const Summary& s) {
  Pending p = *s.Pending;
  const std::string mine = holder();
  if (p.Holder != mine) {
    // Taken over from a filler that went quiet: ours from now on.
    auto took = ORV_TRY(update(s.ID, [&](Summary& r) -> base::Status {
      // The old holder is compared as well as the token, so when two fillers try to take over the
      // same plan only the first succeeds. The new time starts the holding period afresh.
      if (!r.Pending || r.Pending->Token != p.Token || r.Pending->Holder != p.Holder) return unchanged();
      r.Pending->Holder = mine;
      r.Pending->Time = now();
      return base::kOk;
    }));
    if (!took) return std::optional<Summary>();
  }
  if (ReadsConfirmed) {
    // An empty answer means go ahead. Otherwise nothing is inserted, the plan stays pending and
    // the reason is stored, but only when its text changed, so that repeated passes do not rewrite
    // the record.
    if (std::string why = ReadsConfirmed(ctx); !why.empty()) {
      const std::string text = "the fill is held back and tried again at a later pass: " + why;
      ORV_CHECK(update(s.ID, [&](Summary& rec) -> base::Status {
        if (!rec.Pending || rec.Pending->Token != p.Token || rec.Held == text) return unchanged();
        rec.Held = text;
        return base::kOk;
      }));
      return base::Fail(text);
    }
  }
  // Sends the parts and token as stored, never recomputed: the same token must go with the same
  // rows.
  auto st = insert(ctx, s, p.Parts, p.Token);
  if (!st && base::Is(st.error(), kErrRefused)) {
    // The refused plan goes first; left in the record, it would be sent again by the next filler
    // to find it.
    if (auto c = clearPending(s.ID, p.Token); !c) return base::Fail(std::move(c).error());
    refuse(ctx, s, st.error());
    return std::optional<Summary>();
  }
  const absl::Time t = now();
  if (!st) {
    const base::Error err = std::move(st).error();
    // Unlike a late step, a failed backfill is not retried by itself: its plan is dropped and the
    // backfill ends as failed with the error's text.
    if (p.Backfill) {
      const TimeRange r = p.Backfill->range.value_or(TimeRange{});
      ORV_CHECK(update(s.ID, [&](Summary& rec) -> base::Status {
        if (!rec.Pending || rec.Pending->Token != p.Token) return unchanged();
        rec.Pending.reset();
        if (rec.Backfill && rec.Backfill->State == "running") {
          rec.Backfill->State = "failed";
          rec.Backfill->Error = err.message();
          rec.Backfill->Ended = t;
        }
        return base::kOk;
      }));
      return base::Wrapf(err, "filling {} to {}", base::FormatRFC3339(r.From),
                         base::FormatRFC3339(r.To.value_or(r.From)));
    }
    // The plan stays: the insert may have landed all the same (a time-out),
    // and only the same token lets ClickHouse drop it when it is sent again.
    const std::string text = (p.Kind == "rollup" ? "roll-up: " : "late events: ") + err.message();
    ORV_CHECK(update(s.ID, [&](Summary& rec) -> base::Status {
      if (rec.Error == text) return unchanged();
      rec.Error = text;
      return base::kOk;
    }));
    return base::Fail(err);
  }
  // The plan is removed in the same write that applies its result. If this write fails, the plan
  // is still there, and the next pass repeats the insert under the same token. If another filler
  // finished the plan meanwhile, the token no longer matches and nothing is applied twice.
  return update(s.ID, [&](Summary& rec) -> base::Status {
    if (!rec.Pending || rec.Pending->Token != p.Token) return unchanged();
    rec.Pending.reset();
    rec.Held.clear();
    if (p.Late && p.Late->apply(rec)) rec.Error.clear();
    if (p.Backfill) p.Backfill->apply(rec, t);
    return base::kOk;
  });
}

// Finishes a plan left in the record before making a new one, since the new one must start from
// the mark and boundary which the old one sets.
base::Status Manager::lateStep(const base::Context& ctx, const Summary& listed) {
  ORV_CHECK(checkRecord(listed));
  Summary s = listed;
  if (s.Pending) {
    if (heldElsewhere(s, now())) {
      if (Skipped) Skipped(s);
      return base::kOk;
    }
    auto done = ORV_TRY(finishPending(ctx, s));
    // The summary may have left the active state while the old plan was finished, so the state is
    // checked again before planning.
    if (!done || done->State != "active") return base::kOk;
    s = std::move(*done);
  }
  const absl::Time t = now();
  auto [p, due] = s.planLate(t, Settle);
  if (!due) return base::kOk;
  // With nothing to insert, as on a first step without a roll-up, no pending plan is needed: a
  // single record write moves the mark.
  if (p.parts.empty()) {
    auto out = update(s.ID, [&](Summary& r) -> base::Status {
      if (!p.apply(r)) return unchanged();
      r.Error.clear();
      return base::kOk;
    });
    if (!out) return base::Fail(std::move(out).error());
    return base::kOk;
  }
  // The parts move into the pending plan before the token is made from them; the other way round
  // the token would name no ranges.
  Pending pending{.Kind = p.roll ? "rollup" : "late", .Holder = holder(), .Time = t, .Parts = std::move(p.parts)};
  pending.Token = planToken(s.ID, pending);
  p.parts.clear();
  pending.Late = p;
  auto written = ORV_TRY(writePending(s.ID, pending, [&](const Summary& r) {
    // The same conditions that apply checks later, so a plan already overtaken is dropped before
    // its insert.
    return r.IndexedTo.t == p.prev && (!p.roll || r.Boundary == p.from);
  }));
  // Another writer moved the record: this plan is dropped.
  if (!written) return base::kOk;
  auto done = finishPending(ctx, *written);
  if (!done) return base::Fail(std::move(done).error());
  return base::kOk;
}

// The flag in the result tells the caller whether calling again right away can make progress; it
// is false when the backfill is finished, held elsewhere, or waiting for time to pass.
base::Result<Manager::StepResult> Manager::BackfillStep(const base::Context& ctx, std::string_view id) {
  Summary s = ORV_TRY(Get(id));
  auto running = [](const Summary& r) {
    return r.Backfill && r.Backfill->State == "running" && r.State == "active";
  };
  if (!running(s)) return StepResult{std::move(s), false};
  ORV_CHECK(checkRecord(s));
  if (s.Pending) {
    if (heldElsewhere(s, now())) {
      if (Skipped) Skipped(s);
      return StepResult{std::move(s), false};
    }
    auto done = ORV_TRY(finishPending(ctx, s));
    if (!done) return StepResult{ORV_TRY(Get(id)), false};
    s = std::move(*done);
    if (!running(s)) return StepResult{std::move(s), false};
  }
  const absl::Time t = now();
  // End of the last closed bucket: with a 5m span and 10:17 left after the settling time is taken
  // off, the cut is 10:15. Nothing after it is filled yet.
  const absl::Time cut = Truncate(t - Settle, spanOf(s));
  const Backfill& b = *s.Backfill;
  backfillRun p{.next = b.Next, .waiting = std::ssize(b.Waiting)};
  // Waiting ranges that have closed go before the walk. An open-ended one never qualifies.
  auto ready = std::find_if(b.Waiting.begin(), b.Waiting.end(),
                            [&](const TimeRange& w) { return w.To && !(*w.To > cut); });
  if (ready != b.Waiting.end()) {
    p.ready = *ready;
    p.range = *ready;
  } else if (!(b.Next > b.From)) {
    // The walk is over but the waiting ranges are not closed yet; a later pass looks again.
    if (!b.Waiting.empty()) return StepResult{std::move(s), false};
    auto out = ORV_TRY(update(id, [&](Summary& r) -> base::Status {
      if (!r.Backfill || r.Backfill->State != "running") return unchanged();
      r.Backfill->State = "done";
      r.Backfill->Ended = t;
      return base::kOk;
    }));
    return StepResult{out ? std::move(out) : std::optional<Summary>(ORV_TRY(Get(id))), false};
  } else {
    p.walk = true;
    // The walk goes backwards, newest day first. From Wednesday 12:00 down to Monday 00:00 it
    // starts its steps at Tuesday 12:00, Monday 12:00 and Monday 00:00, the last being half a day.
    p.start = std::max(b.Next - kDay, b.From);
    // Splits the day at the cut. For Monday 12:00 to Tuesday 12:00 with the cut at Tuesday 10:00,
    // the range up to 10:00 is filled now and the two hours after it wait. With the cut at or
    // before the start, the whole day waits and there is no range.
    if (cut > p.start) p.range = TimeRange{.From = p.start, .To = std::min(b.Next, cut)};
    if (b.Next > cut) p.piece = TimeRange{.From = std::max(p.start, cut), .To = b.Next};
  }
  if (!p.range) {
    // There is nothing to insert, but the walk still moves on, so this step goes straight into the
    // record without a pending plan.
    auto out = ORV_TRY(update(id, [&](Summary& r) -> base::Status { return p.apply(r, t) ? base::kOk : unchanged(); }));
    if (!out) return StepResult{ORV_TRY(Get(id)), false};
    return StepResult{std::move(out), true};
  }
  // Bounded by the mark stored in the record, not by the present time: the late step's next refill
  // reads from that mark onwards, and a later bound here would count the events in between twice.
  auto [parts, ranges] = boundedParts(p.range->From, *p.range->To, s.lateFloor(s.IndexedTo), s.IndexedTo);
  p.ranges = std::move(ranges);
  Pending pending{.Kind = "backfill", .Holder = holder(), .Time = t, .Parts = std::move(parts)};
  pending.Token = planToken(s.ID, pending);
  pending.Backfill = p;
  auto written = ORV_TRY(writePending(id, pending, [&](const Summary& r) {
    return running(r) && r.Backfill->Next == p.next && std::ssize(r.Backfill->Waiting) == p.waiting;
  }));
  if (!written) return StepResult{ORV_TRY(Get(id)), false};
  auto done = ORV_TRY(finishPending(ctx, *written));
  if (!done) return StepResult{ORV_TRY(Get(id)), false};
  return StepResult{std::move(done), true};
}

// Changes the caller's list as well as the stored records, so that the rest of the pass works with
// the expanded text. A summary that fails here is logged and does not hold up the others.
void Manager::keepExpanded(const base::Context& ctx, std::vector<Summary>& all) {
  for (auto& s : all) {
    if (!s.ExpandedQuery.empty()) continue;
    auto e = spl::Expand(s.Query);
    if (!e) {
      log().Warn("summaries: a summary's macros do not expand; its fills fail until they do",
                 {{"summary", s.Name}, {"id", s.ID}, {"err", e.error().message()}});
      continue;
    }
    auto u = update(s.ID, [&](Summary& r) -> base::Status {
      // A text another writer has stored meanwhile is not overwritten.
      if (!r.ExpandedQuery.empty()) return unchanged();
      r.ExpandedQuery = *e;
      return base::kOk;
    });
    if (!u) {
      log().Warn("summaries: a summary's expanded search was not kept",
                 {{"summary", s.Name}, {"id", s.ID}, {"err", u.error().message()}});
      continue;
    }
    s.ExpandedQuery = *u ? (*u)->ExpandedQuery : *e;
    log().Info("summaries: a summary made before its expanded search was kept now fills from its search with today's "
               "macros",
               {{"summary", s.Name},
                {"id", s.ID},
                {"owner", s.Owner},
                {"expanded_query", s.ExpandedQuery},
                {"indexes", fmt::format("{}", fmt::join(s.Indexes, ","))}});
    auto st = checkIndexes(s, s.ExpandedQuery);
    if (!st && base::Is(st.error(), kErrRefused) && s.Refused.empty()) {
      refuse(ctx, s, st.error());
      // Mirrored in the list's copy so that this same pass already skips the summary's late step.
      s.State = "paused";
      const auto* r = st.error().As<RefusedError>();
      s.Refused = r ? r->Sentence() : st.error().message();
    }
  }
}

void Manager::Tick(const base::Context& ctx) {
  auto all = List();
  if (!all) {
    log().Warn("summaries: the list was not read", {{"err", all.error().message()}});
    return;
  }
  keepExpanded(ctx, *all);
  // Late events and roll-ups of every active summary come before any backfill, so a long backfill
  // cannot delay them within a pass.
  for (const auto& s : *all) {
    if (s.State != "active") continue;
    if (auto st = lateStep(ctx, s); !st) {
      log().Warn("summaries: a step failed; it is tried again", {{"summary", s.Name}, {"err", st.error().message()}});
    }
  }
  if (HoldBackfills && HoldBackfills()) return;
  const absl::Time deadline = now() + kBackfillBudget;
  for (const auto& listed : *all) {
    // The listed copy only decides whether to begin; the step reads the record afresh, and its
    // result drives the next round.
    std::optional<Summary> s = listed;
    while (s && s->Backfill && s->Backfill->State == "running" && now() < deadline && !ctx.Done()) {
      auto r = BackfillStep(ctx, s->ID);
      if (!r) {
        log().Warn("summaries: a backfill step failed", {{"summary", s->Name}, {"err", r.error().message()}});
        break;
      }
      if (!r->More) break;
      s = std::move(r->S);
    }
  }
}

void Manager::Run(const base::Context& ctx, const std::function<bool()>& leader) {
  // The first pass comes one tick after the start. The steady clock keeps the rhythm when the wall
  // clock is set.
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    const auto wait = next - std::chrono::steady_clock::now();
    // A wait already overdue becomes zero. If the tick due at 20 s is reached at 37 s, one pass
    // runs at once and the next is due at 40 s; the one at 30 s is dropped.
    if (!ctx.SleepFor(std::max(wait, std::chrono::steady_clock::duration::zero()))) return;
    // A pass that ran long drops the ticks it missed, as a ticker does.
    const auto at = std::chrono::steady_clock::now();
    while (next <= at) next += kTick;
    // Done before the leader check, so a process that does not lead writes its own counts too.
    if (auto st = flushHits(); !st) {
      log().Warn("summaries: the counts of their use were not written", {{"err", st.error().message()}});
    }
    // Without a leader function the process fills on every tick. The question is asked anew each
    // time, so leadership may come and go.
    if (leader && !leader()) continue;
    Tick(ctx);
  }
}

}  // namespace orvanel::summary
