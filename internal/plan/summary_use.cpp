// Summary use by searches: a fitting summary answers the whole buckets it
// holds and the events the rest; from reads a summary by name.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/plan/internal.h"
#include "internal/plan/subsearch.h"
#include "internal/spl/parse.h"
#include "internal/spl/span.h"
#include "internal/spl/timemod.h"

namespace orvanel::plan {

namespace {

using Range = chsql::TimeRange;

absl::Duration dur(std::chrono::nanoseconds d) { return absl::FromChrono(d); }

// Null when the command is of another kind, so callers test the result. The pointer is borrowed
// and holds only while some CommandPtr keeps the command alive.
template <typename T>
const T* as(const spl::CommandPtr& c) {
  return dynamic_cast<const T*>(c.get());
}

// These kinds end the prefix in shapeOf. shapeFits has a branch for each; a kind added here alone
// would reach its last else and match no summary.
bool aggregating(const spl::CommandPtr& c) {
  return as<spl::TimechartCmd>(c) || as<spl::ChartCmd>(c) || as<spl::TopCmd>(c) || as<spl::StatsCmd>(c);
}

// The search's aggregating command and the prefix before it: the first
// search without its time texts, then the commands in between.
struct Shape {
  spl::CommandPtr agg;
  spl::Pipeline prefix;
  // Borrowed from the pipeline given to shapeOf, whose command must outlive the Shape. KeptSearch
  // keeps that pipeline beside its Shape for this reason.
  const spl::SearchCmd* first = nullptr;
};

// The first aggregating command ends the walk and what follows it is left out: search | eval |
// stats | sort gives the prefix search, eval and the aggregation stats. A pipeline that doesn't
// open with a search, or never aggregates, has no shape.
std::optional<Shape> shapeOf(const spl::Pipeline& p) {
  if (p.Commands.empty()) return std::nullopt;
  const auto* first = as<spl::SearchCmd>(p.Commands.front());
  if (!first) return std::nullopt;
  Shape s;
  s.first = first;
  // Only the expression is carried over. The time texts are read apart by searchRange; left in the
  // prefix they could enter the fill SQL, which has to equal the summary's template text.
  auto bare = std::make_shared<spl::SearchCmd>();
  bare->Expr = first->Expr;
  s.prefix.Commands.push_back(std::move(bare));
  for (size_t i = 1; i < p.Commands.size(); i++) {
    if (aggregating(p.Commands[i])) {
      s.agg = p.Commands[i];
      return s;
    }
    s.prefix.Commands.push_back(p.Commands[i]);
  }
  return std::nullopt;
}

// Each time text on the first search overrides its own end of the options' range, so earliest
// alone keeps the options' end. Relative texts are read against o.Now, in UTC when no zone is set.
// The order of the two ends is not checked here; trySummaries turns away an empty or reversed
// range.
base::Result<std::pair<base::Time, base::Time>> searchRange(Options o, const spl::SearchCmd& first) {
  auto r = ORV_TRY(timeRange(o));
  absl::TimeZone zone = o.TimeZone ? *o.TimeZone : absl::UTCTimeZone();
  if (!first.Earliest.empty()) r.first = ORV_TRY(spl::ParseTimeIn(first.Earliest, o.Now, zone));
  if (!first.Latest.empty()) r.second = ORV_TRY(spl::ParseTimeIn(first.Latest, o.Now, zone));
  return r;
}

// True only when the expression cannot hold without the field: one term of an AND is enough, an OR
// needs it in all its terms. So user=a OR user=b requires user, while user=a OR host=b does not.
// Unlisted kinds of expression give the cautious false.
bool requiresField(const spl::SearchExprPtr& e, const std::string& field) {
  if (!e) return false;
  if (const auto* a = e->As<spl::AndExpr>()) {
    return std::any_of(a->Terms.begin(), a->Terms.end(), [&](const auto& t) { return requiresField(t, field); });
  }
  if (const auto* o = e->As<spl::OrExpr>()) {
    // all_of holds on an empty list, so an OR without terms is ruled out first.
    return !o->Terms.empty() &&
           std::all_of(o->Terms.begin(), o->Terms.end(), [&](const auto& t) { return requiresField(t, field); });
  }
  if (const auto* in = e->As<spl::InExpr>()) return in->Field == field && !in->Values.empty();
  if (const auto* c = e->As<spl::CmpExpr>()) return c->Field == field;
  return false;
}

bool isMeta(const std::string& f) { return f == "host" || f == "source" || f == "sourcetype" || f == "index"; }

// Whether every event reaching the aggregation carries the field.
bool present(const Options& o, const std::string& field, const spl::Pipeline& prefix) {
  // Walked from the last command back, since the latest command to touch the field decides whether
  // it is there.
  for (size_t k = prefix.Commands.size(); k-- > 0;) {
    const spl::CommandPtr& c = prefix.Commands[k];
    if (const auto* e = as<spl::EvalCmd>(c)) {
      for (const auto& a : e->Assigns) {
        // An eval may assign null, so a field it sets is not taken as present, whatever an earlier
        // search required.
        if (a.Field == field) return false;
      }
      continue;
    }
    if (as<spl::WhereCmd>(c)) continue;
    if (const auto* s = as<spl::SearchCmd>(c)) {
      if (requiresField(s->Expr, field)) return true;
      // The first search may count on the four built-in fields without naming them, unless a
      // search-time definition lists the field among its own and so may change it.
      if (k == 0 && isMeta(field)) {
        for (const auto& d : o.SearchTime) {
          if (std::find(d.Fields.begin(), d.Fields.end(), field) != d.Fields.end()) return false;
        }
        return true;
      }
      continue;
    }
    // Any other command might drop or rewrite the field, so the answer is the cautious one.
    return false;
  }
  return false;
}

// The merged by-fields when the keys fit the summary's.
std::optional<std::vector<std::string>> byFrom(const Options& o, const std::vector<std::string>& keys,
                                               const std::vector<std::string>& by, const spl::Pipeline& prefix) {
  // Every key of the search must be a by-field of the summary, since stored rows can be merged but
  // not split further.
  for (const auto& k : keys) {
    if (std::find(by.begin(), by.end(), k) == by.end()) return std::nullopt;
  }
  std::vector<std::string> merged;
  for (const auto& b : by) {
    if (std::find(keys.begin(), keys.end(), b) != keys.end()) continue;
    // stats leaves out events that lack a by-field. Merging over such a field would lose those
    // events, so it must be on all of them. With keys {host} and a summary by {host, user}, user
    // must be present and becomes the merged field.
    if (!present(o, b, prefix)) return std::nullopt;
    merged.push_back(b);
  }
  return merged;
}

// Whether the span's buckets are unions of whole summary buckets.
bool nests(const Options& o, std::string_view span, std::chrono::nanoseconds s, base::Time start, base::Time end) {
  auto sp = spl::ParseSpan(span);
  if (!sp) return false;
  if (!sp->Calendar()) {
    // The span must be a whole multiple of the summary's: 1h over 5m leaves 0 and passes, 90s over
    // 60s leaves 30s and fails. s must not be zero.
    if (sp->Dur.count() % s.count() != 0) return false;
    if (!sp->Zoned()) return true;
  }
  absl::TimeZone zone = o.TimeZone ? *o.TimeZone : absl::UTCTimeZone();
  // Summary buckets start at multiples of s from the epoch, while calendar and zoned spans start
  // at local time, so the zone's offset has to be a multiple of s too. At +05:30, 19800 seconds
  // leave 1800 against 1h and fail, but fit 30m exactly. Both ends are tested because the offset
  // may differ between them.
  for (base::Time t : {start, end}) {
    const int64_t offset = int64_t(zone.At(t).offset) * 1'000'000'000;
    if (offset % s.count() != 0) return false;
  }
  return true;
}

// Rounds down on the epoch grid, for times before the epoch as well: with 5m, 10:07 gives 10:05.
base::Time floorTime(base::Time t, std::chrono::nanoseconds s) {
  return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), dur(s));
}

