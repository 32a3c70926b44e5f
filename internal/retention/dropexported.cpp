/*
 * Deletes the days of exported indexes that are past their retention, but only those whose export
 * is recorded with the same number of rows as the table holds now. DropExported and Unexported
 * share walk(), which lists the expired days of each index, compares them with the export record
 * and sorts them into dropped and overdue. An error ends the walk at once, and days deleted before
 * it stay deleted. Dates come from ClickHouse's clock, so the host's clock does not decide what
 * expires.
 */
#include "internal/retention/dropexported.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/retention/ttl.h"

namespace orvanel::retention {

namespace {

struct Day {
  std::string partition;
  std::string day;  // "2026-11-08"
  int64_t rows = 0;
};

// The count may arrive as a number or as text; both forms are read.
int64_t rowsOf(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  auto s = v.String();
  return std::strtoll(s.c_str(), nullptr, 10);
}

// The index's days older than its days, with their row counts, oldest first.
// Today is ClickHouse's, in UTC like the partitions.
base::Result<std::vector<Day>> daysOf(const base::Context& ctx, const ch::Client& client, std::string_view db,
                                      std::string_view index, int64_t days) {
  // The comparison is strict: with 7 days and today 2026-11-15 the limit is 2026-11-08, so
  // 2026-11-07 is the newest day returned.
  auto r = client.Query(
      ctx, fmt::format("SELECT _partition_id, toString(toDate(`_time`)) AS d, count() FROM `{}`.`events` WHERE "
                       "`index` = {} AND toDate(`_time`) < subtractDays(toDate(now(), 'UTC'), {}) GROUP BY "
                       "_partition_id, d ORDER BY d",
                       db, quote(index), days));
  if (!r) return base::Fail(std::move(r).error());
  std::vector<Day> out;
  for (const auto& row : r->rows) {
    if (row.size() < 3) continue;
    out.push_back({row[0].String(), row[1].String(), rowsOf(row[2])});
  }
  return out;
}

// Days before this one (from ClickHouse too) are past the kept days.
base::Result<std::string> keptFrom(const base::Context& ctx, const ch::Client& client, int64_t kept) {
  auto r = client.Query(ctx, fmt::format("SELECT toString(subtractDays(toDate(now(), 'UTC'), {}))", kept));
  if (!r) return base::Fail(std::move(r).error());
  if (r->rows.empty() || r->rows[0].empty()) return base::Fail("no answer for today's date");
  return r->rows[0][0].String();
}

// The warning about an unexported day, at most once a day per index-day.
void warnOnce(const logx::Logger& logger, const std::string& index, const std::string& day) {
  // Shared by all callers in the process and guarded by mu; after a restart each day can be warned
  // about again.
  static std::mutex mu;
  static std::map<std::string, absl::Time> said;
  std::string key = index + " " + day;
  absl::Time now = absl::Now();
  {
    std::lock_guard lock(mu);
    auto it = said.find(key);
    if (it != said.end() && now - it->second < absl::Hours(24)) return;
    said[key] = now;
  }
  // Logged after the lock is released, so a slow log does not hold up other callers.
  logger.Warn(fmt::format("retention: {} {} is past its retention and not exported; it is kept", index, day));
}

// Walks every exported index with days: drop, when given, runs for each
// verified day; the rest past their kept days are named.
base::Result<Dropped> walk(const base::Context& ctx, const ch::Client& client, std::string_view db,
                           const Policy& policy, const ExportRecord& exports,
                           const std::function<base::Status(const std::string&, const Day&)>& drop) {
  Dropped out;
  for (const std::string& index : policy.Normalized().Export) {
    int64_t days = policy.Days(index);
    // Zero or fewer days means that nothing in this index expires.
    if (days <= 0) continue;
    auto found = daysOf(ctx, client, db, index, days);
    if (!found) return base::Fail(std::move(found).error());
    if (found->empty()) continue;
    // Asked only when there are expired days, which saves a query for the other indexes.
    auto from = keptFrom(ctx, client, policy.keptDays(index, days));
    if (!from) return base::Fail(std::move(from).error());
    for (const Day& d : *found) {
      auto e = exports.ExportedDay(ctx, index, d.day);
      if (!e) return base::Fail(std::move(e).error());
      // A day exported with 100 rows that now has 120 received rows after its export, so it does
      // not count as verified and is not dropped.
      if (e->found && e->rows == d.rows) {
        if (!drop) continue;
        ORV_CHECK(drop(index, d));
        out.days.push_back(index + " " + d.day);
        continue;
      }
      // Dates written as year-month-day sort as text in calendar order. An expired day that is not
      // yet before this limit is neither dropped nor named.
      if (d.day < *from) out.unexported.push_back(index + " " + d.day);
    }
  }
  return out;
}

}  // namespace

base::Result<Dropped> DropExported(const base::Context& ctx, const ch::Client& client, std::string_view db,
                                   const Policy& policy, const ExportRecord& exports, const logx::Logger& logger) {
  auto dropped = walk(ctx, client, db, policy, exports, [&](const std::string& index, const Day& d) {
    // mutations_sync = 2 makes the statement wait until the deletion is done on all replicas, so a
    // day is listed as dropped only afterwards. The index condition spares other indexes' rows in
    // the same partition.
    return client.Exec(ctx, fmt::format("ALTER TABLE `{}`.`events` DELETE IN PARTITION ID {} WHERE `index` = {} "
                                        "SETTINGS mutations_sync = 2",
                                        db, quote(d.partition), quote(index)));
  });
  if (!dropped) return dropped;
  for (const std::string& name : dropped->unexported) {
    // walk() joins index and day with a blank: "web 2026-11-08" splits into "web" and
    // "2026-11-08".
    size_t blank = name.find(' ');
    warnOnce(logger, name.substr(0, blank), name.substr(blank + 1));
  }
  return dropped;
}

base::Result<std::vector<std::string>> Unexported(const base::Context& ctx, const ch::Client& client,
                                                  std::string_view db, const Policy& policy,
                                                  const ExportRecord& exports) {
  // Without a drop function the walk only reads, and verified days are passed over.
  auto r = walk(ctx, client, db, policy, exports, nullptr);
  if (!r) return base::Fail(std::move(r).error());
  return std::move(r->unexported);
}

}  // namespace orvanel::retention
