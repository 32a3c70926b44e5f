/*
 * Builds a search's event histogram and its field summaries. Timeline keeps only the query's
 * leading search command, follows it with a count per automatic time span, and turns the rows into
 * buckets. For a range that starts at the epoch it first has narrowedToTheEvents query the first
 * and last event times, then charts just that stretch. Summarize runs no query: it counts the
 * values of each field over the rows it is handed.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <absl/time/clock.h>

#include "internal/search/internal.h"
#include "internal/spl/parse.h"

namespace orvanel::search {

namespace {

// "All time" is the epoch as the earliest time (the web interface sends 0).
bool fromTheEpoch(std::string_view earliest) {
  earliest = base::TrimSpace(earliest);
  if (earliest.empty()) return false;
  size_t i = earliest.front() == '-' ? 1 : 0;
  if (i == earliest.size()) return false;
  for (size_t k = i; k < earliest.size(); ++k) {
    if (earliest[k] < '0' || earliest[k] > '9') return false;
  }
  // A minus with digits only ("-5") passes, as do zeros alone ("0", "00"); "-7d" has already
  // failed at its d.
  return i == 1 || earliest.find_first_not_of('0') == std::string_view::npos;
}

// Floors rather than truncates, so a start never lands after its event: -1.5 gives -2, where a
// cast alone gives -1.
std::optional<int64_t> unixSeconds(const exec::Value& v) {
  if (v.is_time()) return absl::ToUnixSeconds(v.time());
  if (v.is_int()) return v.integer();
  // min and max of _time come as epoch seconds with their fraction.
  if (v.is_float() && std::isfinite(v.number())) return static_cast<int64_t>(std::floor(v.number()));
  return std::nullopt;
}

}  // namespace

// None covers a range not starting at the epoch, a pipeline without a leading search, and no
// events. Timeline rules out the first two before calling, so it reads none as nothing to chart.
base::Result<std::optional<Options>> narrowedToTheEvents(const base::Context& ctx, const ch::Client& client,
                                                         std::string_view query, const spl::Pipeline& p,
                                                         const Options& opts) {
  if (!fromTheEpoch(opts.Earliest) || p.Commands.empty()) return std::nullopt;
  const spl::CommandPtr& first = p.Commands.front();
  if (!dynamic_cast<const spl::SearchCmd*>(first.get())) return std::nullopt;
  auto bounds = spl::Parse("| stats min(_time) AS first_time max(_time) AS last_time");
  if (!bounds) return std::unexpected(bounds.error());
  Options b = opts;
  b.Limit = 0;
  if (!b.QueryID.empty()) b.QueryID += "-range";
  // The stats command directly follows the query's own search, so later commands of the query
  // cannot shift the bounds.
  auto r = runPipeline(ctx, client, std::string(query), spl::Pipeline({first, bounds->Commands.front()}), 0, b, {});
  if (!r) return std::unexpected(r.error());
  if (r->Rows.empty()) return std::nullopt;
  auto lo = unixSeconds(r->Rows.front().Get("first_time"));
  auto hi = unixSeconds(r->Rows.front().Get("last_time"));
  if (!lo || !hi || *hi <= 0) return std::nullopt;  // no events: ClickHouse's min of none is 0
  Options o = opts;
  o.Earliest = std::to_string(*lo);
  // The latest stays as asked when the last event is at or past it.
  int64_t now = absl::ToUnixSeconds(base::IsZeroTime(o.Now) ? absl::Now() : o.Now);
  // The added second takes in the fraction floored off the last event. With now at 5000, a last
  // event at 1000.7 makes the latest "1001"; an explicit latest is left alone.
  if (*hi + 1 < now && (o.Latest.empty() || o.Latest == "now")) o.Latest = std::to_string(*hi + 1);
  return o;
}

base::Result<std::vector<Bucket>> Timeline(const base::Context& ctx, const ch::Client& client,
                                           std::string_view query, const Options& opts) {
  auto p = spl::Parse(query);
  if (!p) return std::unexpected(p.error());
  const spl::CommandPtr& first = p->Commands.front();
  if (!dynamic_cast<const spl::SearchCmd*>(first.get())) {
    if (dynamic_cast<const spl::MultisearchCmd*>(first.get()) ||
        dynamic_cast<const spl::UnionCmd*>(first.get()) ||
        dynamic_cast<const spl::MakeresultsCmd*>(first.get()) ||
        dynamic_cast<const spl::EventcountCmd*>(first.get())) {
      // These commands may start a query but have no search to chart, so they give an empty
      // timeline, not an error.
      return std::vector<Bucket>{};
    }
    return base::Fail("a search must start with search terms");
  }
  auto tc = std::make_shared<spl::TimechartCmd>();
  tc->Span = "auto";
  spl::Agg count;
  count.Func = "count";
  tc->Aggs.push_back(std::move(count));
  spl::Pipeline tl({first, tc});

  Options o = opts;
  o.Limit = 0;
  if (fromTheEpoch(o.Earliest)) {
    // All time spans the matching events, first to last: from 1970 the
    // buckets would be months wide with the data in the last one.
    auto narrowed = ORV_TRY(narrowedToTheEvents(ctx, client, query, *p, o));
    if (!narrowed) return std::vector<Bucket>{};
    o = std::move(*narrowed);
  }
  // Added after the narrowing, which suffixes its own copy: "a" runs as "a-range", then as
  // "a-timeline".
  if (!o.QueryID.empty()) o.QueryID += "-timeline";
  auto r = runPipeline(ctx, client, std::string(query), tl, 0, o, {});
  if (!r) return std::unexpected(r.error());
  std::vector<Bucket> out;
  out.reserve(r->Rows.size());
  for (const auto& row : r->Rows) {
    Bucket b;
    const exec::Value& t = row.Get("_time");
    if (t.is_time()) b.Time = t.time();
    const exec::Value& c = row.Get("count");
    if (c.is_int()) {
      b.Count = c.integer();
    } else if (c.is_float()) {
      b.Count = static_cast<int64_t>(c.number());
    }
    out.push_back(b);
  }
  return out;
}

std::vector<FieldSummary> Summarize(const Result& r, int64_t max) {
  struct Counts {
    int64_t rows = 0;
    std::map<std::string, int64_t> values;
  };
  std::map<std::string, Counts> all;
  for (const auto& row : r.Rows) {
    // Sets, so a value repeated within one row counts once: ["a","a","b"] adds one row to the
    // field and one each to a and b.
    std::map<std::string, std::set<std::string>> seen;
    // A stack of its own: nested values may be deep.
    std::vector<std::pair<std::string, const exec::Value*>> work;
    for (const auto& col : r.Columns) {
      if (col == "_raw" || col == "_indextime" || col == "_time") continue;
      if (const exec::Value* v = row.Find(col)) work.emplace_back(col, v);
      while (!work.empty()) {
        // Moved out into a copy, because pop_back destroys the entry and the pushes below may
        // reallocate the stack.
        auto [name, v] = std::move(work.back());
        work.pop_back();
        if (v->is_null()) continue;
        if (v->is_map()) {
          for (const auto& e : v->map()) work.emplace_back(name + "." + std::string(e.key()), &e.value());
        } else if (v->is_list()) {
          for (const auto& e : v->list()) {
            // Only nested elements get the braces: items holding [{"id":1}] is counted as
            // "items{}.id", while plain elements keep the name "items".
            work.emplace_back(e.is_map() || e.is_list() ? name + "{}" : name, &e);
          }
        } else if (std::string text = exec::Format(*v); !text.empty()) {
          seen[name].insert(std::move(text));
        }
      }
    }
    for (auto& [name, texts] : seen) {
      Counts& c = all[name];
      ++c.rows;
      for (const auto& t : texts) ++c.values[t];
    }
  }
  std::vector<FieldSummary> out;
  for (auto& [name, c] : all) {
    FieldSummary f;
    f.Name = name;
    f.Count = c.rows;
    // Taken before the cut below, so it still tells how many distinct values there were.
    f.Total = std::ssize(c.values);
    for (auto& [v, n] : c.values) f.Values.push_back({v, n});
    // Stable, so equal counts keep the map's text order: b 2, a 2, c 5 comes out as c, a, b.
    std::stable_sort(f.Values.begin(), f.Values.end(),
                     [](const ValueCount& a, const ValueCount& b) { return a.Count > b.Count; });
    // A negative max keeps every value; 0 leaves just the two totals.
    if (max >= 0 && std::ssize(f.Values) > max) f.Values.resize(max);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace orvanel::search