// A time already on the grid stays where it is; with 5m, 10:07 gives 10:10 and 10:05 gives 10:05.
base::Time ceilTime(base::Time t, std::chrono::nanoseconds s) {
  base::Time f = floorTime(t, s);
  return f == t ? t : f + dur(s);
}

struct Match {
  std::chrono::nanoseconds span{0};
  // The summary's by-fields that the search doesn't group by, whose rows are aggregated together
  // when it is read.
  std::vector<std::string> merged;
};

// A summary's span and the aggregation its search ends with, read once.
struct DefShape {
  std::chrono::nanoseconds span{0};
  spl::CommandPtr last;
};

// A summary with a bad span, or a query that is empty or fails to parse, has no shape and matches
// nothing. The kind of the last command is not checked here; shapeFits does that.
std::optional<DefShape> defShape(const SummaryDef& def) {
  auto s = ValidSummarySpan(def.Span);
  if (!s) return std::nullopt;
  auto sp = spl::Parse(def.Query);
  if (!sp || sp->Commands.empty()) return std::nullopt;
  return DefShape{*s, sp->Commands.back()};
}

// The fill SQL of the search's prefix under the summary's aggregation, or
// nullopt when it does not compile.
using FillFunc = std::function<std::optional<std::string>(const DefShape&)>;

