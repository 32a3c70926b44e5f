// The ClickHouse objects of a summary, the time arithmetic of what it
// covers, and its backfill records.
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/unicode.h"
#include "internal/spl/parse.h"
#include "internal/state/json_helpers.h"
#include "internal/summary/summary.h"

namespace orvanel::summary {

// Turns a summary record into the ClickHouse statements that make, fill, empty and drop its
// tables, and works out which stretches of time it covers. fillText supplies the search, fillParts
// makes a SELECT of it, and the table and view statements wrap that SELECT before exec sends them.
// createTables has to run before startFill, because the materialized view writes into the stored
// table. One rounding function puts the boundary, the retention floor and the start of a backfill
// on the same bucket grid. Starting or cancelling a backfill just changes the record, through
// update.
absl::Time Truncate(absl::Time t, absl::Duration span) {
  // Every span divides a day, so multiples from the epoch are multiples from
  // each midnight UTC.
  const int64_t ms = absl::ToUnixMillis(t);
  const int64_t w = absl::ToInt64Milliseconds(span);
  // A span under one millisecond also arrives here as 0, and would divide by zero below.
  if (w <= 0) return t;
  int64_t q = ms / w;
  // Division rounds toward zero, which would move times before the epoch forward: with 300000 ms
  // buckets, -1 gives q = 0 and has to step down to -1, the bucket starting at -300000.
  if (ms % w != 0 && ms < 0) --q;
  return absl::FromUnixMillis(q * w);
}

absl::Time markAt(absl::Time t, absl::Duration settle) {
  // Down to the millisecond, toward the past for times before the epoch too.
  return Truncate(t - settle, absl::Milliseconds(1));
}

// A span text that plan rejects counts as a day, so callers have a length to round by in either
// case.
absl::Duration spanOf(const Summary& s) {
  auto d = plan::ValidSummarySpan(s.Span);
  return d ? absl::FromChrono(*d) : absl::Hours(24);
}

bool dayStatesFit(const Summary& s) { return s.Kind == "stats" && spanOf(s) < absl::Hours(24) && !s.States.empty(); }

absl::Time Summary::lateFloor(absl::Time t) const {
  // Unset means one hour, while an explicit 0 yields kZeroTime below. With 5m buckets and t at
  // 12:07, unset gives 11:07, rounded down to 11:05.
  const absl::Duration back = LookBackMinutes ? absl::Minutes(*LookBackMinutes) : absl::Seconds(3600);
  if (back <= absl::ZeroDuration() || t == base::kZeroTime) return base::kZeroTime;
  return Truncate(t - back, spanOf(*this));
}

std::vector<TimeRange> Summary::ReadCovered(absl::Time now) const {
  if (RetentionDays <= 0) return Covered;
  const absl::Duration span = spanOf(*this);
  // The first bucket that starts inside the retention. If the retention reaches back to 12:02 and
  // buckets are 5m, the 12:00 bucket has expired, so reading starts at 12:05. ClickHouse applies a
  // TTL during merges, so expired rows may still be stored and the ranges have to leave them out.
  const absl::Time floor = Truncate(now - absl::Hours(24) * RetentionDays, span) + span;
  std::vector<TimeRange> out;
  for (auto r : Covered) {
    if (r.From < floor) {
      // A range ending exactly on the floor has nothing left to read. An open range has no end, so
      // it is moved up and kept.
      if (r.To && *r.To <= floor) continue;
      r.From = floor;
    }
    out.push_back(r);
  }
  return out;
}

// An active view takes rows as they are inserted and has no lag. Otherwise the lag runs from the
// end of the last covered range, or from Boundary if nothing is covered or that range is open. An
// unset or future end counts as no lag.
absl::Duration Summary::Lag(absl::Time now) const {
  if (State == "active" && Mode == "view") return absl::ZeroDuration();
  absl::Time end = Boundary;
  if (!Covered.empty() && Covered.back().To) end = *Covered.back().To;
  if (end == base::kZeroTime || end > now) return absl::ZeroDuration();
  return now - end;
}

std::vector<TimeRange> closeOpen(const std::vector<TimeRange>& ranges, absl::Time cut) {
  std::vector<TimeRange> out;
  for (auto r : ranges) {
    if (r.Open()) {
      // Closing this range at the cut would leave it empty or reversed. Ranges that already have
      // an end pass through unchanged, even beyond the cut.
      if (cut <= r.From) continue;
      r.To = cut;
    }
    out.push_back(r);
  }
  return out;
}

Backfill rangeBackfill(absl::Time from, absl::Time to, std::string_view actor, absl::Time now) {
  Backfill b;
  b.From = from;
  b.To = to;
  b.Next = to;
  // Counts lengths of 24 hours, not calendar days, and a partial one is a step too: 36 hours make
  // 2 steps.
  b.Steps = static_cast<int64_t>(std::ceil(absl::FDivDuration(to - from, absl::Hours(24))));
  b.State = "running";
  b.Actor = std::string(actor);
  b.Started = now;
  return b;
}

// The new stretch ends where the earliest covered range starts, so filled buckets are not added
// twice. With Boundary on May 10 10:00 and coverage from May 9 10:00, a start of May 7 10:00 gives
// 48 hours, 2 steps. A start at or after that end gives nullopt.
std::optional<Backfill> newBackfill(const Summary& s, absl::Time from, std::string_view actor, absl::Time now) {
  absl::Time end = s.Boundary;
  if (!s.Covered.empty() && s.Covered.front().From < s.Boundary) end = s.Covered.front().From;
  if (from < end) return rangeBackfill(from, end, actor, now);
  return std::nullopt;
}

base::Result<std::string> fillText(const Summary& s) {
  std::string text = s.ExpandedQuery;
  if (text.empty()) text = ORV_TRY(spl::Expand(s.Query));
  // Checked for stored and freshly expanded text alike, so no fill SELECT is built over an index
  // the summary does not list.
  ORV_CHECK(checkIndexes(s, text));
  return text;
}

base::Status checkIndexes(const Summary& s, std::string_view text) {
  auto named = ORV_TRY(plan::SummaryIndexesOf(text));
  // A search without an index would read them all, so it is refused rather than passed as having
  // no unknown names.
  if (named.empty()) return base::Fail(Refused({"(every index: the search names none)"}));
  std::vector<std::string> other;
  for (const auto& n : named) {
    bool known = false;
    for (const auto& i : s.Indexes) known = known || base::EqualFold(n, i);
    // Collected instead of failing at the first, so that the refusal lists every unlisted index.
    if (!known) other.push_back(n);
  }
  if (!other.empty()) return base::Fail(Refused(std::move(other)));
  return base::kOk;
}

// Starts with a space so that it can follow a table name directly. An empty result is also how the
// other methods recognize a server without a cluster.
std::string Manager::on() const {
  std::string c = Cluster ? Cluster() : std::string();
  return c.empty() ? std::string() : " ON CLUSTER " + chsql::Quote(c);
}

// With a cluster and no Shards callback, the answer is yes.
bool Manager::readsShards() const { return !on().empty() && (!Shards || Shards()); }

std::string Manager::qualified(std::string_view name) const {
  return chsql::Quote(Database) + "." + chsql::Quote(name);
}

std::string Manager::ReadTable(const Summary& s) const {
  return readsShards() ? qualified("summary_" + s.ID + "_all") : qualified("summary_" + s.ID);
}

std::string Manager::StoredTable(const Summary& s) const { return "summary_" + s.ID; }

base::Status Manager::exec(const base::Context& ctx, std::string_view sql) const {
  if (!Client) return base::Fail("no ClickHouse client");
  auto st = Client->Exec(ctx, sql);
  // Counted after a failure too: a statement that reports an error may still have taken effect on
  // some servers.
  tableChanges.fetch_add(1);
  return st;
}

base::Result<std::string> Manager::fillParts(const Summary& s, const std::vector<TimeRange>& ranges,
                                             const std::vector<chsql::FillPart>& parts) const {
  auto text = ORV_TRY(fillText(s));
  plan::Options o = optionsFor(s.Owner);
  o.Database = Database;
  // The text is expanded by now, hence ParseExpanded.
  return plan::summaryFillParts(text, s.Span, ranges, [](std::string_view q) { return spl::ParseExpanded(q); },
                                parts, o);
}

base::Result<std::string> Manager::tableStatement(const Summary& s) const {
  // An empty range: the SELECT serves to give the table its columns, and EMPTY AS inserts none of
  // its rows.
  const TimeRange epoch{.From = absl::UnixEpoch(), .To = absl::UnixEpoch()};
  auto sel = ORV_TRY(fillParts(s, {epoch}, {}));
  const bool cluster = !on().empty();
  std::string order = "ORDER BY " + chsql::SummaryOrderBy(s.Keys);
  if (s.RetentionDays > 0) order += fmt::format("\nTTL toDateTime(`_time`) + INTERVAL {} DAY", s.RetentionDays);
  // The window keeps a repeated fill insert (same deduplication token) from
  // adding its rows twice; the replicated engine has a window of its own.
  std::string settings = cluster ? "SETTINGS allow_nullable_key = 1"
                                 : "SETTINGS allow_nullable_key = 1, non_replicated_deduplication_window = 1000";
  // The day states are rebuilt with each merge of buckets. Wide states make
  // granules of fewer rows, so that a read of a day's edge hours skips the
  // rest.
  if (s.DayStates) settings += ", deduplicate_merge_projection_mode = 'rebuild', index_granularity_bytes = 65536";
  return fmt::format("CREATE TABLE IF NOT EXISTS {}{}\nENGINE = {}\nPARTITION BY toYYYYMM(`_time`)\n{}\n{}\nEMPTY AS\n{}",
                     qualified("summary_" + s.ID), on(),
                     cluster ? "ReplicatedAggregatingMergeTree" : "AggregatingMergeTree", order, settings, sel);
}

std::string TwinStatement(std::string_view database, std::string_view cluster, std::string_view id, bool here) {
  const std::string db = chsql::Quote(database), table = "summary_" + std::string(id);
  return fmt::format("CREATE TABLE IF NOT EXISTS {}.{}{} AS {}.{}\nENGINE = Distributed({}, {}, {}, rand())", db,
                     chsql::Quote(table + "_all"), here ? "" : " ON CLUSTER " + chsql::Quote(cluster), db,
                     chsql::Quote(table), chsql::Quote(cluster), db, chsql::Quote(table));
}

bool IsStoredTable(std::string_view name) {
  // The bare prefix has no ID. The loop then takes lowercase hex digits alone, which also keeps
  // out the companions: summary_1f2a passes, summary_1f2a_all and summary_1f2a_mv do not.
  if (!name.starts_with("summary_") || name.size() == 8) return false;
  for (char c : name.substr(8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Manager::distributedStatement(const Summary& s) const {
  const std::string c = Cluster ? Cluster() : std::string();
  return TwinStatement(Database, c, s.ID, on().empty());
}

// ADD PROJECTION applies to parts written after it, so createTables runs this right after making
// the table, before any fill. An empty string means there is nothing to run.
std::string Manager::daysStatement(const Summary& s) const {
  if (!s.DayStates) return "";
  return fmt::format("ALTER TABLE {}{} ADD PROJECTION IF NOT EXISTS {}", qualified("summary_" + s.ID), on(),
                     chsql::SummaryDays(s.Keys, s.States));
}

base::Result<std::string> Manager::viewStatement(const Summary& s, absl::Time boundary) const {
  // Open at the end: the view takes buckets from the boundary on, and earlier ones are left to
  // backfills.
  auto sel = ORV_TRY(fillParts(s, {TimeRange{.From = boundary}}, {}));
  // Rows a rebalance copies between shards carry this marker: the old
  // shard's summary counted them already.
  const std::string from = "FROM " + qualified("events") + "\n    WHERE ";
  // The match includes the line break and four spaces, so it depends on how the plan lays out its
  // SELECT. Without a match the SELECT is used unchanged.
  if (size_t at = sel.find(from); at != std::string::npos) {
    sel.insert(at + from.size(), "getSetting('log_comment') != 'orvanel:moved'\n      AND ");
  }
  return fmt::format("CREATE MATERIALIZED VIEW IF NOT EXISTS {}{} TO {} AS\n{}", qualified("summary_" + s.ID + "_mv"),
                     on(), qualified("summary_" + s.ID), sel);
}

std::vector<std::string> Manager::dropStatements(const Summary& s) const {
  const std::string sync = on().empty() ? "" : " SYNC";
  std::vector<std::string> out;
  // The view goes first, so that inserts into events stop writing to the stored table before that
  // is dropped.
  for (const char* suffix : {"_mv", "_all", ""}) {
    out.push_back("DROP TABLE IF EXISTS " + qualified("summary_" + s.ID + suffix) + on() + sync);
  }
  return out;
}

// Waits for the mutation on all replicas, so rows inserted afterwards are not caught by it. Pass a
// bucket start: with 5m buckets, 10:02 would keep the whole 10:00 bucket.
std::string Manager::deleteStatement(const Summary& s, absl::Time t) const {
  return fmt::format("ALTER TABLE {}{} DELETE WHERE `_time` >= {} SETTINGS mutations_sync = 2",
                     qualified("summary_" + s.ID), on(), chsql::TimeLiteral(t));
}

base::Status Manager::createTables(const base::Context& ctx, const Summary& s) const {
  auto stmt = ORV_TRY(tableStatement(s));
  if (auto st = exec(ctx, stmt); !st) return base::Wrap(std::move(st).error(), "making the summary's table");
  if (const std::string days = daysStatement(s); !days.empty()) {
    if (auto st = exec(ctx, days); !st) return base::Wrap(std::move(st).error(), "making the summary's day states");
  }
  // Made on one shard too, so that reads over the shards find it once the
  // cluster has more.
  if (!on().empty()) {
    if (auto st = exec(ctx, distributedStatement(s)); !st) {
      return base::Wrap(std::move(st).error(), "making the Distributed table over the shards' summaries");
    }
  }
  return base::kOk;
}

base::Status Manager::startFill(const base::Context& ctx, Summary& s, absl::Time now) const {
  const absl::Duration span = spanOf(s);
  if (s.Mode != "view") {
    s.Boundary = Truncate(now - Settle, span);
    return base::kOk;
  }
  // Lies more than Settle ahead, leaving time to create the view before its first bucket begins.
  // With a Settle of 1 minute, 5m buckets and now at 12:03, this is 12:05, while the other modes
  // get 12:00.
  const absl::Time boundary = Truncate(now + Settle, span) + span;
  auto stmt = ORV_TRY(viewStatement(s, boundary));
  if (auto st = exec(ctx, stmt); !st) return base::Wrap(std::move(st).error(), "making the summary's materialized view");
  // Set after the view exists, so a failure leaves the record's boundary and coverage as they
  // were.
  s.Boundary = boundary;
  auto covered = s.Covered;
  covered.push_back(TimeRange{.From = boundary});
  s.Covered = plan::MergeRanges(covered);
  return base::kOk;
}

base::Status Manager::dropTables(const base::Context& ctx, const Summary& s) const {
  std::vector<std::string> errs;
  for (const auto& stmt : dropStatements(s)) {
    // Goes on after a failure, so one stuck table does not keep the others; the messages are
    // joined.
    if (auto st = exec(ctx, stmt); !st) errs.push_back(st.error().message());
  }
  if (errs.empty()) return base::kOk;
  return base::Failf("{}", fmt::join(errs, "\n"));
}

base::Status Manager::deleteFrom(const base::Context& ctx, const Summary& s, absl::Time t) const {
  if (auto st = exec(ctx, deleteStatement(s, t)); !st) {
    return base::Wrapf(std::move(st).error(), "emptying the buckets from {}", base::FormatRFC3339(t));
  }
  return base::kOk;
}

base::Result<Summary> Manager::StartBackfill(std::string_view id, int64_t days, std::string_view actor) const {
  if (days < 1 || days > kMaxBackfillDays) {
    return base::Failf(kErrInvalid, "a backfill reaches back 1 to {} days", kMaxBackfillDays);
  }
  const absl::Time t = now();
  auto out = ORV_TRY(update(id, [&](Summary& s) -> base::Status {
    if (s.Backfill && s.Backfill->State == "running") {
      return base::Fail(kErrConflict, "a backfill is running; cancel it first");
    }
    // Rounded down so that the oldest bucket is filled whole.
    const absl::Time from = Truncate(t - absl::Hours(24) * days, spanOf(s));
    auto b = newBackfill(s, from, actor, t);
    if (!b) {
      const absl::Time first = s.Covered.empty() ? s.Boundary : s.Covered.front().From;
      return base::Failf(kErrConflict, "the summary reaches back to {} already", base::FormatRFC3339(first));
    }
    s.Backfill = std::move(b);
    // Moves only toward the past, so a shorter backfill does not forget how far an earlier one was
    // asked to reach.
    if (s.BackfillFrom == base::kZeroTime || from < s.BackfillFrom) s.BackfillFrom = from;
    s.Updated = t;
    s.UpdatedBy = std::string(actor);
    return base::kOk;
  }));
  if (!out) return Get(id);
  return std::move(*out);
}

base::Result<Summary> Manager::CancelBackfill(std::string_view id, std::string_view actor) const {
  const absl::Time t = now();
  auto out = ORV_TRY(update(id, [&](Summary& s) -> base::Status {
    if (!s.Backfill || s.Backfill->State != "running") return base::Fail(kErrConflict, "no backfill is running");
    // Next and Covered stay as they are, so the record still shows how far the backfill got.
    s.Backfill->State = "cancelled";
    s.Backfill->Ended = t;
    s.Updated = t;
    s.UpdatedBy = std::string(actor);
    return base::kOk;
  }));
  if (!out) return Get(id);
  return std::move(*out);
}

}  // namespace orvanel::summary
