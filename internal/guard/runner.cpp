// Carrying out one step of a roll-off plan, and clearing up after one that a
// stop interrupted.
#include <algorithm>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/guard/judge.h"
#include "internal/guard/planner.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::guard {
namespace {

constexpr std::string_view kSideTable = "events_rolloff";

// A volume name goes into SQL quoted, but one holding a quote is no name the
// storage settings would give.
bool plainVolume(std::string_view v) { return v.find_first_of("'\"`\\") == std::string_view::npos; }

}  // namespace

base::Result<int64_t> Planner::countDay(const base::Context& ctx, std::string_view partition,
                                        const std::vector<std::string>& keep, bool kept) const {
  if (kept && keep.empty()) return 0;
  std::string cond = "_partition_id = " + chsql::Literal(partition);
  if (!keep.empty()) cond += fmt::format(" AND `index` {} ({})", kept ? "IN" : "NOT IN", indexList(keep));
  auto r = ORV_TRY(q(ctx, "SELECT count() FROM " + table("events") + " WHERE " + cond));
  if (r.rows.size() != 1) return base::Fail("no count of the day");
  return num(r.rows[0], 0);
}

base::Result<int64_t> Planner::Run(const base::Context& ctx, const Step& step) const {
  const std::string& day = step.Partition;
  if (!RE2::FullMatch(day, dayPattern())) return base::Failf("{} is not a day's partition", base::Quote(day));
  if (step.Action == kActionMove) {
    if (ColdVolume.empty()) return base::Fail("no cold tier to move to");
    if (!plainVolume(ColdVolume)) {
      return base::Failf("the cold tier's volume {} is not a volume name", base::Quote(ColdVolume));
    }
    if (!Client) return base::Fail("ClickHouse is not reachable from this engine");
    ORV_CHECK(Client->Exec(ctx, fmt::format("ALTER TABLE {} MOVE PARTITION ID {} TO VOLUME {}", table("events"),
                                            chsql::Literal(day), chsql::Literal(ColdVolume))));
    return 0;
  }
  // The kept indexes the counts found, in the step's order, then the others the
  // settings keep on the day.
  std::vector<std::string> keep;
  for (const auto& ir : step.Indexes) {
    if (ir.Keep) keep.push_back(ir.Index);
  }
  for (const auto& k : step.Keep) {
    if (std::find(keep.begin(), keep.end(), k) == keep.end()) keep.push_back(k);
  }
  for (const auto& k : keep) {
    if (!ValidIndex(k)) return base::Failf("{} is not an index name", base::Quote(k));
  }
  if (!Client) return base::Fail("ClickHouse is not reachable from this engine");
  const int64_t deleted = ORV_TRY(countDay(ctx, day, keep, false));
  if (keep.empty()) {
    ORV_CHECK(Client->Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION ID {} SETTINGS "
                                            "max_partition_size_to_drop = 0",
                                            table("events"), chsql::Literal(day))));
    return deleted;
  }
  const int64_t before = ORV_TRY(countDay(ctx, day, keep, true));
  const std::string doc = journalDoc(Node);
  if (State) {
    const Journal j{.Partition = day, .Keep = keep, .Rows = before, .Phase = "aside", .At = absl::Now()};
    if (auto st = state::Put(*State, doc, j); !st) return base::Wrap(std::move(st).error(), "the roll-off's journal");
  }
  // One mutation confined to the day: it rewrites only the parts that exist
  // now, so whatever arrives meanwhile, of any index, stays.
  auto st = Client->Exec(ctx, fmt::format("ALTER TABLE {} DELETE IN PARTITION ID {} WHERE `index` NOT IN ({}) "
                                          "SETTINGS mutations_sync = 2",
                                          table("events"), chsql::Literal(day), indexList(keep)));
  base::Status result = base::kOk;
  if (!st) {
    result = base::Wrap(std::move(st).error(), "deleting the day's events that go");
  } else if (auto after = countDay(ctx, day, keep, true); !after) {
    result = base::Fail(std::move(after).error());
  } else if (*after < before) {
    result = base::Failf("the day holds {} of the {} kept events after the delete", *after, before);
  }
  if (State) {
    if (auto rm = State->Remove(doc); !rm && result) result = base::Fail(std::move(rm).error());
  }
  if (!result) return base::Fail(std::move(result).error());
  return deleted;
}

base::Result<std::string> Planner::Recover(const base::Context& ctx) const {
  // A side table of an earlier form of the roll-off may still stand; it holds
  // only copies.
  if (Client) (void)Client->Exec(ctx, "DROP TABLE IF EXISTS " + table(kSideTable) + " SYNC");
  if (!State) return std::string();
  Journal j;
  const std::string doc = journalDoc(Node);
  ORV_CHECK(state::ReadJSON(*State, doc, &j));
  if (j.Partition.empty()) return std::string();
  ORV_CHECK(State->Remove(doc));
  if (!RE2::FullMatch(j.Partition, dayPattern())) return std::string();
  return "a roll-off of " + dayOf(j.Partition) +
         " stopped part way; its kept events were never out of the events table, and the side table is cleared";
}

bool Planner::BackupRunning(const base::Context& ctx) const {
  if (!Client) return false;
  auto r = q(ctx, "SELECT count() FROM system.backups WHERE status = 'CREATING_BACKUP'");
  return r && r->rows.size() == 1 && num(r->rows[0], 0) > 0;
}

}  // namespace orvanel::guard
