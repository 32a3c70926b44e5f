/*
 * Parses measure reports and judges them against limits, giving one line of text per problem.
 * ReadReports yields at least one report, which Check relies on when it takes the first and last.
 * Check fills in the missing limits, judges each report alone, then compares the run's two ends
 * for counters that only make sense as a difference. Summary prints the same figures as a table
 * and judges nothing. Durations are rounded only for display, never before a comparison.
 */
#include "internal/bench/check.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::bench {
namespace {

// Milliseconds become whole nanoseconds, with any smaller fraction cut off.
std::chrono::nanoseconds MsDuration(double ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

std::string LagText(double ms) { return base::FormatDuration(roundTo(MsDuration(ms), std::chrono::milliseconds(1))); }

}  // namespace

// unit must be above zero, as it is the divisor. C++ gives a remainder the sign of n, so the
// negative branch flips it first: -2.5 ms to 1 ms has r = 0.5 ms, which is not under half, and
// gives -3 ms.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  const int64_t n = d.count(), m = unit.count();
  int64_t r = n % m;
  if (n < 0) {
    r = -r;
    return std::chrono::nanoseconds(r + r < m ? n + r : n + r - m);
  }
  return std::chrono::nanoseconds(r + r < m ? n - r : n + m - r);
}

// Zero and negative limits both mean unset, so a limit of exactly 0 can't be asked for. Rate
// itself stays as given, since 0 turns its check off. MaxBuffer depends on it: a Rate of 2000
// gives 120000.
CheckOptions CheckOptions::withDefaults() const {
  CheckOptions o = *this;
  if (o.RateShare <= 0) o.RateShare = 0.9;
  if (o.LagP95 <= std::chrono::nanoseconds(0)) o.LagP95 = std::chrono::seconds(5);
  if (o.MaxParts <= 0) o.MaxParts = 100;
  if (o.MaxBuffer <= 0) o.MaxBuffer = o.Rate > 0 ? 60 * o.Rate : 100000;
  if (o.SearchMs <= 0) o.SearchMs = 5000;
  return o;
}

std::string timeOfDay(absl::Time t) { return absl::FormatTime("%H:%M:%S", t, absl::UTCTimeZone()); }

double fullestBuffer(const Report& r) {
  double b = 0;
  if (r.Vector) {
    for (const auto& [id, n] : r.Vector->BufferEvents) b = std::max(b, n);
  }
  return b;
}

// Each line is tried as a report of its own. At the first that fails, the whole input is tried as
// one report, because indented JSON already fails at its opening brace. If that fails too, the
// error kept is the line's.
base::Result<std::vector<Report>> ReadReports(std::string_view input) {
  std::vector<Report> out;
  size_t line_no = 0;
  for (std::string_view rest = input; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Blank lines count as well, so the number in the error matches the input.
    ++line_no;
    if (line.size() > kMaxReportLine) return base::Failf("line {} is longer than 64 MiB", line_no);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    Report r;
    if (auto st = json::Unmarshal(line, &r); !st) {
      // The indented output of measure --json is one report over many lines.
      Report whole;
      if (json::Unmarshal(input, &whole)) return std::vector<Report>{std::move(whole)};
      return base::Fail("not a bench measure report: " + st.error().message());
    }
    out.push_back(std::move(r));
  }
  // Reached when the input is empty or holds only blank lines.
  if (out.empty()) return base::Fail("no report in the input");
  return out;
}