// The checks of matchSummary that read neither the clock nor the search's
// range: the aggregations and their keys.
std::optional<Match> shapeFits(const Options& o, const Shape& sh, const DefShape& ds) {
  const spl::CommandPtr& last = ds.last;
  Match m;
  m.span = ds.span;
  if (const auto* tc = as<spl::TimechartCmd>(sh.agg)) {
    // A timechart needs stored time buckets, so only a timechart summary can serve it.
    const auto* st = as<spl::TimechartCmd>(last);
    if (!st) return std::nullopt;
    if (tc->By == st->By) {
      // With the same split field, both must treat events without it alike. The name of the null
      // series counts only when there is one.
      if (tc->UseNull != st->UseNull || (tc->UseNull && tc->NullStr != st->NullStr)) return std::nullopt;
    } else if (tc->By.empty() && !st->By.empty()) {
      // An unsplit timechart adds up all the summary's series. If the summary keeps no null
      // series, events without the split field are in none of them, so the field must be on every
      // event.
      if (!st->UseNull && !present(o, st->By, sh.prefix)) return std::nullopt;
      m.merged = {st->By};
    } else {
      return std::nullopt;
    }
    return m;
  }
  const auto* ss = as<spl::StatsCmd>(last);
  if (!ss) return std::nullopt;
  std::vector<std::string> keys;
  if (const auto* ch = as<spl::ChartCmd>(sh.agg)) {
    // A chart with a span or bins groups by computed buckets, which rows keyed by the stored
    // values are not matched to.
    if (!ch->Span.empty() || ch->Bins > 0) return std::nullopt;
    // Such a chart gives events without the by-field a column of their own, but a stats summary
    // has no row for them. It fits only if no such event can arrive.
    if (!ch->By.empty() && ch->UseNull && !present(o, ch->By, sh.prefix)) return std::nullopt;
    if (!ch->Over.empty()) keys.push_back(ch->Over);
    if (!ch->By.empty()) keys.push_back(ch->By);
  } else if (const auto* t = as<spl::TopCmd>(sh.agg)) {
    // Both the by-fields and the counted fields must be in the summary. Their order is free, since
    // byFrom tests membership alone.
    keys = t->By;
    keys.insert(keys.end(), t->Fields.begin(), t->Fields.end());
  } else if (const auto* st = as<spl::StatsCmd>(sh.agg)) {
    keys = st->By;
  } else {
    return std::nullopt;
  }
  auto merged = byFrom(o, keys, ss->By, sh.prefix);
  if (!merged) return std::nullopt;
  m.merged = std::move(*merged);
  return m;
}

// The check that reads the search's range: a timechart's buckets over it
// are unions of the summary's.
bool rangeFits(const Options& o, const Shape& sh, const DefShape& ds, base::Time start, base::Time end) {
  const auto* tc = as<spl::TimechartCmd>(sh.agg);
  if (!tc) return true;
  std::string span = tc->Span;
  // An automatic span follows from the length of the range, so one search text can nest over one
  // range and not over another. SummaryMatches therefore keeps kRange for a timechart and not a
  // final yes.
  if (span.empty() || absl::AsciiStrToLower(span) == "auto") span = chsql::AutoSpan(end - start);
  return nests(o, span, ds.span, start, end);
}

