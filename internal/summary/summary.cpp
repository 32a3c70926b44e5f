// Summary records, the summaries document and the creation of a summary.
#include "internal/summary/summary.h"

#include <algorithm>
#include <utility>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/auth/password.h"
#include "internal/spl/parse.h"
#include "internal/state/json_helpers.h"

namespace orvanel::summary {

std::string RefusedError::Sentence() const {
  return fmt::format(
      "the summary's search reads indexes its readers were not checked for ({}); rebuild it to check them again",
      fmt::join(Indexes, ", "));
}

// The error carries the indexes twice: in its message for people and in the attached detail for
// code that needs the list. The sentence is built before the detail is moved away.
base::Error Refused(std::vector<std::string> indexes) {
  auto d = std::make_shared<RefusedError>();
  d->Indexes = std::move(indexes);
  base::Error e(kErrRefused, d->Sentence());
  e.Attach(std::move(d));
  return e;
}

absl::Time Manager::now() const {
  absl::Time t = Now ? Now() : absl::Now();
  // absl times carry no monotonic reading; UTC is their only form.
  return t;
}

const logx::Logger& Manager::log() const { return Logger ? *Logger : *logx::Default(); }

plan::Options Manager::optionsFor(std::string_view owner) const {
  return Options ? Options(owner) : plan::Options{};
}

base::Result<std::vector<Summary>> Manager::List() const {
  auto l = ORV_TRY(Listed());
  return l->Summaries;
}

// Compares the stored version with the one last decoded and reads the document just when they
// differ. The lock covers the cached pointer but not the decoding, so two callers may decode at
// once and the last one's listing stays. If that is the older one, its version no longer matches
// and the next call reads again.
base::Result<std::shared_ptr<const Manager::Listing>> Manager::Listed() const {
  // Decoded once per version of the document: the lists and every search's
  // definitions read it.
  if (auto now = State->Stat(kDocument)) {
    std::lock_guard lock(listMu);
    if (listing && listing->Version == *now) return listing;
  }
  Document doc;
  auto version = ORV_TRY(state::ReadJSON(*State, kDocument, &doc));
  std::sort(doc.Summaries.begin(), doc.Summaries.end(),
            [](const Summary& a, const Summary& b) { return a.Name < b.Name; });
  // Keeps the version that came with this read, not the one from Stat, as the document may have
  // changed between the two.
  auto made = std::make_shared<const Listing>(Listing{std::move(version), std::move(doc.Summaries)});
  std::lock_guard lock(listMu);
  listing = made;
  return made;
}

base::Result<Summary> Manager::Get(std::string_view id) const {
  auto all = ORV_TRY(List());
  for (auto& s : all) {
    // List returned a copy of the records, so moving one out leaves the shared listing whole.
    if (s.ID == id) return std::move(s);
  }
  return base::Fail(kErrNoSuchSummary);
}

// Three outcomes: the record as changed, no record when the change answered unchanged, and an
// error for an unknown id or a failed change or write.
base::Result<std::optional<Summary>> Manager::update(std::string_view id,
                                                     const std::function<base::Status(Summary&)>& change) const {
  std::optional<Summary> out;
  auto st = state::UpdateJSON<Document>(*State, kDocument, [&](Document& doc) -> base::Status {
    // Cleared at the start so that a repeated call cannot leave the copy of an earlier one behind.
    out.reset();
    for (auto& s : doc.Summaries) {
      if (s.ID != id) continue;
      ORV_CHECK(change(s));
      out = s;
      return base::kOk;
    }
    return base::Fail(kErrNoSuchSummary);
  });
  if (!st) {
    if (base::Is(st.error(), state::kErrUnchanged)) return std::optional<Summary>();
    return base::Fail(std::move(st).error());
  }
  return out;
}

base::Status ValidName(std::string_view name) {
  // One letter and up to 63 further characters make the 64 of the message. "web_status" passes;
  // "5xx" does not, as it starts with a digit.
  static const RE2 re("^[A-Za-z][A-Za-z0-9_.-]{0,63}$");
  if (RE2::FullMatch(name, re)) return base::kOk;
  return base::Failf(kErrInvalid,
                     "a summary's name starts with a letter and has letters, digits, _, . and - (64 at most), not {}",
                     base::Quote(name));
}

base::Result<std::string> newID() {
  unsigned char b[5] = {};
  ORV_CHECK(auth::RandomBytes(b, sizeof b));
  // Two digits for each byte, zeros included, so an id has ten characters throughout: a byte of 10
  // gives "0a".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4]);
}

base::Status validLookBack(const std::optional<int64_t>& m) {
  // An absent value passes and is distinct from 0, which means no look-back. 10080 is the last
  // minute count accepted.
  if (!m || (*m >= 0 && *m <= kMaxLookBack)) return base::kOk;
  return base::Failf(kErrInvalid, "look_back_minutes is 0 (none) to {} (a week)", kMaxLookBack);
}

namespace {

base::Status needSpan(std::string_view span) {
  if (span.empty()) return base::Fail(kErrInvalid, "a summary needs a span, such as 5m or 1h");
  return base::kOk;
}

base::Status nameFree(const std::vector<Summary>& all, std::string_view name) {
  for (const auto& s : all) {
    if (s.Name == name) return base::Failf(kErrConflict, "there is a summary named {} already", name);
  }
  return base::kOk;
}

}  // namespace

base::Result<plan::SummaryShape> Manager::Check(std::string_view owner, const Request& r) const {
  ORV_CHECK(needSpan(r.Span));
  return plan::compileSummary(r.Query, r.Span, [](std::string_view q) { return spl::Parse(q); }, optionsFor(owner));
}

// Everything that can be refused from the request is checked before a table is made. The tables
// and the fill come next and the record last, so a failure on the way is undone by dropping the
// tables and no record points to missing ones.
base::Result<Summary> Manager::Create(const base::Context& ctx, std::string_view owner, std::string_view actor,
                                      const Request& r) {
  ORV_CHECK(ValidName(r.Name));
  const std::string query(base::TrimSpace(r.Query));
  ORV_CHECK(needSpan(r.Span));
  // Expanded once here; the parser below takes the text as already expanded. Both forms are
  // stored, the query as given and the text that was compiled.
  auto expanded = ORV_TRY(spl::Expand(query));
  auto shape = ORV_TRY(plan::compileSummary(
      expanded, r.Span, [](std::string_view q) { return spl::ParseExpanded(q); }, optionsFor(owner)));
  // The indexes are known just after compiling, and a refusal here leaves nothing to undo.
  if (r.Allow) ORV_CHECK(r.Allow(shape.Indexes));
  if (r.BackfillDays < 0 || r.BackfillDays > kMaxBackfillDays) {
    return base::Failf(kErrInvalid, "a backfill reaches back 0 to {} days", kMaxBackfillDays);
  }
  if (r.RetentionDays < 0) return base::Fail(kErrInvalid, "retention_days is 0 (keep) or more");
  ORV_CHECK(validLookBack(r.LookBackMinutes));
  {
    // Catches a taken name before any table is made. The check inside the document update below is
    // the one that decides, as another writer may take the name in between.
    auto all = ORV_TRY(List());
    ORV_CHECK(nameFree(all, r.Name));
  }

  const absl::Time t = now();
  Summary s;
  s.ID = ORV_TRY(newID());
  s.Name = r.Name;
  s.Description = std::string(base::TrimSpace(r.Description));
  s.Owner = std::string(owner);
  s.Shared = r.Shared;
  s.Query = query;
  s.ExpandedQuery = expanded;
  s.Span = r.Span;
  s.Kind = shape.Kind;
  s.By = shape.By;
  s.Indexes = shape.Indexes;
  s.Template = shape.Template;
  s.States = shape.States;
  s.Keys = shape.Keys;
  s.Mode = "view";
  s.RetentionDays = r.RetentionDays;
  s.State = "active";
  s.LookBackMinutes = r.LookBackMinutes;
  // Index times up to the settle time before now count as read: a summary made at 12:00:00 with
  // the usual 120 seconds starts at 11:58:00.
  s.IndexedTo = markAt(t, Settle);
  s.Created = s.Updated = t;
  s.CreatedBy = s.UpdatedBy = std::string(actor);
  s.From = r.From;
  // A search that cannot be kept by a view becomes a roll-up whatever mode was asked for, and
  // ModeWhy then gives the compiler's reason.
  if (!shape.Viewable || r.Mode == "rollup") {
    s.Mode = "rollup";
    s.ModeWhy = shape.Viewable ? "asked for" : shape.Why;
  }
  s.DayStates = dayStatesFit(s);

  std::lock_guard lock(mu);
  auto undo = [&](base::Error err) -> base::Result<Summary> {
    // The caller's deadline may be what ended the creation: the drop runs
    // on a time of its own.
    auto dctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
    (void)dropTables(dctx, s);
    return base::Fail(std::move(err));
  };
  if (auto st = createTables(ctx, s); !st) return undo(std::move(st).error());
  if (auto st = startFill(ctx, s, t); !st) return undo(std::move(st).error());
  if (r.BackfillDays > 0) {
    // Rounded down to a bucket's start, so the oldest bucket is filled whole: with a span of 5m,
    // one day back from 12:03 begins at 12:00 the day before.
    const absl::Time from = Truncate(t - absl::Hours(24) * r.BackfillDays, spanOf(s));
    s.BackfillFrom = from;
    s.Backfill = newBackfill(s, from, actor, t);
  }
  auto st = state::UpdateJSON<Document>(*State, kDocument, [&](Document& doc) -> base::Status {
    ORV_CHECK(nameFree(doc.Summaries, s.Name));
    doc.Summaries.push_back(s);
    return base::kOk;
  });
  if (!st) return undo(std::move(st).error());
  return s;
}

}  // namespace orvanel::summary
