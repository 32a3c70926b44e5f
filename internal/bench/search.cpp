/*
 * Measures what the table's skip indexes save. Search reads the size of the table, plants a few
 * events holding a random word and phrase, times four searches with the indexes off and then on,
 * and can delete the planted events at the end; FormatSearch turns the result into Markdown. The
 * table is measured before planting, so its figures leave the needles out. A search that fails is
 * recorded in its own result and doesn't stop the others, while a failed table read or insert ends
 * the whole run.
 */
#include "internal/bench/search.h"

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/bench/report.h"

namespace orvanel::bench {
namespace {

// Written on every needle and matched, together with the source below, by the final DELETE. The
// pair carries no token of the run, so the delete also takes needles that earlier runs left
// behind; after a change to either value it no longer finds those.
constexpr std::string_view kNeedleSourcetype = "bench:needle";
constexpr std::string_view kNeedleSource = "orvanel bench search";

std::string RowTime(absl::Time t) { return base::FormatMillis(t, ' '); }

// One search in one mode: Repeat runs, the median time, then the last run's
// read figures from the query log.
SearchRun RunOne(const base::Context& ctx, const SearchOptions& o, const ch::Client& search,
                 const limits::Limits& lim, const std::string& text, const std::string& earliest,
                 const std::string& skip) {
  SearchRun out;
  std::vector<double> times;
  std::string query_id;
  for (int64_t i = 0; i < o.Repeat; ++i) {
    // A new id for each run. After the loop it holds the last run's id, which is the one looked up
    // in the query log.
    query_id = "bench-search-" + randomHex(8);
    SearchRequest req{.Text = text,
                      .Database = o.Database,
                      .Earliest = earliest,
                      .Latest = "now",
                      .Limit = std::min<int64_t>(lim.Events, 1000),
                      .QueryID = query_id,
                      .Killer = o.Client,
                      .TableRows = lim.TableRows,
                      .MaxBytes = lim.TableBytes,
                      .Indexes = {"*", "_*"},
                      .Settings = {{"use_skip_indexes", skip}}};
    // A steady clock, so an adjusted system time can't distort the figure. The time covers the
    // whole call as the caller sees it; counting microseconds and dividing by 1,000 keeps
    // fractions of a millisecond.
    const auto begun = std::chrono::steady_clock::now();
    base::Result<SearchAnswer> got = o.Run ? o.Run(ctx.WithTimeout(lim.EngineTimeout()), search, req)
                                           : base::Result<SearchAnswer>(base::Fail(std::string(kNoRunner)));
    const double ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count()) /
        1000;
    // One failed run discards the times gathered so far: a median over fewer runs would not
    // compare with the other mode.
    if (!got) {
      out.Error = got.error().message();
      out.Ms = 0;
      return out;
    }
    out.Rows = got->Rows;
    times.push_back(ms);
  }
  out.Ms = median(times);
  (void)o.Client->Exec(ctx, "SYSTEM FLUSH LOGS");
  // The server writes its query log in batches, so the row may arrive late; the flush before this
  // only hurries it, and its failure is ignored because the loop waits anyway. Ten tries with two
  // seconds after each make the 20 seconds of the message.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The log also holds a start row under the same id, without the final figures, hence the
    // filter on QueryFinish. SelectedMarks counts the granules left to read after the indexes have
    // ruled out the rest.
    auto r = o.Client->Query(ctx, "SELECT read_rows, read_bytes, ProfileEvents['SelectedMarks'] FROM system.query_log "
                                  "WHERE type = 'QueryFinish' AND query_id = " +
                                      lit(query_id) + " ORDER BY event_time DESC LIMIT 1");
    // The median is already in place here, but a set Error makes runCell print the failure and
    // faster print a dash.
    if (!r) {
      out.Error = "system.query_log: " + r.error().message();
      return out;
    }
    if (r->rows.size() == 1 && r->rows[0].size() == 3) {
      out.ReadRows = toInt(r->rows[0][0]);
      out.ReadBytes = toInt(r->rows[0][1]);
      out.Granules = toInt(r->rows[0][2]);
      return out;
    }
    if (!ctx.SleepFor(std::chrono::seconds(2))) {
      out.Error = ctx.Err().message();
      return out;
    }
  }
  out.Error = "the run did not reach system.query_log in 20 seconds";
  return out;
}

}  // namespace