// The cheap checks go first, and the prefix is compiled only for a summary that passes them. Equal
// fill SQL is the proof that the search's prefix selects and shapes events just as the summary's
// own did; any difference in the text counts as no match.
std::optional<Match> matchSummary(const Options& o, const Shape& sh, base::Time start, base::Time end,
                                  const SummaryDef& def, const DefShape& ds, const FillFunc& fill_of) {
  auto m = shapeFits(o, sh, ds);
  if (!m || !rangeFits(o, sh, ds, start, end)) return std::nullopt;
  auto compiled = fill_of(ds);
  if (!compiled || *compiled != def.Template) return std::nullopt;
  return m;
}

// Parses the summary and compiles the fill anew on each call. The matchers below use the other
// overload, with shapes and fills they have kept.
std::optional<Match> matchSummary(const Options& o, const Shape& sh, base::Time start, base::Time end,
                                  const SummaryDef& def) {
  auto ds = defShape(def);
  if (!ds) return std::nullopt;
  return matchSummary(o, sh, start, end, def, *ds, [&](const DefShape& d) -> std::optional<std::string> {
    // The prefix is copied because the summary's aggregation is appended to it and the next
    // summary needs it bare.
    spl::Pipeline fill = sh.prefix;
    fill.Commands.push_back(d.last);
    auto compiled = compileFillParts(o, fill, def.Span, {}, {});
    if (!compiled) return std::nullopt;
    return std::move(compiled->first);
  });
}

absl::Duration coveredTime(const std::vector<Range>& in) {
  absl::Duration d;
  // An open range adds nothing. SplitCovered yields closed ranges, so the candidates compared by
  // this sum lose no time to that.
  for (const auto& r : in) d += r.To.value_or(r.From) - r.From;
  return d;
}

std::string ranges(const std::vector<Range>& rs) {
  if (rs.empty()) return "none";
  auto utc = [](base::Time t) { return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone()); };
  std::string out;
  for (const auto& r : rs) {
    if (!out.empty()) out += ", ";
    out += utc(r.From) + " to " + (r.To ? utc(*r.To) : std::string("the future"));
  }
  return out;
}

}  // namespace

// Sorted by start, the ranges need one sweep in which each is compared with the last one kept.
// Touching ranges join, so 1 to 2 and 2 to 3 give 1 to 3, and a range inside another changes
// nothing. An open range takes in all that start after it.
std::vector<Range> MergeRanges(const std::vector<Range>& given) {
  std::vector<Range> rs = given;
  std::sort(rs.begin(), rs.end(), [](const Range& a, const Range& b) { return a.From < b.From; });
  std::vector<Range> out;
  for (const Range& r : rs) {
    if (out.empty()) {
      out.push_back(r);
      continue;
    }
    Range& last = out.back();
    if (!last.To) continue;  // open: it holds everything after it
    if (r.From > *last.To) {
      out.push_back(r);
    } else if (!r.To) {
      last.To.reset();
    } else if (*r.To > *last.To) {
      last.To = r.To;
    }
  }
  return out;
}

// Returns the covered part and the remainder, which together tile start to end without overlap.
// With s at 5m, a search of 10:02 to 11:00 and coverage of 10:00 to 10:33 give 10:05 to 10:30 from
// the summary, and 10:02 to 10:05 and 10:30 to 11:00 from the events.
std::pair<std::vector<Range>, std::vector<Range>> SplitCovered(const std::vector<Range>& covered, base::Time start,
                                                               base::Time end, std::chrono::nanoseconds s) {
  std::vector<Range> pieces;
  for (const Range& c : covered) {
    base::Time first = std::max(c.From, start);
    base::Time last = !c.To || *c.To > end ? end : *c.To;
    // Both ends move inward to the bucket grid: a bucket cut by the search or by the coverage
    // can't be split, so its time is left to the events.
    first = ceilTime(first, s);
    last = floorTime(last, s);
    // This also drops coverage wholly outside the search, whose clamped ends come out reversed.
    if (last > first) pieces.push_back(Range{first, last});
  }
  std::vector<Range> in = MergeRanges(pieces);
  std::vector<Range> out;
  base::Time cursor = start;
  for (const Range& r : in) {
    if (r.From > cursor) out.push_back(Range{cursor, r.From});
    cursor = r.To.value_or(end);
  }
  if (end > cursor) out.push_back(Range{cursor, end});
  return {std::move(in), std::move(out)};
}

