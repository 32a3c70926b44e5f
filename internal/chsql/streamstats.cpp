// streamstats: aggregates over the rows seen so far in stream order, in a
// sliding window of rows or of time, restarted by conditions.
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"
#include "internal/spl/span.h"

namespace orvanel::chsql {

base::Result<std::string> Builder::streamstatsRuns(const spl::StreamstatsCmd& s,
                                                   const std::string& pos,
                                                   const std::vector<std::string>& parts,
                                                   const std::string& missing) {
  const int n0 = n_;
  const std::string p = column(pos);
  std::vector<std::string> starts;
  if (s.ResetOnChange) {
    // A row that lacks a BY field changes from one that has them all, and
    // two that lack one are alike: a NULL in the key compares as nothing.
    const std::string k = fmt::format("tuple({})", fmt::join(parts, ", "));
    const std::string a = "toUInt8(" + (missing.empty() ? std::string("0") : missing) + ")";
    auto lag = [&](const std::string& x) {
      return "lagInFrame(" + x + ", 1, " + x + ") OVER (ORDER BY " + p +
             " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)";
    };
    starts.push_back("(" + lag(a) + " != " + a + " OR (NOT " + a + " AND " + lag(k) + " != " + k + "))");
  }
  if (s.ResetBefore) {
    auto x = evalExpr(s.ResetBefore.get());
    if (!x) return base::Wrap(x.error(), "streamstats reset_before");
    // A condition that is none (a text against a number) resets nothing,
    // as in the engine; a NULL here would start a run of its own.
    starts.push_back("ifNull(" + boolOf(x->sql, x->kind) + ", 0)");
  }
  std::string end = "0";
  if (s.ResetAfter) {
    auto x = evalExpr(s.ResetAfter.get());
    if (!x) return base::Wrap(x.error(), "streamstats reset_after");
    end = "toUInt8(ifNull(" + boolOf(x->sql, x->kind) + ", 0))";
  }
  const std::string start =
      starts.empty() ? "0" : fmt::format("toUInt8({})", fmt::join(starts, " OR "));
  const std::string start_col = fmt::format("__streamstats_start{}", n0);
  const std::string end_col = fmt::format("__streamstats_end{}", n0);
  std::string sql = wrap("*, " + start + " AS " + q(start_col) + ", " + end + " AS " + q(end_col), {});
  commit(std::move(sql), schema_->clone());
  hidden_.push_back(start_col);
  hidden_.push_back(end_col);
  begin();
  const std::string run = fmt::format("__streamstats_run{}", n_);
  const std::string p2 = column(pos);
  sql = wrap("*, sum(" + column(start_col) + ") OVER (ORDER BY " + p2 +
                 " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) + coalesce(sum(" +
                 column(end_col) + ") OVER (ORDER BY " + p2 +
                 " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS " + q(run),
             {});
  commit(std::move(sql), schema_->clone());
  hidden_.push_back(run);
  begin();
  return run;
}

base::Status Builder::streamstats(const spl::StreamstatsCmd& s) {
  // The stream runs by time when its first key is _time; else the order
  // says nothing of time (after reverse, a sort by another field, a table).
  const std::vector<OrderKey> keys = orderKeys();
  const bool by_time = !keys.empty() && keys.front().Name == "_time" && !keys.front().Hidden;
  if (!s.TimeWindow.empty()) {
    auto span = spl::ParseSpan(s.TimeWindow);
    if (!span) return base::Wrap(span.error(), "streamstats time_window");
    if (span->Calendar()) {
      return base::Failf(
          "streamstats time_window: {} is a calendar span; use seconds, minutes, hours, days or "
          "weeks",
          s.TimeWindow);
    }
    if (!s.Current) {
      // No frame of ClickHouse ends a time range before the current row.
      return base::Fail(stayInProcess(s, "streamstats time_window with current=false",
                                      "its time window leaves out the current row only in-process"));
    }
    Ref t = ref("_time");
    if (!t.present) return base::Fail("streamstats time_window needs the _time field");
    // A _time made something else is no time: the engine's window then
    // takes it as the zero time, where SQL has no range to order by.
    if (t.kind != Kind::kTime) {
      return base::Fail(stayInProcess(s, "streamstats time_window", "_time is no longer a time"));
    }
    // The engine's window walks back along the stream while the times stay
    // within the span, which a range over the times is only when the
    // stream runs by time.
    if (!by_time) {
      return base::Fail(stayInProcess(s, "streamstats time_window", "the rows do not run by _time"));
    }
    // A range over the times takes a row's later equals too (events of one
    // second): the window is the earlier times within the span, a range
    // ending 1 ms before the row's time, beside the rows of its own time up
    // to it; ClickHouse's range offsets stop at 31 bits of milliseconds.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(span->Dur).count();
    if (ms < 1 || ms > std::numeric_limits<int32_t>::max() || s.Window > 0) {
      return base::Fail(stayInProcess(s, "streamstats time_window",
                                      "its span is no range ClickHouse takes (1 ms to 24 days)"));
    }
  }
  pinLevel("streamstats", outputNames(s.Aggs));
  gatherFirst();
  // A by-key read past the position's level (a time window's two frames,
  // the runs of a reset) is computed once, beside the position, and read as
  // columns: ClickHouse plans each copy of an expression anew, and a ref
  // names the level it is made at. The field's own column is read by name.
  const bool runs = s.ResetOnChange || s.ResetBefore || s.ResetAfter;
  const bool later = runs || !s.TimeWindow.empty();
  std::vector<std::string> cols;  // each item's: the field's own, or one beside the position
  std::string lacks_col;
  std::vector<std::pair<std::string, std::string>> beside;
  if (later) {
    const WindowKey key = byWindow(s.By);
    for (const auto& item : key.items) {
      // Named apart from the keys a pinned order holds (__streamstats_keyN_M).
      std::string col = item.column;
      if (col.empty()) {
        col = fmt::format("__streamstats_by{}_{}", n_, beside.size());
        beside.emplace_back(col, item.sql);
      }
      cols.push_back(col);
    }
    if (!key.missing.empty()) {
      lacks_col = fmt::format("__streamstats_lacks{}", n_);
      beside.emplace_back(lacks_col, "toUInt8(" + key.missing + ")");
    }
  }
  const std::string pos = rowNumber("streamstats", beside);
  // The key at the level being built.
  auto keyHere = [&] {
    std::vector<std::string> parts;
    for (const auto& c : cols) parts.push_back(column(c));
    return std::pair{parts, lacks_col.empty() ? std::string() : column(lacks_col)};
  };
  std::vector<std::string> parts;
  std::string missing;
  if (later) {
    std::tie(parts, missing) = keyHere();
  } else {
    WindowKey key = byWindow(s.By);
    parts = key.sql();
    missing = std::move(key.missing);
  }
  if (runs) {
    const std::string run = ORV_TRY(streamstatsRuns(s, pos, parts, missing));
    std::tie(parts, missing) = keyHere();
    parts.insert(parts.begin(), column(run));
  }
  if (!s.TimeWindow.empty()) {
    const auto span = spl::ParseSpan(s.TimeWindow);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(span->Dur).count();
    const std::string time = "toUnixTimestamp64Milli(" + ref("_time").sql + ")";
    std::string earlier;
    if (!parts.empty()) earlier = fmt::format("PARTITION BY {} ", fmt::join(parts, ", "));
    earlier += fmt::format("ORDER BY {}{} RANGE BETWEEN {} PRECEDING AND 1 PRECEDING", time,
                           keys.front().Desc ? " DESC" : "", ms);
    std::vector<std::string> own = parts;
    own.push_back(time);
    const std::string same = fmt::format("PARTITION BY {} ORDER BY {} ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW",
                                         fmt::join(own, ", "), column(pos));
    aggPos_ = column(pos);
    twoFrames_ = true;
    auto made = windowAggs("streamstats", s.Aggs, "OVER w", s.AllNum, missing);
    twoFrames_ = false;
    aggPos_.clear();
    WindowItems items = ORV_TRY(std::move(made));
    std::string sorted = "ORDER BY " + orderSQL();
    std::string sql = wrap(selectList(items.replace, items.append),
                           {"WINDOW w AS (" + earlier + "), wt AS (" + same + ")", sorted});
    commit(std::move(sql), std::move(items.schema));
    unreadOrder_ = std::move(sorted);
    return base::kOk;
  }
  std::string order = column(pos), unit = "ROWS", start = "UNBOUNDED PRECEDING";
  if (s.Window > 0) {
    start = s.Window == 1 && s.Current
                ? "CURRENT ROW"
                : fmt::format("{} PRECEDING", s.Current ? s.Window - 1 : s.Window);
    if (s.Global && !parts.empty()) unit = "RANGE";
  }
  const std::string end = s.Current ? "CURRENT ROW" : "1 PRECEDING";
  std::string frame;
  if (!parts.empty()) frame = fmt::format("PARTITION BY {} ", fmt::join(parts, ", "));
  frame += "ORDER BY " + order + " " + unit + " BETWEEN " + start + " AND " + end;
  std::string cond = missing;
  if (!s.Current) cond = cond.empty() ? "count() OVER w = 0" : cond + " OR count() OVER w = 0";
  aggPos_ = column(pos);
  WindowItems items = ORV_TRY(windowAggs("streamstats", s.Aggs, "OVER w", s.AllNum, cond));
  aggPos_.clear();
  std::string sorted = "ORDER BY " + orderSQL();
  std::string sql = wrap(selectList(items.replace, items.append), {"WINDOW w AS (" + frame + ")", sorted});
  commit(std::move(sql), std::move(items.schema));
  unreadOrder_ = std::move(sorted);
  return base::kOk;
}

}  // namespace orvanel::chsql
