// Rolling off old days of events: which days of a too-full filesystem would
// go to the cold tier or be deleted (Plan, which changes nothing), and
// carrying out one of those steps (Run), always keeping what the settings
// protect.
//
//   guard::Planner p{client, "orvanel", coldVolume, exported, store, node};
//   auto plan = p.Plan(ctx, fs, settings, 80);   // filled as far as it got, even on error
//   if (plan.err) ...
//   if (!plan.plan.Steps.empty()) auto deleted = p.Run(ctx, plan.plan.Steps[0]);
//   log(plan.plan.Summary());
//
// A day that keeps some indexes is reduced by one mutation confined to its
// partition, which touches only the parts that exist when it is made: events
// of any index that arrive meanwhile survive it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/guard/probe.h"
#include "internal/guard/settings.h"
#include "internal/json/json.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::guard {

inline constexpr std::string_view kActionMove = "move";
inline constexpr std::string_view kActionDrop = "drop";

// One index of a day.
struct IndexRows {
  std::string Index;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  bool Keep = false;
  std::string Why;
  bool operator==(const IndexRows&) const = default;
};
ORV_JSON_NAMED(IndexRows, "guard.IndexRows", F("index", &IndexRows::Index), F("rows", &IndexRows::Rows),
               F("bytes", &IndexRows::Bytes), F("keep", &IndexRows::Keep, kOmitEmpty),
               F("why", &IndexRows::Why, kOmitEmpty))

// One day's action.
struct Step {
  std::string Partition;  // YYYYMMDD
  std::string Day;        // YYYY-MM-DD
  std::string Action;     // "move" or "drop"
  int64_t Bytes = 0;
  int64_t Rows = 0;
  int64_t KeptRows = 0;
  int64_t KeptBytes = 0;
  std::vector<IndexRows> Indexes;
  int64_t Pass = 0;
  // Not in JSON: every index the settings keep on this day in this pass,
  // counted or not, so that a kept event arriving after the counts is kept too.
  std::vector<std::string> Keep;
  bool operator==(const Step&) const = default;
};
ORV_JSON_NAMED(Step, "guard.Step", F("partition", &Step::Partition), F("day", &Step::Day),
               F("action", &Step::Action), F("bytes", &Step::Bytes), F("rows", &Step::Rows),
               F("kept_rows", &Step::KeptRows, kOmitEmpty), F("kept_bytes", &Step::KeptBytes, kOmitEmpty),
               F("indexes", &Step::Indexes, kOmitEmpty), F("pass", &Step::Pass, kOmitEmpty))

// A roll-off plan for one filesystem.
struct Plan {
  std::string FS;
  std::string Mount;
  std::string Today;
  int64_t Used = 0;
  int64_t Avail = 0;
  int64_t Target = 0;
  double TargetPct = 0;
  int64_t Need = 0;
  int64_t Pending = 0;
  std::vector<Step> Steps;
  int64_t Frees = 0;
  bool Enough = false;
  std::vector<std::string> Blocked;
  std::string Note;

  std::string Summary() const;
  bool operator==(const Plan&) const = default;
};
ORV_JSON_NAMED(Plan, "guard.Plan", F("fs", &Plan::FS), F("mount", &Plan::Mount), F("today", &Plan::Today),
               F("used", &Plan::Used), F("avail", &Plan::Avail), F("target", &Plan::Target),
               F("target_pct", &Plan::TargetPct), F("need", &Plan::Need),
               F("pending", &Plan::Pending, kOmitEmpty), F("steps", &Plan::Steps), F("frees", &Plan::Frees),
               F("enough", &Plan::Enough), F("blocked", &Plan::Blocked, kOmitEmpty),
               F("note", &Plan::Note, kOmitEmpty))

// The state document of a reduction under way.
struct Journal {
  std::string Partition;
  std::vector<std::string> Keep;
  int64_t Rows = 0;  // the kept events the day held before the delete
  std::string Phase;
  base::Time At = base::kZeroTime;
};
ORV_JSON_NAMED(Journal, "guard.Journal", F("partition", &Journal::Partition), F("keep", &Journal::Keep),
               F("rows", &Journal::Rows), F("phase", &Journal::Phase), F("at", &Journal::At))

// "guard/journal/" + node ("local" when empty) + ".json".
std::string journalDoc(std::string_view node);

// A plan and the error that stopped it; the plan holds what was filled in.
struct Planned {
  guard::Plan plan;
  base::Status err;
};

// The planner's working record of one day.
struct partInfo {
  std::string id;
  int64_t onFS = 0;
  int64_t hotOnFS = 0;
  int64_t size = 0;
  int64_t rows = 0;
  std::map<std::string, int64_t> counts;
};

class Planner {
 public:
  std::optional<ch::Client> Client;
  std::string DB;
  std::string ColdVolume;
  std::vector<std::string> Exported;
  state::Store* State = nullptr;  // not owned
  std::string Node;

  Planned Plan(const base::Context& ctx, const guard::FS& fs, const Settings& s, double targetPct) const;
  // The events deleted (0 for a move).
  base::Result<int64_t> Run(const base::Context& ctx, const Step& step) const;
  base::Result<std::string> Recover(const base::Context& ctx) const;
  bool BackupRunning(const base::Context& ctx) const;

  // ---- the steps, for tests ----
  base::Result<ch::Result> q(const base::Context& ctx, std::string_view sql) const;
  struct volumeSet {
    std::set<std::string> hot;
    bool coldHere = false;
  };
  base::Result<volumeSet> volumes(const base::Context& ctx, const guard::FS& fs) const;
  base::Result<std::vector<partInfo>> parts(const base::Context& ctx, const volumeSet& v, std::string_view today,
                                            const guard::FS& fs) const;
  base::Status counts(const base::Context& ctx, std::vector<partInfo>& days) const;
  // A step, or the reason the day cannot go.
  struct dropped {
    std::optional<guard::Step> step;
    std::string reason;
  };
  dropped dropStep(const partInfo& day, std::string_view today, int64_t pass, const Settings& s) const;
  // Events of the day of the kept indexes (kept) or of the others.
  base::Result<int64_t> countDay(const base::Context& ctx, std::string_view partition,
                                 const std::vector<std::string>& keep, bool kept) const;
  std::string table(std::string_view name) const;
};

// The platform's own indexes, which a roll-off takes last.
std::span<const std::string_view> PlatformIndexes();
// Whole days from the first YYYYMMDD to the second; 0 when either does not parse.
int64_t ageDays(std::string_view from, std::string_view to);
// Each name quoted, joined by ", ".
std::string indexList(const std::vector<std::string>& names);
// YYYYMMDD as YYYY-MM-DD.
std::string dayOf(std::string_view partition);

}  // namespace orvanel::guard