std::string describeSummary(const SummaryUse& u) {
  std::string out = "-- summary: " + u.Name + " (span " + u.Span + (u.Explicit ? ", read with from" : "") + ")\n";
  out += "--   from the summary: " + ranges(u.Covered) + "\n";
  // A from search reads no events, so it has no such line.
  if (!u.Explicit) out += "--   from the events: " + ranges(u.Raw) + "\n";
  if (!u.Merged.empty()) out += fmt::format("--   merged over: {}\n", fmt::join(u.Merged, ", "));
  return out;
}

struct SummaryMatcher::Defs {
  std::vector<SummaryDef> defs;
  // Parallel to defs: a summary without a shape keeps an empty slot so that positions agree.
  std::vector<std::optional<DefShape>> shapes;
};

// Each summary's query is parsed here once, and Matching reuses the shapes for every search.
SummaryMatcher::SummaryMatcher(const Options& o, std::vector<SummaryDef> defs)
    : o_(o), defs_(std::make_unique<Defs>()) {
  defs_->defs = std::move(defs);
  for (const auto& d : defs_->defs) defs_->shapes.push_back(defShape(d));
}

SummaryMatcher::~SummaryMatcher() = default;

// Returns positions in the list given to the constructor, in ascending order. A search that can't
// be parsed, resolved or given a range yields an empty list and no error.
std::vector<size_t> SummaryMatcher::Matching(std::string_view query) const {
  std::vector<size_t> out;
  auto p = spl::Parse(query);
  if (!p) return out;
  auto resolved = resolveSubsearches(o_, *p);
  if (!resolved) return out;
  Options o = o_;
  if (!timeRange(o)) return out;
  auto sh = shapeOf(*resolved);
  if (!sh) return out;
  auto r = searchRange(o, *sh->first);
  if (!r) return out;
  // The prefix's fill under one summary search and span serves every
  // summary of that search and span.
  std::map<std::pair<std::string_view, std::string_view>, std::optional<std::string>> fills;
  for (size_t i = 0; i < defs_->defs.size(); ++i) {
    const SummaryDef& def = defs_->defs[i];
    if (!defs_->shapes[i]) continue;
    auto fill_of = [&](const DefShape& ds) -> std::optional<std::string> {
      // The keys are views into defs_, which outlives the map. A failed compile stays as nullopt
      // and is not tried again for the same key.
      auto [it, fresh] = fills.try_emplace({def.Query, def.Span});
      if (fresh) {
        spl::Pipeline fill = sh->prefix;
        fill.Commands.push_back(ds.last);
        if (auto compiled = compileFillParts(o, fill, def.Span, {}, {})) it->second = std::move(compiled->first);
      }
      return it->second;
    };
    if (matchSummary(o, *sh, r->first, r->second, def, *defs_->shapes[i], fill_of)) out.push_back(i);
  }
  return out;
}

bool MatchesSummary(std::string_view query, const Options& o, const SummaryDef& def) {
  return !SummaryMatcher(o, {def}).Matching(query).empty();
}

namespace {

// A pair's verdict as SummaryMatches keeps it.
enum class Verdict : uint8_t {
  kUnknown,
  kNo,
  kYes,      // whenever the search's range can be read
  kRange,    // when a timechart's buckets nest over the range of the call
  kRecheck,  // the fill read the clock: matched afresh on each call
};

// Bounds on what a SummaryMatches keeps; past one it starts again.
constexpr size_t kKeptSearches = 4096;
constexpr size_t kKeptDefs = 1024;

// A summary as matching reads it.
struct KeptDef {
  // Owned copies, since the caller's list may be gone by the next call and the keys of Fills are
  // views into these strings.
  std::string query;  // expanded
  std::string span, tmpl;
  std::optional<DefShape> shape;
};

// A search text as matching reads it, and its verdicts by kept summary.
struct KeptSearch {
  spl::Pipeline resolved;
  std::optional<Shape> sh;
  // Indexed by position in Memo::defs, not in the caller's list.
  std::vector<Verdict> verdicts;
};

// The prefix's fill under a summary search and span, and whether the
// compile read the clock; kept through one call.
using Fills = std::map<std::pair<std::string_view, std::string_view>, std::pair<std::optional<std::string>, bool>>;

// On failure sh stays empty. Matching keeps that result too, so an unreadable text is not parsed
// again while it is held.
KeptSearch readSearch(const Options& o, const std::string& text) {
  KeptSearch out;
  auto p = spl::ParseExpanded(text);
  if (!p) return out;
  auto resolved = resolveSubsearches(o, *p);
  if (!resolved) return out;
  out.resolved = std::move(*resolved);
  out.sh = shapeOf(out.resolved);
  return out;
}

// The lengths keep neighbouring texts apart: query ab with span c and query a with span bc would
// otherwise run together, but begin 2:ab;1:c and 1:a;2:bc here. The template comes last and needs
// no length.
std::string defKey(std::string_view query, std::string_view span, std::string_view tmpl) {
  return fmt::format("{}:{};{}:{};{}", query.size(), query, span.size(), span, tmpl);
}

}  // namespace

