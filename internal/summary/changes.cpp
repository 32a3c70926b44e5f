// Changes of a summary after its creation, and its use counts.
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/spl/parse.h"
#include "internal/state/json_helpers.h"
#include "internal/summary/summary.h"

namespace orvanel::summary {

// Changes summaries after creation by keeping two things in step: the record in the state document
// and the summary's tables in ClickHouse. Most operations read the record with Get, run their
// statements, and then edit the record in an update callback; when update hands back no record,
// they read it again. Pause, Resume, Rebuild, Delete and refuse hold mu throughout, while Update
// does not take it, so their callbacks set only the fields they own. Use counts gather in memory
// under hitsMu until a flush, and staleness verdicts are cached under staleMu.
base::Result<Summary> Manager::Update(const base::Context& ctx, std::string_view id, std::string_view actor,
                                      const Change& c) {
  if (c.Name) {
    ORV_CHECK(ValidName(*c.Name));
    auto all = ORV_TRY(List());
    for (const auto& s : all) {
      // The summary's own record is skipped, so sending its present name again is no conflict.
      if (s.ID != id && s.Name == *c.Name) {
        return base::Failf(kErrConflict, "there is a summary named {} already", *c.Name);
      }
    }
  }
  if (c.RetentionDays && *c.RetentionDays < 0) return base::Fail(kErrInvalid, "retention_days is 0 (keep) or more");
  ORV_CHECK(validLookBack(c.LookBackMinutes));
  const absl::Time t = now();
  bool ttl = false;
  auto out = ORV_TRY(update(id, [&](Summary& s) -> base::Status {
    // Reset on entry, so the flag speaks for the latest run of the callback if it is run more than
    // once.
    ttl = false;
    if (c.Name) s.Name = *c.Name;
    if (c.Description) s.Description = std::string(base::TrimSpace(*c.Description));
    if (c.Shared) s.Shared = *c.Shared;
    if (c.LookBackMinutes) s.LookBackMinutes = *c.LookBackMinutes;
    // Only a real change asks for an ALTER: sending 30 to a summary that keeps 30 days leaves the
    // table alone.
    if (c.RetentionDays && *c.RetentionDays != s.RetentionDays) {
      s.RetentionDays = *c.RetentionDays;
      ttl = true;
    }
    s.Updated = t;
    s.UpdatedBy = std::string(actor);
    return base::kOk;
  }));
  Summary s = out ? std::move(*out) : ORV_TRY(Get(id));
  if (!ttl) return s;
  auto st = exec(ctx, ttlStatement(s));
  // The record is already written at this point. A failed MODIFY TTL is returned as an error that
  // carries the record; with retention 0 a failed REMOVE TTL is passed over and the record is
  // returned.
  if (!st && s.RetentionDays > 0) {
    auto err = std::move(st).error().Wrapped("the retention is recorded, but the table's TTL did not change");
    // The record is written: callers show it with the error.
    err.Attach(std::make_shared<UpdatedDetail>(s));
    return base::Fail(std::move(err));
  }
  return s;
}

// Zero days means keep, so the TTL is removed rather than set to an interval of 0, which would
// expire every row. With 30 the statement ends in INTERVAL 30 DAY, counted from each row's
// `_time`.
std::string Manager::ttlStatement(const Summary& s) const {
  if (s.RetentionDays <= 0) return fmt::format("ALTER TABLE {}{} REMOVE TTL", qualified("summary_" + s.ID), on());
  return fmt::format("ALTER TABLE {}{} MODIFY TTL toDateTime(`_time`) + INTERVAL {} DAY", qualified("summary_" + s.ID),
                     on(), s.RetentionDays);
}

base::Result<Summary> Manager::Pause(const base::Context& ctx, std::string_view id, std::string_view actor) {
  std::lock_guard lock(mu);
  // The helper takes no lock itself, so refuse can call it while holding mu. The empty text marks
  // a pause that is not a refusal.
  return pause(ctx, id, actor, "");
}

base::Result<Summary> Manager::pause(const base::Context& ctx, std::string_view id, std::string_view actor,
                                     std::string_view refused) {
  auto s = ORV_TRY(Get(id));
  // A paused summary that is now refused goes on, so that the reason gets recorded; running is
  // then false, and neither the view nor the boundary is touched again.
  if (s.State == "paused" && refused.empty()) return s;
  const bool running = s.State != "paused";
  const bool view = s.Mode == "view";
  // The view goes before the record is closed. If the drop fails, the record stays as it was; in
  // the other order a view still standing would write past the recorded end.
  if (view && running && Client) {
    if (auto st = exec(ctx, "DROP TABLE IF EXISTS " + qualified("summary_" + s.ID + "_mv") + on()); !st) {
      return base::Wrap(std::move(st).error(), "dropping the materialized view");
    }
  }
  const absl::Time t = now();
  auto out = ORV_TRY(update(id, [&](Summary& r) -> base::Status {
    if (r.Mode == "view" && running) {
      // Coverage is closed at a span edge taken from Settle before now, not at now itself. The
      // same instant becomes Boundary, from which Resume deletes and refills.
      const absl::Time cut = Truncate(t - Settle, spanOf(r));
      r.Covered = closeOpen(r.Covered, cut);
      r.Boundary = cut;
    }
    if (!refused.empty()) {
      // Refused outlasts the pause: Resume fails while it is set, and Rebuild clears it.
      r.Refused = std::string(refused);
      r.Error.clear();
    }
    r.State = "paused";
    r.Updated = t;
    r.UpdatedBy = std::string(actor);
    return base::kOk;
  }));
  if (!out) return Get(id);
  return std::move(*out);
}

void Manager::refuse(const base::Context& ctx, const Summary& s, const base::Error& refusal) {
  std::lock_guard lock(mu);
  std::vector<std::string> outside;
  std::string text = refusal.message();
  if (const auto* r = refusal.As<RefusedError>()) {
    outside = r->Indexes;
    text = r->Sentence();
  }
  // A pause that fails is logged and not returned; the refusal itself is logged below either way.
  if (auto p = pause(ctx, s.ID, "orvanel", text); !p) {
    log().Warn("summaries: a summary whose fill was refused was not paused",
               {{"summary", s.Name}, {"err", p.error().message()}});
  }
  log().Warn(
      "summaries: a fill was refused and the summary paused: its search reads indexes its readers were not checked "
      "for; rebuild it to check them again",
      {{"summary", s.Name},
       {"id", s.ID},
       {"owner", s.Owner},
       {"indexes", fmt::format("{}", fmt::join(s.Indexes, ","))},
       {"outside", fmt::format("{}", fmt::join(outside, ","))}});
}

base::Result<Summary> Manager::Resume(const base::Context& ctx, std::string_view id, std::string_view actor) {
  std::lock_guard lock(mu);
  auto s = ORV_TRY(Get(id));
  if (s.State == "active") return s;
  if (!s.Refused.empty()) return base::Fail(kErrRefused, s.Refused);
  const absl::Time t = now();
  // Without a view there is nothing to recreate: Covered, Boundary and any backfill stay as
  // recorded and only the state turns.
  if (s.Mode != "view") {
    auto out = ORV_TRY(update(id, [&](Summary& r) -> base::Status {
      r.State = "active";
      r.Error.clear();
      r.Updated = t;
      r.UpdatedBy = std::string(actor);
      return base::kOk;
    }));
    if (!out) return Get(id);
    return std::move(*out);
  }
  const absl::Time old = s.Boundary;
  // Rows from the old boundary on are deleted first, because that range is filled again and would
  // otherwise be counted twice. An error here or in startFill leaves the record with its old
  // Boundary, so another Resume starts from the same point.
  ORV_CHECK(deleteFrom(ctx, s, old));
  Summary copy = s;
  ORV_CHECK(startFill(ctx, copy, t));
  auto out = ORV_TRY(update(id, [&](Summary& r) -> base::Status {
    r.Boundary = copy.Boundary;
    r.Covered = copy.Covered;
    r.Refill = cutFrom(r.Refill, old);
    // The gap left by the pause becomes a backfill. With an old boundary of 10:00 and a new one of
    // 12:00 it covers 10:00 to 12:00; if the boundary did not move, no backfill is planned. Refill
    // is cut at the same point.
    if (old < copy.Boundary) r.Backfill = rangeBackfill(old, copy.Boundary, actor, t);
    r.State = "active";
    r.Error.clear();
    r.Updated = t;
    r.UpdatedBy = std::string(actor);
    return base::kOk;
  }));
  if (!out) return Get(id);
  return std::move(*out);
}

base::Result<Summary> Manager::Rebuild(const base::Context& ctx, std::string_view id, std::string_view actor,
                                       const std::function<base::Status(const std::vector<std::string>&)>& allow) {
  std::lock_guard lock(mu);
  auto s = ORV_TRY(Get(id));
  plan::Options o = optionsFor(s.Owner);
  o.Database = Database;
  auto expanded = spl::Expand(s.Query);
  if (!expanded) return base::Wrap(std::move(expanded).error(), "the summary's search no longer compiles");
  auto shape = plan::compileSummary(*expanded, s.Span, [](std::string_view q) { return spl::ParseExpanded(q); }, o);
  if (!shape) return base::Wrap(std::move(shape).error(), "the summary's search no longer compiles");
  // allow sees the indexes of the search as it compiles now, and runs before any table is dropped:
  // a refusal here changes nothing. An empty function skips the check.
  if (allow) ORV_CHECK(allow(shape->Indexes));
  Summary copy = s;
  copy.ExpandedQuery = *expanded;
  copy.Refused.clear();
  copy.Template = shape->Template;
  copy.States = shape->States;
  copy.Keys = shape->Keys;
  copy.Kind = shape->Kind;
  copy.By = shape->By;
  copy.Indexes = shape->Indexes;
  // The mode moves one way only: a view whose search can no longer be one becomes a rollup, but a
  // rollup stays a rollup even if the new shape is viewable.
  if (!shape->Viewable) {
    copy.Mode = "rollup";
    copy.ModeWhy = shape->Why;
  }
  // Worked out after the new states and keys are in the copy, since it is judged from the copy.
  copy.DayStates = dayStatesFit(copy);
  // Drops by the old record and creates by the copy below, as the two may differ in mode.
  if (auto st = dropTables(ctx, s); !st) return base::Wrap(std::move(st).error(), "dropping the summary's tables");
  const absl::Time t = now();
  copy.IndexedTo = markAt(t, Settle);
  copy.Covered.clear();
  copy.Refill.clear();
  copy.Backfill.reset();
  ORV_CHECK(createTables(ctx, copy));
  ORV_CHECK(startFill(ctx, copy, t));
  if (copy.BackfillFrom != base::kZeroTime) copy.Backfill = newBackfill(copy, copy.BackfillFrom, actor, t);
  // Fields are carried over one by one, not by assigning the copy, so a name, sharing or retention
  // that Update changed meanwhile, and hits flushed meanwhile, are kept.
  auto out = ORV_TRY(update(id, [&](Summary& r) -> base::Status {
    r.Template = copy.Template;
    r.States = copy.States;
    r.Keys = copy.Keys;
    r.DayStates = copy.DayStates;
    r.Kind = copy.Kind;
    r.By = copy.By;
    r.Indexes = copy.Indexes;
    r.Mode = copy.Mode;
    r.ModeWhy = copy.ModeWhy;
    r.ExpandedQuery = copy.ExpandedQuery;
    r.Refused.clear();
    r.Boundary = copy.Boundary;
    r.Covered = copy.Covered;
    r.Backfill = copy.Backfill;
    r.IndexedTo = copy.IndexedTo;
    r.Refill.clear();
    // The tables it was planned for are gone.
    r.Pending.reset();
    // A rebuild also starts a summary that was paused or failed.
    r.State = "active";
    r.Error.clear();
    r.Rebuilds++;
    r.Updated = t;
    r.UpdatedBy = std::string(actor);
    return base::kOk;
  }));
  if (!out) return Get(id);
  return std::move(*out);
}

base::Result<Summary> Manager::Delete(const base::Context& ctx, std::string_view id, base::Status* written) {
  std::lock_guard lock(mu);
  auto s = ORV_TRY(Get(id));
  // Tables first: if the drop fails the record remains and the delete can be tried again.
  if (auto st = dropTables(ctx, s); !st) return base::Wrap(std::move(st).error(), "dropping the summary's tables");
  auto st = state::UpdateJSON<Document>(*State, kDocument, [&](Document& doc) -> base::Status {
    std::erase_if(doc.Summaries, [&](const Summary& r) { return r.ID == id; });
    return base::kOk;
  });
  // The outcome of the document write goes only to this pointer; the call still returns the
  // deleted record when that write failed.
  if (written) *written = st;
  {
    std::lock_guard verdicts(staleMu);
    staleVerdicts.erase(s.ID);
  }
  return s;
}

// Made once for an owner, the result can serve Stale for each of that owner's summaries without
// reading the options again.
Manager::OwnerCompile Manager::CompileOf(std::string_view owner) const {
  OwnerCompile c{.Options = optionsFor(owner)};
  c.Options.Database = Database;
  c.Key = plan::compileKey(c.Options);
  return c;
}

bool Manager::Stale(const Summary& s) const { return Stale(s, CompileOf(s.Owner)); }

bool Manager::Stale(const Summary& s, const OwnerCompile& c) const {
  const plan::Options& o = c.Options;
  // The macros are read afresh each time: the expansion is part of the key.
  auto expanded = spl::Expand(s.Query);
  // A search that no longer expands counts as stale, and that verdict is not cached.
  if (!expanded) return true;
  auto parse = [](std::string_view q) { return spl::ParseExpanded(q); };
  auto compile = [&] {
    auto shape = plan::compileSummary(*expanded, s.Span, parse, o);
    return !shape || shape->Template != s.Template;
  };
  // The verdict depends on nothing but the key: the expanded search, the
  // span, the recorded template and what the compile reads of the options.
  if (!c.Key) return compile();
  // The sizes keep neighbouring parts from running together: "ab" and "c" give 2:ab;1:c, while "a"
  // and "bc" give 1:a;2:bc.
  std::string key = fmt::format("{}:{};{}:{};{}:{};{}", expanded->size(), *expanded, s.Span.size(), s.Span,
                                s.Template.size(), s.Template, *c.Key);
  {
    std::lock_guard lock(staleMu);
    if (auto it = staleVerdicts.find(s.ID); it != staleVerdicts.end() && it->second.first == key) {
      return it->second.second;
    }
  }
  // Compiled outside the lock, so a slow compile does not hold up other summaries. Two callers may
  // do the same work, but the same key gives the same verdict.
  const bool stale = compile();
  std::lock_guard lock(staleMu);
  // One entry for each summary: a new key replaces the old one, so earlier expansions do not pile
  // up.
  staleVerdicts[s.ID] = {std::move(key), stale};
  return stale;
}

void Manager::Used(std::string_view id, absl::Time at) {
  std::lock_guard lock(hitsMu);
  // Searches call this on every summary read: no allocation once counted.
  if (auto it = hits.find(id); it != hits.end()) {
    ++it->second;
  } else {
    hits.emplace(std::string(id), 1);
  }
  if (auto it = lastUsed.find(id); it != lastUsed.end()) {
    // Calls may arrive out of order, so an earlier time never moves the last use back.
    if (at > it->second) it->second = at;
  } else {
    lastUsed.emplace(std::string(id), at);
  }
}

base::Status Manager::Flush() { return flushHits(); }

base::Status Manager::flushHits() {
  std::map<std::string, int64_t, std::less<>> taken;
  std::map<std::string, absl::Time, std::less<>> last;
  {
    std::lock_guard lock(hitsMu);
    // The maps are emptied under the lock and written without it, so searches can go on counting
    // during the write.
    taken.swap(hits);
    last.swap(lastUsed);
  }
  if (taken.empty()) return base::kOk;
  auto st = state::UpdateJSON<Document>(*State, kDocument, [&](Document& doc) -> base::Status {
    bool changed = false;
    for (auto& s : doc.Summaries) {
      auto it = taken.find(s.ID);
      // Counts for an ID that is no longer in the document match nothing and are dropped once the
      // flush succeeds.
      if (it == taken.end() || it->second <= 0) continue;
      s.Hits += it->second;
      if (auto l = last.find(s.ID); l != last.end() && l->second > s.LastUsed) s.LastUsed = l->second;
      changed = true;
    }
    if (!changed) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  });
  if (st) return base::kOk;
  std::lock_guard lock(hitsMu);
  // Added, not assigned, as new uses may have come in during the failed write: 3 taken and 2
  // counted since make 5. The later of the two times is kept likewise.
  for (const auto& [id, n] : taken) hits[id] += n;
  for (const auto& [id, t] : last) {
    auto [it, fresh] = lastUsed.try_emplace(id, t);
    if (!fresh && t > it->second) it->second = t;
  }
  return st;
}

}  // namespace orvanel::summary
