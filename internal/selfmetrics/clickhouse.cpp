// ClickHouse's own figures: gauges, event counters as rates, the events
// table's parts, its local disks, its error counters and how long the
// engine's searches took, from six small reads of its system tables.
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/ch/dictionary.h"
#include "internal/selfmetrics/collector.h"
#include "internal/selfmetrics/internal_values.h"

namespace orvanel::selfmetrics {

// The bounds check makes a row with fewer columns than its query asked for read as absent figures.
// The pointer leads into row, so it must not outlive it.
const ch::Value* cell(const ch::Row& row, size_t i) { return i < row.size() ? &row[i] : nullptr; }

// Missing, non-numeric and malformed cells all give 0. Text counts when the whole of it parses:
// "12.5" gives 12.5, while "12ms" gives 0.
double num(const ch::Value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case ch::Value::Kind::kInt:
      return static_cast<double>(v->integer());
    case ch::Value::Kind::kFloat:
      return v->number();
    case ch::Value::Kind::kText: {
      std::string_view t = v->text();
      double d = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      return ec == std::errc() && end == t.data() + t.size() ? d : 0;
    }
    default:
      return 0;
  }
}

std::string printed(const ch::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_text()) return std::string(v->text());
  return v->String();
}

// Truncates toward zero, so 2.9 gives 2. The 9.2e18 bound lies just under 2^63 (about 9.223e18),
// which keeps the cast clear of overflow, where its result would be undefined.
std::optional<int64_t> whole(double v) {
  // A figure past 2^63 or not finite has no whole form; the field stays out.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(v);
}

// max counts the bytes before the dots, so a cut text can be three bytes longer. s[n] is the first
// byte dropped: with max 500 and a three-byte character at bytes 499 to 501, n steps back to 499
// and the character goes whole.
std::string cutText(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Never half a UTF-8 sequence: back off to the start of the one cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s + "...";
}