struct SummaryMatches::Memo {
  // Held for the whole of Matching, compiles included, so concurrent calls on one object take
  // turns.
  std::mutex mu;
  std::unordered_map<std::string, size_t> defIndex;
  std::vector<KeptDef> defs;
  std::unordered_map<std::string, KeptSearch> searches;  // by expanded text
};

SummaryMatches::SummaryMatches(const Options& o) : o_(o), memo_(std::make_unique<Memo>()) {}

SummaryMatches::~SummaryMatches() = default;

// Gives, for each query, the ascending positions in this call's defs that match it. Verdicts
// outlast the call under positions in the memo, and kept translates from one numbering to the
// other.
std::vector<std::vector<size_t>> SummaryMatches::Matching(const std::vector<std::string_view>& queries,
                                                          const std::vector<SummaryDef>& defs,
                                                          base::Time now) const {
  std::vector<std::vector<size_t>> out(queries.size());
  Options at = o_;
  if (!base::IsZeroTime(now)) at.Now = now;
  Memo& m = *memo_;
  std::lock_guard lock(m.mu);
  if (m.defs.size() > kKeptDefs) {
    // Verdicts are kept by summary position: both go.
    m.defs.clear();
    m.defIndex.clear();
    m.searches.clear();
  }
  // Dropping the searches alone is enough here: their verdicts go with them and the summaries keep
  // their positions.
  if (m.searches.size() > kKeptSearches) m.searches.clear();
  // Expanded on each call as spl::Parse would; equal texts read alike.
  std::vector<std::optional<size_t>> kept(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    auto text = spl::Expand(defs[i].Query);
    if (!text) continue;
    // The position stored is the slot the push_back below fills, so every fresh key must push
    // exactly one entry, even for a summary without a shape.
    auto [it, fresh] = m.defIndex.try_emplace(defKey(*text, defs[i].Span, defs[i].Template), m.defs.size());
    if (fresh) {
      KeptDef d{.query = std::move(*text), .span = defs[i].Span, .tmpl = defs[i].Template};
      if (auto span = ValidSummarySpan(d.span)) {
        if (auto p = spl::ParseExpanded(d.query); p && !p->Commands.empty()) {
          d.shape = DefShape{*span, p->Commands.back()};
        }
      }
      m.defs.push_back(std::move(d));
    }
    if (m.defs[it->second].shape) kept[i] = it->second;
  }
  // The verdict that reads neither the clock nor the range, reached under
  // the clock of the first call that needs it.
  auto judge = [&](const KeptSearch& s, const KeptDef& d, Fills& fills) {
    Options o = at;
    // Failing to read the range belongs to this call's clock, so it must not be kept as a lasting
    // no.
    if (!timeRange(o)) return Verdict::kRecheck;
    if (!shapeFits(o, *s.sh, *d.shape)) return Verdict::kNo;
    auto [it, fresh] = fills.try_emplace({d.query, d.span});
    if (fresh) {
      spl::Pipeline fill = s.sh->prefix;
      fill.Commands.push_back(d.shape->last);
      bool clock = false;
      if (auto compiled = compileFillParts(o, fill, d.span, {}, {}, &clock)) it->second.first = std::move(compiled->first);
      it->second.second = clock;
    }
    const auto& [compiled, clock] = it->second;
    // Tested before the result is looked at: a compile that read the clock may fail or differ now
    // and match later, and a kept kNo would hide that.
    if (clock) return Verdict::kRecheck;
    if (!compiled || *compiled != d.tmpl) return Verdict::kNo;
    return as<spl::TimechartCmd>(s.sh->agg) ? Verdict::kRange : Verdict::kYes;
  };
  for (size_t q = 0; q < queries.size(); ++q) {
    auto text = spl::Expand(queries[q]);
    if (!text) continue;
    auto found = m.searches.find(*text);
    if (found == m.searches.end()) found = m.searches.emplace(*text, readSearch(o_, *text)).first;
    KeptSearch& s = found->second;
    if (!s.sh) continue;
    // Summaries added since this search was last seen get kUnknown and older verdicts stay. It
    // can't shrink the list, as clearing the summaries clears the searches too.
    s.verdicts.resize(m.defs.size(), Verdict::kUnknown);
    // Made anew for each query because the key leaves out the prefix; shared between queries, it
    // would return another search's SQL. Its views into m.defs hold because no summary is added
    // during this loop.
    Fills fills;
    // The clock and the range of this call, read at the first summary that
    // needs them; a failure to read them matches nothing.
    std::optional<Options> o;
    std::optional<std::pair<base::Time, base::Time>> range;
    auto ranged = [&] {
      // o is set even when the range can't be read, so a failure is met once and the remaining
      // summaries get false without another try.
      if (!o) {
        o = at;
        if (timeRange(*o)) {
          if (auto r = searchRange(*o, *s.sh->first)) range = *r;
        }
      }
      return range.has_value();
    };
    for (size_t i = 0; i < defs.size(); ++i) {
      if (!kept[i]) continue;
      const KeptDef& d = m.defs[*kept[i]];
      Verdict& v = s.verdicts[*kept[i]];
      // v refers to the kept slot, so the verdict serves later calls as well.
      if (v == Verdict::kUnknown) v = judge(s, d, fills);
      bool yes = false;
      switch (v) {
        case Verdict::kYes:
          yes = ranged();
          break;
        case Verdict::kRange:
          yes = ranged() && rangeFits(*o, *s.sh, *d.shape, range->first, range->second);
          break;
        case Verdict::kRecheck:
          yes = ranged() && matchSummary(*o, *s.sh, range->first, range->second, defs[i], *d.shape,
                                         [&](const DefShape& ds) -> std::optional<std::string> {
                                           spl::Pipeline fill = s.sh->prefix;
                                           fill.Commands.push_back(ds.last);
                                           auto c = compileFillParts(*o, fill, d.span, {}, {});
                                           if (!c) return std::nullopt;
                                           return std::move(c->first);
                                         });
          break;
        default:
          break;
      }
      if (yes) out[q].push_back(i);
    }
  }
  return out;
}