std::vector<std::string> Check(const std::vector<Report>& reports, const CheckOptions& given) {
  const CheckOptions o = given.withDefaults();
  std::vector<std::string> problems;
  const size_t n = reports.size();
  for (size_t i = 0; i < n; ++i) {
    const Report& r = reports[i];
    const std::string head = fmt::format("report {} ({}): ", i + 1, timeOfDay(r.At));
    auto add = [&](std::string msg) { problems.push_back(head + msg); };
    // A lone report is judged, but in a run of several the first and last are not, so a run of two
    // gets no rate check at all. With Rate 2800 and the default share the floor is 2520 events a
    // second.
    if (o.Rate > 0 && (n == 1 || (i > 0 && i + 1 < n)) && r.Ingest.PerSecond < o.Rate * o.RateShare) {
      add(fmt::format("indexed {:.0f} events a second, under {:.0f}% of the {:.0f} asked for", r.Ingest.PerSecond,
                      100 * o.RateShare, o.Rate));
    }
    // The unrounded lag is compared and equality passes; LagText rounds only the message.
    if (MsDuration(r.Ingest.LagP95Ms) > o.LagP95) {
      add(fmt::format("lag p95 {}, over {}", LagText(r.Ingest.LagP95Ms), base::FormatDuration(o.LagP95)));
    }
    if (r.ClickHouse.MaxPartsInPart > o.MaxParts) {
      add(fmt::format("{} active parts in one partition, over {}: merges are not keeping up",
                      r.ClickHouse.MaxPartsInPart, o.MaxParts));
    }
    for (const auto& [table, err] : r.ClickHouse.Errors) add(fmt::format("{} could not be read: {}", table, err));
    if (r.Vector) {
      if (!r.Vector->Error.empty()) add("Vector's metrics could not be read: " + r.Vector->Error);
      for (const auto& [id, events] : r.Vector->BufferEvents) {
        if (events > o.MaxBuffer) {
          add(fmt::format("{:.0f} events waiting in Vector's {} buffer, over {:.0f}", events, id, o.MaxBuffer));
        }
      }
    }
    for (const auto& s : r.Searches) {
      // A failed search is reported once and its time is not judged.
      if (!s.Error.empty()) {
        add(fmt::format("search failed: {}: {}", s.Query, s.Error));
      } else if (s.Ms > o.SearchMs) {
        add(fmt::format("search took {:.0f} ms, over {:.0f}: {}", s.Ms, o.SearchMs, s.Query));
      }
    }
  }
  const Report& first = reports.front();
  const Report& last = reports.back();
  const std::string head = fmt::format("report {} ({}): ", n, timeOfDay(last.At));
  const bool several = n >= 2;
  // The counts are running totals, so several reports are judged by last minus first: 40 rejected
  // in both gives 0 and no problem. A lone report has nothing to subtract and is judged by its
  // full total. A negative difference reports nothing.
  double rejected = static_cast<double>(last.ClickHouse.RejectedInserts) -
                    (several ? static_cast<double>(first.ClickHouse.RejectedInserts) : 0);
  if (rejected > 0) problems.push_back(head + fmt::format("ClickHouse rejected {:.0f} inserts (too many parts)", rejected));
  // Both ends need Vector figures; without the first, the last one's totals could include events
  // from before the run.
  if (first.Vector && last.Vector) {
    double discarded = last.Vector->Discarded - (several ? first.Vector->Discarded : 0);
    double errors = last.Vector->Errors - (several ? first.Vector->Errors : 0);
    if (discarded > 0) problems.push_back(head + fmt::format("Vector discarded {:.0f} events", discarded));
    if (errors > 0) problems.push_back(head + fmt::format("Vector counted {:.0f} errors", errors));
  }
  return problems;
}

std::string Summary(const std::vector<Report>& reports) {
  // "search max" is ten characters and overflows its width of 9, which lines it up with the rows'
  // seven digits plus " ms".
  std::string out = fmt::format("{:<9} {:>9} {:>9} {:>7} {:>6} {:>9} {:>8} {:>10} {:>9}\n", "at", "events/s", "lag p95",
                                "parts", "merges", "rejected", "discard", "buffer", "search max");
  for (const auto& r : reports) {
    double search = 0;
    for (const auto& s : r.Searches) search = std::max(search, s.Ms);
    // A dash tells a report without Vector figures from one that discarded nothing. The buffer
    // column shows 0 in both cases.
    std::string discard = r.Vector ? fmt::format("{:.0f}", r.Vector->Discarded) : "-";
    out += fmt::format("{:<9} {:>9.0f} {:>9} {:>7} {:>6} {:>9} {:>8} {:>10.0f} {:>7.0f} ms\n", timeOfDay(r.At),
                       r.Ingest.PerSecond, LagText(r.Ingest.LagP95Ms), r.ClickHouse.MaxPartsInPart,
                       r.ClickHouse.Merges, r.ClickHouse.RejectedInserts, discard, fullestBuffer(r), search);
  }
  return out;
}

}  // namespace orvanel::bench