namespace {

constexpr auto kQueryLimit = std::chrono::seconds(5);
constexpr size_t kMaxMessage = 500;

// toFloat64 gives both halves of the UNION one column type: system.metrics holds integers,
// system.asynchronous_metrics floats.
constexpr std::string_view kGauges =
    "SELECT metric, toFloat64(value) FROM system.metrics WHERE metric IN ('MemoryTracking', 'Query') UNION ALL "
    "SELECT metric, value FROM system.asynchronous_metrics WHERE metric = 'MaxPartCountForPartition'";
constexpr std::string_view kCounters =
    "SELECT event, value FROM system.events WHERE event IN ('Query', 'SelectQuery', 'InsertQuery', 'FailedQuery', "
    "'SelectQueryTimeMicroseconds', 'InsertedRows', 'InsertedBytes', 'SelectedRows')";
constexpr std::string_view kDisksQuery = "SELECT name, path FROM system.disks WHERE type = 'Local' OR type = 'local'";
// remote = 0 keeps the errors raised on this server and leaves out those it received from other
// servers during distributed queries.
constexpr std::string_view kErrorsQuery =
    "SELECT name, code, value, last_error_time, last_error_message FROM system.errors WHERE remote = 0 AND value > 0";
constexpr std::string_view kWatermarkQuery =
    "SELECT max(event_time_microseconds) FROM system.query_log WHERE event_date >= yesterday() AND type = "
    "'QueryFinish'";

// The rate fields and their events.
constexpr std::pair<std::string_view, std::string_view> kRates[] = {
    {"Query", "queries_ps"},          {"SelectQuery", "selects_ps"},      {"InsertQuery", "inserts_ps"},
    {"FailedQuery", "failed_ps"},     {"InsertedRows", "inserted_rows_ps"}, {"InsertedBytes", "inserted_bps"},
    {"SelectedRows", "read_rows_ps"},
};

void SetWhole(FieldMap& f, const char* key, double v) {
  if (auto w = whole(v)) f[key] = *w;
}

bool PathExists(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// The account name loses its single quotes before it is compared with the query log's user column:
// "o'brien" is looked up as "obrien".
std::string SearchAccount(std::string user) {
  std::erase(user, '\'');
  return user;
}

}  // namespace

// Runs its reads one after another, and a failed one leaves out just its own fields, so a partly
// answering ClickHouse still gets a row. The counters go through rate(), so Sample must have set
// dt_ and cleared next_ first. disks grows here and has to be measured after this call.
Collector::chSample Collector::clickhouse(const base::Context& ctx, std::map<std::string, std::string>& disks) {
  chSample out;
  FieldMap& f = out.fields;
  bool failed = false;
  // failed belongs to this cycle, ch_failed_ lasts across cycles. Together they turn an outage of
  // many failed reads into one warning and one line at its end.
  const queryStep query = [&](const std::string& sql) -> std::optional<std::vector<ch::Row>> {
    base::Context qctx = ctx.WithTimeout(kQueryLimit);
    auto r = o_.Client->Query(qctx, sql);
    if (r) return std::move(r->rows);
    failed = true;
    // The engine stopping is no failure of ClickHouse's.
    const bool stopping = ctx.Done() && ctx.Err().Is(base::kCanceled);
    if (!ch_failed_ && !stopping) {
      o_.Logger->Warn("sampling ClickHouse for index=_metrics failed; its figures are left out until it answers again",
                      {{"err", r.error()}});
      ch_failed_ = true;
    }
    return std::nullopt;
  };

  if (auto rows = query(std::string(kGauges))) {
    for (const ch::Row& row : *rows) {
      const std::string name = printed(cell(row, 0));
      const double v = num(cell(row, 1));
      if (name == "MemoryTracking") {
        SetWhole(f, "memory_bytes", v);
      } else if (name == "Query") {
        // The sampling query itself runs too.
        SetWhole(f, "queries_running", std::max(v - 1, 0.0));
      } else if (name == "MaxPartCountForPartition") {
        SetWhole(f, "max_parts_per_partition", v);
      }
    }
  }

  if (auto rows = query(std::string(kCounters))) {
    std::map<std::string, double> events;
    // The counters are collected by name first, because the average below needs two of them
    // whatever order the rows come in.
    for (const ch::Row& row : *rows) events[printed(cell(row, 0))] = num(cell(row, 1));
    std::map<std::string, double, std::less<>> rates;
    for (const auto& [name, v] : events) {
      if (auto r = rate("ch." + name, v)) rates[name] = *r;
    }
    for (const auto& [event, field] : kRates) {
      if (auto it = rates.find(event); it != rates.end()) f[std::string(field)] = round(it->second);
    }
    // Both rates share the same interval, so it cancels out: 200000 µs/s over 50 selects/s is 4000
    // µs a select, or 4 ms. With no selects in the cycle the field stays out.
    auto sel = rates.find("SelectQuery"), us = rates.find("SelectQueryTimeMicroseconds");
    if (sel != rates.end() && us != rates.end() && sel->second > 0) {
      f["select_avg_ms"] = round(us->second / sel->second / 1000);
    }
  }

  searchLatency(f, query);

  if (auto rows = query(fmt::format("SELECT count(), sum(rows), sum(bytes_on_disk) FROM system.parts WHERE active AND "
                                    "database = {} AND table = 'events'",
                                    ch::Literal(o_.DB)));
      rows && !rows->empty()) {
    const ch::Row& row = rows->front();
    SetWhole(f, "parts", num(cell(row, 0)));
    SetWhole(f, "rows", num(cell(row, 1)));
    SetWhole(f, "bytes_on_disk", num(cell(row, 2)));
  }

  if (auto rows = query(std::string(kDisksQuery))) {
    for (const ch::Row& row : *rows) {
      std::string name = printed(cell(row, 0)), path = printed(cell(row, 1));
      // A configured disk keeps its path; a path not on this host (ClickHouse
      // in a container) is not measured.
      if (name.empty() || disks.contains(name) || !PathExists(path)) continue;
      disks.emplace(std::move(name), std::move(path));
    }
  }

  // After a failed read err_prev_ is left as it was, so the next good read reports the growth over
  // the whole gap.
  if (auto rows = query(std::string(kErrorsQuery))) out.errors = clickhouseErrors(*rows);

  // One clean cycle ends the outage. A cycle where even one read failed does not, so a flapping
  // table logs no pair of lines each time.
  if (!failed && ch_failed_) {
    o_.Logger->Info("sampling ClickHouse for index=_metrics again");
    ch_failed_ = false;
  }
  return out;
}

// Works in two phases. The first successful call just sets the watermark and adds no fields; later
// calls count the searches logged after it and move it to the newest one seen. If the first read
// fails, search_since_ stays unset and the next cycle tries again.
void Collector::searchLatency(FieldMap& f, const queryStep& query) {
  const std::string account = SearchAccount(o_.SearchUser);
  if (search_since_ == absl::InfinitePast()) {
    auto rows = query(std::string(kWatermarkQuery));
    if (!rows) return;
    // ClickHouse's clock, not the cycle's stamp, orders the log.
    search_since_ = absl::Now();
    // An empty log answers the start of 1970: the watermark starts now.
    if (const ch::Value* v = rows->empty() ? nullptr : cell(rows->front(), 0); v && v->is_time()) {
      const base::Time t = v->time();
      if (absl::ToCivilYear(t, absl::UTCTimeZone()).year() > 1970) search_since_ = t;
    }
    return;
  }
  // Microseconds are kept because the query compares with a strict "greater than": a watermark cut
  // to whole seconds would count the last search again in the next cycle.
  const std::string since = absl::FormatTime("%Y-%m-%d %H:%M:%E6S", search_since_, absl::UTCTimeZone());
  const std::string sql = fmt::format(
      "SELECT count(), quantilesExact(0.5, 0.95, 0.99)(query_duration_ms), max(event_time_microseconds)\n"
      "FROM system.query_log\n"
      "WHERE event_date >= toDate(toDateTime64('{0}', 6, 'UTC')) AND event_time_microseconds > toDateTime64('{0}', "
      "6, 'UTC')\n"
      "  AND type = 'QueryFinish' AND is_initial_query AND user = {1} AND NOT match(query_id, "
      "'-(sub[0-9]+|timeline)$')",
      since, ch::Literal(account));
  auto rows = query(sql);
  if (!rows) return;
  // Stands in for a missing first row, so that cell() and num() below fall through to a count of
  // 0.
  const ch::Row empty;
  const ch::Row& row = rows->empty() ? empty : rows->front();
  const int64_t n = whole(num(cell(row, 0))).value_or(0);
  f["searches"] = n;
  // Without searches there are no percentiles to report and no newer time to move to, so the
  // watermark stays and the next cycle asks from the same point.
  if (n == 0) return;
  if (const ch::Value* q = cell(row, 1); q && q->is_list() && q->list().size() == 3) {
    const auto qs = q->list();
    f["search_p50_ms"] = round(num(&qs[0]));
    f["search_p95_ms"] = round(num(&qs[1]));
    f["search_p99_ms"] = round(num(&qs[2]));
  }
  // The watermark moves forward only, and to the log's own time rather than to now: an entry
  // written to the log after this read, with a later time, is still counted next cycle.
  if (const ch::Value* last = cell(row, 2); last && last->is_time() && last->time() > search_since_) {
    search_since_ = last->time();
  }
}

// Compares each error's count with the last read. The first read has nothing to compare with and
// returns no rows, since its totals reach back to before the collector started. With 1 before and
// 3 now, the delta is 2; with 3 before and 1 now, the delta is 1.
std::vector<FieldMap> Collector::clickhouseErrors(const std::vector<ch::Row>& rows) {
  std::map<std::string, double> now;
  std::vector<FieldMap> out;
  for (const ch::Row& row : rows) {
    const std::string name = printed(cell(row, 0));
    const double count = num(cell(row, 2));
    // Recorded ahead of the skips below, so unchanged errors stay known and are not taken for new
    // ones in the next cycle.
    now[name] = count;
    if (!err_prev_) continue;
    auto prev = err_prev_->find(name);
    if (prev != err_prev_->end() && prev->second == count) continue;
    // New, or fewer than before (ClickHouse restarted): the count is the delta.
    const bool fresh = prev == err_prev_->end() || count < prev->second;
    FieldMap e{{"name", name}};
    SetWhole(e, "code", num(cell(row, 1)));
    SetWhole(e, "value", count);
    SetWhole(e, "delta", fresh ? count : count - prev->second);
    const ch::Value* at = cell(row, 3);
    e["last_error_time"] = at && at->is_time() ? base::FormatRFC3339(at->time()) : printed(at);
    e["last_error_message"] = cutText(printed(cell(row, 4)), kMaxMessage);
    out.push_back(std::move(e));
  }
  // The whole map is replaced, so a name gone from this read counts as new when it comes back.
  err_prev_ = std::move(now);
  return out;
}

}  // namespace orvanel::selfmetrics