// Gives a plan that reads the best fitting summary, or nullopt when none fits or none can be
// built, which leaves the search to be planned without one.
std::optional<Plan> trySummaries(const Options& given, const spl::Pipeline& p, const std::string& output_name,
                                 const std::shared_ptr<const spl::OutputlookupCmd>& output) {
  Options o = given;
  if (!timeRange(o)) return std::nullopt;
  auto sh = shapeOf(p);
  if (!sh) return std::nullopt;
  auto r = searchRange(o, *sh->first);
  if (!r || r->second <= r->first) return std::nullopt;
  const auto [start, end] = *r;

  struct Cand {
    // Points into o.Summaries, so o must stay unchanged while the candidates are in use.
    const SummaryDef* def;
    std::chrono::nanoseconds s;
    std::vector<Range> in, out;
    std::vector<std::string> merged;
  };
  std::vector<Cand> cands;
  for (const SummaryDef& def : o.Summaries) {
    auto m = matchSummary(o, *sh, start, end, def);
    if (!m) continue;
    auto [in, out] = SplitCovered(def.Covered, start, end, m->span);
    // A summary that fits but holds no whole bucket of the range would save nothing.
    if (in.empty()) continue;
    cands.push_back(Cand{&def, m->span, std::move(in), std::move(out), std::move(m->merged)});
  }
  // Most covered time wins, then the wider span, then the fewest merged fields. Of two summaries
  // covering 6h, one of 1h buckets goes before one of 5m. Full ties keep the order of o.Summaries.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    absl::Duration ca = coveredTime(a.in), cb = coveredTime(b.in);
    if (ca != cb) return ca > cb;
    if (a.s != b.s) return a.s > b.s;
    return a.merged.size() < b.merged.size();
  });
  for (const Cand& c : cands) {
    Options co = given;
    co.Summaries.clear();
    chsql::Summary sum;
    sum.Span = c.def->Span;
    sum.Table = c.def->Table;
    sum.Covered = c.in;
    sum.Ranges = c.out;
    sum.Days = c.def->Days;
    for (const auto& st : c.def->States) sum.States[st.Expr] = st.Column;
    co.summary = std::move(sum);
    auto pl = buildBody(p, output_name, output, std::move(co));
    // The plan may still be refused for this summary, in which case the next best is tried.
    if (!pl) continue;
    pl->Summary = SummaryUse{.ID = c.def->ID,
                             .Name = c.def->Name,
                             .Span = c.def->Span,
                             .Covered = c.in,
                             .Raw = c.out,
                             .Explicit = false,
                             .Merged = c.merged};
    return std::move(*pl);
  }
  return std::nullopt;
}