// A ClickHouse string literal. The backslash has to be doubled as well as the quote escaped, since
// ClickHouse reads backslash escapes inside quotes: it's becomes 'it\'s'.
std::string lit(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// ASCII letters and digits only, the characters of a single token for hasToken; disk_full is not a
// word because the underscore separates tokens. An empty string is not a word either. Explicit
// ranges keep the answer independent of the locale.
bool isWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values, not their mean: 1, 2, 3, 4 gives 3.
double median(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The report is absent when a read or the insert fails, and present with an error when only the
// cleanup fails. The options are taken by value so that defaults can be filled in. Client must be
// set: it is dereferenced without a check.
std::pair<std::optional<SearchReport>, base::Status> Search(const base::Context& ctx, SearchOptions o) {
  if (o.Needles <= 0) o.Needles = 3;
  if (o.Repeat <= 0) o.Repeat = 3;
  if (o.Common.empty()) o.Common = "error";
  const ch::Client& client = *o.Client;
  // Only the timed searches go through this client; table reads, planting, the query log and the
  // delete use the main one.
  const ch::Client& search = o.SearchClient ? *o.SearchClient : client;
  const limits::Limits lim = o.Limits == limits::Limits{} ? limits::Defaults() : o.Limits;
  SearchReport rep;
  rep.At = absl::Now();
  const std::string t = fmt::format("`{}`.`events`", o.Database);
  bool have_span = false;

  auto table = client.Query(ctx, fmt::format("SELECT count(), min(`_time`), max(`_time`), uniqExact(toDate(`_time`)) "
                                             "FROM {}",
                                             t));
  if (!table) return {std::nullopt, base::Wrap(std::move(table).error(), "reading the table")};
  if (table->rows.size() == 1 && table->rows[0].size() == 4) {
    const auto& row = table->rows[0];
    rep.Rows = toInt(row[0]);
    rep.Days = toInt(row[3]);
    if (row[1].is_time() && row[2].is_time()) {
      rep.From = row[1].time();
      rep.To = row[2].time();
      have_span = true;
    }
  }
  // Active parts only: parts already merged into others stay on disk for a while and would count
  // the same rows twice.
  auto parts = client.Query(ctx, fmt::format("SELECT sum(bytes_on_disk), sum(marks) FROM system.parts WHERE active AND "
                                             "database = {} AND table = 'events'",
                                             lit(o.Database)));
  if (!parts) return {std::nullopt, base::Wrap(std::move(parts).error(), "reading system.parts")};
  if (parts->rows.size() == 1 && parts->rows[0].size() == 2) {
    rep.Bytes = toInt(parts->rows[0][0]);
    rep.Granules = toInt(parts->rows[0][1]);
  }
  auto indexes = client.Query(ctx, fmt::format("SELECT name, type_full FROM system.data_skipping_indices WHERE database "
                                               "= {} AND table = 'events' ORDER BY name",
                                               lit(o.Database)));
  if (!indexes) return {std::nullopt, base::Wrap(std::move(indexes).error(), "reading the indexes")};
  for (const auto& row : indexes->rows) {
    if (row.size() == 2) rep.Indexes.push_back(row[0].String() + " " + row[1].String());
  }
  rep.PlantedIndex = "main";
  // The backslash makes the underscore literal; bare, it stands for any one character in LIKE, and
  // the filter would exclude every non-empty name. If the query fails or finds nothing, the
  // needles go to main and the run continues.
  if (auto busiest = client.Query(ctx, fmt::format("SELECT `index` FROM {} WHERE `index` NOT LIKE '\\_%' GROUP BY "
                                                   "`index` ORDER BY count() DESC LIMIT 1",
                                                   t));
      busiest && busiest->rows.size() == 1 && busiest->rows[0].size() == 1) {
    rep.PlantedIndex = busiest->rows[0][0].String();
  }

  // Random per run, so that needles left by an earlier run don't match this run's searches and
  // inflate their row counts.
  const std::string token = randomHex(4);
  const std::string word = "bqz" + token;
  const std::string phrase = "cerulean kettle " + token;
  const absl::Time now = absl::Now();
  // Without a time span, the needles all land on the present moment.
  if (!have_span) rep.From = rep.To = now;
  std::vector<std::string> rows;
  const double span_ns = absl::ToDoubleNanoseconds(rep.To - rep.From);
  for (int64_t k = 1; k <= o.Needles; ++k) {
    // Divides the span into one more piece than there are needles, which keeps them off both ends:
    // three needles over eight days land at days 2, 4 and 6.
    const absl::Time at =
        rep.From + absl::Nanoseconds(static_cast<int64_t>(span_ns * static_cast<double>(k) /
                                                          static_cast<double>(o.Needles + 1)));
    json::Value::Object row;
    row.emplace_back("_time", RowTime(at));
    row.emplace_back("_indextime", RowTime(at));
    row.emplace_back("index", rep.PlantedIndex);
    row.emplace_back("host", "bench");
    row.emplace_back("source", kNeedleSource);
    row.emplace_back("sourcetype", kNeedleSourcetype);
    // One text serves three searches: the word, the phrase, and the wildcard, which spans from
    // cerulean to the token.
    row.emplace_back("_raw", fmt::format("{} bench needle {} {}", base::FormatRFC3339(at), word, phrase));
    row.emplace_back("fields", json::Value::NewObject());
    json::EncodeOptions opts;
    opts.escape_html = true;
    rows.push_back(json::Encode(json::Value(std::move(row)), opts));
  }
  if (auto st = client.Insert(ctx, t, rows); !st) {
    return {std::nullopt, base::Wrap(std::move(st).error(), "planting the needles")};
  }
  rep.Planted = o.Needles;

  // The division drops the part of a day, so the added 2 puts the start of the search before the
  // oldest event with at least a day to spare: 10.9 days give -12d.
  const int64_t days = static_cast<int64_t>(absl::ToDoubleHours(now - rep.From) / 24) + 2;
  const std::string earliest = fmt::format("-{}d", days);
  struct Case {
    std::string query, kind, form;
  } cases[] = {
      {"index=* " + word, "a word", "hasToken(lower(_raw), ...)"},
      {"index=* \"" + phrase + "\"", "a phrase", "lower(_raw) LIKE '%...%'"},
      {"index=* cerulean*" + token, "a wildcard", "lower(_raw) LIKE '%cerulean%...%'"},
      {"index=* " + o.Common, "a common word",
       isWord(o.Common) ? "hasToken(lower(_raw), ...)" : "lower(_raw) LIKE '%...%'"},
  };
  for (const auto& c : cases) {
    NeedleResult r{c.query, c.kind, c.form, {}, {}};
    // Text and time range are the same in both modes; only use_skip_indexes differs. The second
    // mode runs even if the first failed.
    r.Off = RunOne(ctx, o, search, lim, c.query, earliest, "0");
    r.On = RunOne(ctx, o, search, lim, c.query, earliest, "1");
    rep.Results.push_back(std::move(r));
  }

  if (o.Clean) {
    // Waits for the mutation, so that "cleaned" means the needles are gone;
    // under its own context, so an interrupted run still leaves no needles.
    auto own = base::Context::Background().WithTimeout(std::chrono::minutes(2));
    // No return lies between the insert and this point, so failed searches still lead to the
    // cleanup. The value 2 waits for all replicas, not just this server.
    auto st = client.Exec(own, fmt::format("ALTER TABLE {} DELETE WHERE `sourcetype` = {} AND `source` = {} SETTINGS "
                                           "mutations_sync = 2",
                                           t, lit(kNeedleSourcetype), lit(kNeedleSource)));
    // The measurements are complete by now, so they are returned along with the error.
    if (!st) return {rep, base::Wrap(std::move(st).error(), "deleting the planted needles")};
    rep.Cleaned = true;
  }
  return {rep, base::kOk};
}

// The granule share is left out when the table's total is 0, since there is nothing to compare
// with. An error replaces all the figures, even those already measured.
std::string runCell(const SearchRun& run, int64_t table_granules) {
  if (!run.Error.empty()) return "failed: " + run.Error;
  std::string out = fmt::format("{}, {} row{}; read {} rows, {}", ms(run.Ms), run.Rows, plural(run.Rows),
                                commas(static_cast<double>(run.ReadRows)), bytesHuman(run.ReadBytes));
  if (table_granules > 0) {
    out += fmt::format(", {} of {} granules", commas(static_cast<double>(run.Granules)),
                       commas(static_cast<double>(table_granules)));
  }
  return out;
}

// The ratio of the medians: 1,250 ms off and 125 ms on give 10.0x, and a value below 1 means the
// indexes slowed the search. The check on the second time avoids a division by zero.
std::string faster(const SearchRun& off, const SearchRun& on) {
  if (!off.Error.empty() || !on.Error.empty() || on.Ms <= 0) return "-";
  return fmt::format("{:.1f}x", off.Ms / on.Ms);
}

// Dates are printed in UTC, so the same report reads alike on every machine. Deletion is mentioned
// only if Cleaned was set, which happens after the delete has succeeded.
std::string FormatSearch(const SearchReport& r) {
  auto date = [](absl::Time t) { return absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone()); };
  std::string out = fmt::format(
      "Searches over everything the table holds: {} events over {} day{} ({} to {}), {} on disk, {} granules; skip "
      "indexes: {}.\n",
      commas(static_cast<double>(r.Rows)), r.Days, plural(r.Days), date(r.From), date(r.To), bytesHuman(r.Bytes),
      commas(static_cast<double>(r.Granules)), absl::StrJoin(r.Indexes, ", "));
  out += fmt::format("{} needle event{} planted in index {} (sourcetype {})", r.Planted, plural(r.Planted),
                     r.PlantedIndex, kNeedleSourcetype);
  if (r.Cleaned) out += ", deleted afterwards";
  out += ".\n\n| Search | Compiled to | Skip indexes off | Skip indexes on | Faster |\n|---|---|---|---|---|\n";
  for (const auto& n : r.Results) {
    out += fmt::format("| `{}` ({}) | `{}` | {} | {} | {} |\n", n.Query, n.Kind, n.Form, runCell(n.Off, r.Granules),
                       runCell(n.On, r.Granules), faster(n.Off, n.On));
  }
  return out;
}

}  // namespace orvanel::bench