// Runs the named summary's own search with the rest of p after it, reading stored buckets alone.
// The first summary of that name is taken, and p must begin with the from command itself.
base::Result<Plan> buildFrom(const Options& given, const spl::FromCmd& from, const spl::Pipeline& p,
                             const std::string& output_name, const std::shared_ptr<const spl::OutputlookupCmd>& output) {
  const SummaryDef* def = nullptr;
  for (const auto& d : given.Summaries) {
    if (d.Name == from.Summary) {
      def = &d;
      break;
    }
  }
  if (!def) return base::Failf("from: there is no summary named {} that you can read", from.Summary);
  auto sp = spl::Parse(def->Query);
  if (!sp) return base::Wrapf(std::move(sp).error(), "from: summary {}", def->Name);
  Options o = given;
  auto [start, end] = ORV_TRY(timeRange(o));
  std::vector<spl::CommandPtr> cmds = sp->Commands;
  if (cmds.empty()) return base::Failf("from: summary {} has no search", def->Name);
  const auto* tc = as<spl::TimechartCmd>(cmds.back());
  if (tc || !from.Span.empty()) {
    if (!tc) return base::Failf("from: span= rolls up a timechart summary's buckets; {} is a stats summary", def->Name);
    auto copy = std::make_shared<spl::TimechartCmd>(*tc);
    // The summary's span replaces the one in its query, so stored buckets come out one for one. A
    // span= on from rolls them up instead: 1h over a 5m summary joins 12 buckets, and nests
    // refuses a span that would cut one.
    copy->Span = def->Span;
    if (!from.Span.empty()) {
      auto s = ORV_TRY(ValidSummarySpan(def->Span));
      if (!nests(o, from.Span, s, start, end)) {
        return base::Failf("from: span={} is not a whole number of the summary's {} buckets", from.Span, def->Span);
      }
      copy->Span = from.Span;
    }
    cmds.back() = std::move(copy);
  }
  // Skips p's first command, the from that the summary's search now stands in for.
  cmds.insert(cmds.end(), p.Commands.begin() + 1, p.Commands.end());

  Options co = given;
  co.Summaries.clear();
  chsql::Summary sum;
  sum.Span = def->Span;
  sum.Table = def->Table;
  // The whole range counts as covered, whatever def->Covered says, so no part of it is left to the
  // events.
  sum.Covered = {Range{start, end}};
  sum.Days = def->Days;
  for (const auto& st : def->States) sum.Columns.push_back(st.Column);
  co.summary = std::move(sum);
  auto pl = buildBody(spl::Pipeline(std::move(cmds)), output_name, output, std::move(co));
  if (!pl) {
    // This error alone gains the summary's name; others pass through unchanged.
    if (base::Is(pl.error(), chsql::ErrSummaryUnused)) return base::Wrapf(pl.error(), "from: summary {}", def->Name);
    return std::unexpected(pl.error());
  }
  pl->Summary = SummaryUse{.ID = def->ID, .Name = def->Name, .Span = def->Span, .Covered = {Range{start, end}},
                           .Explicit = true};
  return pl;
}

}  // namespace orvanel::plan
