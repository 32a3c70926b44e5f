/*
 * Works out which past days of events would leave a filesystem that is too full, and changes
 * nothing while doing so. Planner::Plan drives the rest: it fixes the bytes needed, asks
 * ClickHouse for its date, then calls volumes, parts and counts in that order, since each takes
 * what the one before found. The resulting partInfo records are working copies which Plan shrinks
 * after each step, so that a later pass plans on what would be left. Moves to the cold volume come
 * first, then two passes of dropStep, the second of which may also take the platform's indexes.
 * Every statement goes through q, which sets the time limit and reports an absent client as an
 * error.
 */
#include "internal/guard/planner.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/guard/judge.h"
#include "internal/ingest/input.h"

namespace orvanel::guard {
namespace {

// The limit applies to days that hold bytes on the filesystem, oldest first. With 130 such days a
// plan sees the oldest 120; the other ten wait for a later plan.
constexpr size_t kMaxDays = 120;
constexpr auto kQueryLimit = std::chrono::seconds(30);

bool validDay(std::string_view text) { return RE2::FullMatch(text, dayPattern()); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool isPlatform(std::string_view name) {
  const auto p = PlatformIndexes();
  return std::find(p.begin(), p.end(), name) != p.end();
}

// Truncates toward zero, so a share of 66.67 bytes counts as 66 and an estimate of freed bytes is
// not rounded up.
int64_t cut(double v) { return static_cast<int64_t>(std::trunc(v)); }

}  // namespace

std::span<const std::string_view> PlatformIndexes() { return ingest::kReservedIndexes; }

std::string journalDoc(std::string_view node) {
  return fmt::format("guard/journal/{}.json", node.empty() ? std::string_view("local") : node);
}

// Negative when the second day is the earlier one. 20240228 to 20240301 is 48 hours, so 2, because
// 2024 has a 29 February. An unreadable day gives age 0, which makes any positive minimum age keep
// its events.
int64_t ageDays(std::string_view from, std::string_view to) {
  auto day = [](std::string_view d) -> std::optional<absl::CivilDay> {
    if (!validDay(d)) return std::nullopt;
    // substr and stoi throw on short or non-numeric text, so the shape check above has to come
    // first.
    const int y = std::stoi(std::string(d.substr(0, 4))), m = std::stoi(std::string(d.substr(4, 2))),
              dd = std::stoi(std::string(d.substr(6, 2)));
    const absl::CivilDay c(y, m, dd);
    // The civil day normalises: 20240231 is no date.
    if (c.year() != y || c.month() != m || c.day() != dd) return std::nullopt;
    return c;
  };
  const auto a = day(from), b = day(to);
  if (!a || !b) return 0;
  // In UTC each civil day is 24 hours long, so the division by 24 is exact; a zone with clock
  // changes would lose or gain an hour.
  const absl::TimeZone utc = absl::UTCTimeZone();
  return absl::ToInt64Hours(absl::FromCivil(*b, utc) - absl::FromCivil(*a, utc)) / 24;
}

// Used for partition ids as well as index names. An empty list gives an empty string and so an IN
// () clause, which is why counts checks its lists before calling this.
std::string indexList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += chsql::Literal(n);
  }
  return out;
}

std::string dayOf(std::string_view p) {
  if (p.size() != 8) return std::string(p);
  return fmt::format("{}-{}-{}", p.substr(0, 4), p.substr(4, 2), p.substr(6, 2));
}

// Database and table are quoted separately, so the dot between them stays a separator.
std::string Planner::table(std::string_view name) const { return chsql::Quote(DB) + "." + chsql::Quote(name); }

// Client is optional and is dereferenced here, so the check must stay in front of it.
base::Result<ch::Result> Planner::q(const base::Context& ctx, std::string_view sql) const {
  if (!Client) return base::Fail("ClickHouse is not reachable from this engine");
  return Client->Query(ctx.WithTimeout(kQueryLimit), sql);
}

// Starts with every disk of the filesystem as hot and takes out those of the cold volume. With
// disks {hot, cold} and a cold volume on disk cold, hot ends as {hot} and coldHere is true.
// Without a configured cold volume no query is made.
base::Result<Planner::volumeSet> Planner::volumes(const base::Context& ctx, const guard::FS& fs) const {
  volumeSet v;
  v.hot.insert(fs.Disks.begin(), fs.Disks.end());
  if (ColdVolume.empty()) return v;
  auto r = ORV_TRY(q(ctx, fmt::format("SELECT volume_name, disks FROM system.storage_policies WHERE policy_name = "
                                      "(SELECT storage_policy FROM system.tables WHERE database = {} AND name = "
                                      "'events')",
                                      chsql::Literal(DB))));
  for (const auto& row : r.rows) {
    if (str(row, 0) != ColdVolume || row.size() < 2 || !row[1].is_list()) continue;
    for (const auto& d : row[1].list()) {
      if (!d.is_text()) continue;
      const std::string disk(d.text());
      v.hot.erase(disk);
      // A cold disk on this same filesystem means that a move would free nothing here; Plan then
      // makes no moves.
      if (contains(fs.Disks, disk)) v.coldHere = true;
    }
  }
  return v;
}

// ClickHouse returns one row per day and disk, and the rows of a day are added up. size and rows
// cover all disks, onFS those of this filesystem, and hotOnFS the hot ones among them. A day with
// 100 bytes on the hot disk here and 40 on a disk elsewhere has size 140, onFS 100 and hotOnFS
// 100.
base::Result<std::vector<partInfo>> Planner::parts(const base::Context& ctx, const volumeSet& v,
                                                   std::string_view today, const guard::FS& fs) const {
  auto r = ORV_TRY(q(ctx, fmt::format("SELECT partition_id, disk_name, sum(bytes_on_disk), sum(rows) FROM system.parts "
                                      "WHERE active AND database = {} AND table = 'events' GROUP BY partition_id, "
                                      "disk_name",
                                      chsql::Literal(DB))));
  std::map<std::string, partInfo> by;
  for (const auto& row : r.rows) {
    const std::string id = str(row, 0);
    // Ids are YYYYMMDD, so comparing them as text compares dates. Today's partition and any later
    // one are left out.
    if (!validDay(id) || !(id < today)) continue;
    const std::string disk = str(row, 1);
    partInfo& p = by[id];
    p.id = id;
    const int64_t bytes = num(row, 2);
    p.size += bytes;
    p.rows += num(row, 3);
    if (contains(fs.Disks, disk)) {
      p.onFS += bytes;
      if (v.hot.contains(disk)) p.hotOnFS += bytes;
    }
  }
  std::vector<partInfo> out;
  for (auto& [id, p] : by) {  // the map sorts by id, oldest first
    // Deleting a day with no bytes here would free nothing here. It is skipped before the limit is
    // checked, so it does not use up one of the places.
    if (p.onFS <= 0) continue;
    out.push_back(std::move(p));
    if (out.size() == kMaxDays) break;
  }
  return out;
}

// Fills counts for each day and replaces rows with their sum, so that the shares dropStep computes
// add up to one. The map by points into days, which therefore must not grow or shrink in here.
base::Status Planner::counts(const base::Context& ctx, std::vector<partInfo>& days) const {
  std::vector<std::string> ids;
  std::map<std::string, partInfo*> by;
  for (auto& d : days) {
    ids.push_back(d.id);
    by[d.id] = &d;
    d.counts.clear();
    d.rows = 0;
  }
  if (ids.empty()) return base::kOk;
  // Each day's largest index, by the marks of the primary index (no row is
  // read): the sorting key begins with the index, so the count of the others
  // skips that index's granules, and its own is the day's count, which
  // ClickHouse keeps per part, less theirs. A count of every row by day and
  // index read the whole index column of every day. A server without the
  // marks' table function gets the count of every row, as do days of many
  // different largest indexes.
  std::map<std::string, std::vector<std::string>> daysOf;  // largest index -> its days
  // A part's name begins with its partition id, up to the first underscore. The order and LIMIT 1
  // BY p leave one index per day, the one with most rows, and the lesser name on a tie. An error
  // is not returned to the caller: it selects the full count below.
  auto marks = q(ctx, fmt::format("SELECT p, `index`, sum(rows_in_granule) AS n FROM (SELECT splitByChar('_', "
                                  "part_name)[1] AS p, `index`, rows_in_granule FROM mergeTreeIndex({}, 'events')) "
                                  "WHERE p IN ({}) GROUP BY p, `index` ORDER BY p, n DESC, `index` LIMIT 1 BY p",
                                  chsql::Literal(DB), indexList(ids)));
  if (marks) {
    for (const auto& row : marks->rows) {
      // Only ids from days may enter daysOf, because the last loop dereferences by[id] for each of
      // them.
      if (by.contains(str(row, 0))) daysOf[str(row, 1)].push_back(str(row, 0));
    }
  }
  // Each largest index is a statement of its own: past a few, one count of
  // every row costs less.
  constexpr size_t kMaxLargest = 8;
  std::string sql;
  if (!marks || daysOf.size() > kMaxLargest) {
    // Emptied so that the subtraction further down has no day to work on; the full count already
    // includes the largest indexes.
    daysOf.clear();
    sql = fmt::format("SELECT _partition_id, `index`, count(), 0 FROM {} WHERE _partition_id IN ({}) GROUP BY 1, 2",
                      table("events"), indexList(ids));
  } else {
    // A day the marks missed (a part that came meanwhile) is counted whole.
    std::set<std::string> seen;
    for (const auto& [_, in] : daysOf) seen.insert(in.begin(), in.end());
    std::vector<std::string> missed;
    for (const auto& id : ids) {
      if (!seen.contains(id)) missed.push_back(id);
    }
    if (!missed.empty()) {
      sql += fmt::format("SELECT _partition_id, `index`, count(), 0 FROM {} WHERE _partition_id IN ({}) GROUP BY 1, 2 "
                         "UNION ALL ",
                         table("events"), indexList(missed));
    }
    for (const auto& [largest, in] : daysOf) {
      // The fourth column tells the rows apart: 0 marks the count of one index, 1 the count of a
      // whole day. Each of these pieces ends in UNION ALL, and the whole-day statement after the
      // loop closes the chain.
      sql += fmt::format("SELECT _partition_id, `index`, count(), 0 FROM {} WHERE _partition_id IN ({}) AND `index` "
                         "!= {} GROUP BY 1, 2 UNION ALL ",
                         table("events"), indexList(in), chsql::Literal(largest));
    }
    sql += fmt::format("SELECT _partition_id, '', count(), 1 FROM {} WHERE _partition_id IN ({}) GROUP BY 1",
                       table("events"), indexList(ids));
  }
  auto r = ORV_TRY(q(ctx, sql));
  std::map<std::string, int64_t> total;
  for (const auto& row : r.rows) {
    auto it = by.find(str(row, 0));
    if (it == by.end()) continue;
    if (num(row, 3) == 1) {
      total[it->first] += num(row, 2);
    } else {
      it->second->counts[str(row, 1)] += num(row, 2);
    }
  }
  // A day of 20 web and 10 app events has web as its largest: the statements return app 10 and a
  // total of 30, and the remaining 20 go to web. A remainder of zero or less adds no entry.
  for (const auto& [largest, in] : daysOf) {
    for (const auto& id : in) {
      partInfo& d = *by[id];
      int64_t rest = total[id];
      for (const auto& [_, n] : d.counts) rest -= n;
      if (rest > 0) d.counts[largest] = rest;
    }
  }
  for (auto& d : days) {
    for (const auto& [_, n] : d.counts) d.rows += n;
  }
  return base::kOk;
}

// Splits the day by index into what goes and what stays, without changing the day. When nothing
// would go, it returns no step and the reasons of all its indexes instead.
Planner::dropped Planner::dropStep(const partInfo& day, std::string_view today, int64_t pass,
                                   const Settings& s) const {
  const int64_t age = ageDays(day.id, today);
  Step st{.Partition = day.id, .Day = dayOf(day.id), .Action = std::string(kActionDrop), .Pass = pass};
  // At least 1, so that the shares below never divide by zero.
  const double rows = static_cast<double>(std::max<int64_t>(day.rows, 1));
  std::vector<std::string> reasons;
  std::set<std::string> keep;
  for (const auto& [name, n] : day.counts) {  // std::map: byte order of the names
    if (n <= 0) continue;
    IndexRows ir{.Index = name, .Rows = n};
    // The first rule that matches gives the reason, so an index both protected and exported is
    // reported as protected. The age test is strict: with a minimum of 3 days, an event day aged 2
    // stays and one aged 3 may go.
    if (s.IsProtected(name)) {
      ir.Why = "protected";
    } else if (contains(Exported, name)) {
      ir.Why = "exported as its days expire";
    } else if (const int64_t min = s.MinDaysOf(name); age < min) {
      ir.Why = fmt::format("keeps {} day(s)", min);
    } else if (pass == 1 && isPlatform(name)) {
      ir.Why = "the platform's own, which go last";
    }
    ir.Keep = !ir.Why.empty();
    const double share = static_cast<double>(n) / rows;
    // The index's bytes are a share of the day on all disks, while the bytes that count as freed
    // are a share of those on this filesystem. With size 140, onFS 100 and 20 of 30 rows, that is
    // 93 against 66.
    ir.Bytes = cut(static_cast<double>(day.size) * share);
    if (ir.Keep) {
      st.KeptRows += n;
      st.KeptBytes += ir.Bytes;
      reasons.push_back(name + " " + ir.Why);
      keep.insert(name);
    } else {
      st.Rows += n;
      st.Bytes += cut(static_cast<double>(day.onFS) * share);
    }
    st.Indexes.push_back(std::move(ir));
  }
  if (st.Rows <= 0) return {std::nullopt, "every index of the day is kept (" + fmt::format("{}", fmt::join(reasons, "; ")) + ")"};
  // What the settings keep on the day beyond what the counts found: an event of
  // these indexes may arrive before the day is reduced.
  if (s.Protected) keep.insert(s.Protected->begin(), s.Protected->end());
  keep.insert(Exported.begin(), Exported.end());
  for (const auto& [name, _] : s.IndexMinDays) {
    if (age < s.MinDaysOf(name)) keep.insert(name);
  }
  if (pass == 1) {
    for (auto p : PlatformIndexes()) keep.insert(std::string(p));
  }
  for (const auto& ir : st.Indexes) keep.erase(ir.Index);  // those go, or stand in Indexes already
  // The list is sorted and has no duplicates, as it comes from a set. An index with an entry in
  // Indexes is not in it; that entry's own Keep flag says whether it stays.
  st.Keep.assign(keep.begin(), keep.end());
  return {std::move(st), ""};
}

Planned Planner::Plan(const base::Context& ctx, const guard::FS& fs, const Settings& s, double targetPct) const {
  Planned out;
  guard::Plan& p = out.plan;
  p.FS = fs.Key;
  p.Mount = fs.Mount;
  p.Used = fs.Used;
  p.Avail = fs.Avail;
  p.Pending = fs.Pending;
  p.TargetPct = targetPct;
  // The percentage is of used plus available space. With 90 GiB used, 10 available and a target of
  // 85%, the target is 85 GiB; 6 GiB pending bring the need down to 0.
  p.Target = cut(static_cast<double>(fs.Used + fs.Avail) * targetPct / 100);
  p.Need = std::max<int64_t>(0, p.Used - p.Pending - p.Target);
  // Returns the plan as filled so far together with the error, so fields set before the failure
  // still reach the caller.
  auto fail = [&](base::Error e) {
    out.err = base::Fail(std::move(e));
    return out;
  };
  if (!Client) {
    p.Note = "ClickHouse is not reachable from this engine";
    return fail(base::Error(p.Note));
  }
  // The date is the server's in UTC, not this process's, so that today means the same here as in
  // the partitions it is compared with.
  auto today = q(ctx, "SELECT toYYYYMMDD(now(), 'UTC')");
  if (!today) return fail(std::move(today).error());
  if (today->rows.size() == 1) p.Today = str(today->rows[0], 0);
  if (!validDay(p.Today)) return fail(base::Error(fmt::format("ClickHouse's date {} is not a day", base::Quote(p.Today))));
  if (fs.Disks.empty()) {
    p.Note = fmt::format(
        "the filesystem at {} holds no ClickHouse disk, so deleting events frees nothing on it; free space there by "
        "hand",
        fs.Mount);
    return out;
  }
  if (p.Need == 0) {
    p.Enough = true;
    p.Note = fmt::format("the filesystem at {} is already at or below {}%", fs.Mount, base::FormatFloat(targetPct));
    // Pending bytes are named as the reason only if the used space is above the target without
    // them.
    if (p.Pending > 0 && p.Target < p.Used) {
      p.Note = fmt::format(
          "nothing needs to go: ClickHouse frees {} on the filesystem at {} within minutes (parts a merge replaced), "
          "which brings it to {}%",
          Human(p.Pending), fs.Mount, base::FormatFloat(targetPct));
    }
    return out;
  }
  auto vols = volumes(ctx, fs);
  if (!vols) return fail(std::move(vols).error());
  auto found = parts(ctx, *vols, p.Today, fs);
  if (!found) return fail(std::move(found).error());
  std::vector<partInfo> days = std::move(*found);
  if (days.empty()) {
    p.Note = fmt::format("the events table has no day before today on {}", fs.Mount);
    return out;
  }
  if (auto st = counts(ctx, days); !st) return fail(std::move(st).error());

  int64_t need = p.Need;
  // With coldHere false no disk of this filesystem was taken out of hot, so hotOnFS equals onFS. A
  // moved day therefore ends with onFS 0 and the delete passes skip it. Its size stays, since the
  // events still exist.
  if (!ColdVolume.empty() && !vols->coldHere) {
    for (auto& d : days) {
      if (need < 1) break;
      if (d.hotOnFS <= 0) continue;
      p.Steps.push_back({.Partition = d.id, .Day = dayOf(d.id), .Action = std::string(kActionMove), .Bytes = d.hotOnFS});
      p.Frees += d.hotOnFS;
      d.onFS -= d.hotOnFS;
      need -= d.hotOnFS;
    }
  }
  std::map<std::string, std::string> blocked;
  std::set<std::string> taken;
  // Pass 1 spares the platform's indexes and pass 2 does not. Both go from the oldest day and stop
  // once the need is met.
  for (int64_t pass = 1; pass <= 2 && need >= 1; ++pass) {
    for (auto& d : days) {
      if (need < 1) break;
      if (d.onFS <= 0 || d.rows == 0) continue;
      auto got = dropStep(d, p.Today, pass, s);
      if (!got.step) {
        if (!taken.contains(d.id)) blocked[d.id] = got.reason;
        continue;
      }
      Step& st = *got.step;
      // Asks for a fifth more free space than the kept events take: with 10 available, 8 kept need
      // 9.6 and fit, while 9 need 10.8 and block the day.
      if (st.KeptBytes > 0 && 1.2 * static_cast<double>(st.KeptBytes) > static_cast<double>(p.Avail)) {
        // A day already reduced in pass 1 is not reported as blocked when pass 2 finds nothing
        // more to take.
        if (!taken.contains(d.id)) {
          blocked[d.id] = fmt::format("its kept events (about {}) do not fit in the free space to be put aside",
                                      Human(st.KeptBytes));
        }
        continue;
      }
      // A day refused in pass 1 may go in pass 2, and must then leave the blocked list.
      blocked.erase(d.id);
      taken.insert(d.id);
      p.Frees += st.Bytes;
      need -= st.Bytes;
      // Taken before d.rows is overwritten. With 5 of 35 rows kept, an onFS of 700 becomes 100,
      // and pass 2 plans on that.
      const double scale = static_cast<double>(st.KeptRows) / static_cast<double>(std::max<int64_t>(d.rows, 1));
      std::map<std::string, int64_t> kept;
      for (const auto& ir : st.Indexes) {
        if (ir.Keep) kept[ir.Index] = ir.Rows;
      }
      d.counts = std::move(kept);
      d.rows = st.KeptRows;
      d.onFS = cut(static_cast<double>(d.onFS) * scale);
      d.size = cut(static_cast<double>(d.size) * scale);
      // Moved last, because the lines above still read the step.
      p.Steps.push_back(std::move(st));
    }
  }
  // The map is keyed by YYYYMMDD, so the blocked days come out oldest first.
  for (const auto& [id, why] : blocked) p.Blocked.push_back(dayOf(id) + ": " + why);
  p.Enough = need < 1;
  if (p.Steps.empty()) {
    p.Note = "no day may go: today is never rolled off, and every older day holds only events the settings keep";
  }
  return out;
}

std::string Plan::Summary() const {
  if (Steps.empty()) return Note.empty() ? "nothing may be rolled off" : Note;
  int64_t moves = 0, drops = 0;
  // Any action other than a move counts as a delete.
  for (const auto& s : Steps) (s.Action == kActionMove ? moves : drops)++;
  std::vector<std::string> parts;
  if (moves > 0) parts.push_back(fmt::format("move {} day(s) to the cold tier", moves));
  if (drops > 0) parts.push_back(fmt::format("delete {} day(s)", drops));
  std::string out = fmt::format("{} ({} to {}), freeing about {} of the {} needed", fmt::join(parts, " and "),
                                Steps.front().Day, Steps.back().Day, Human(Frees), Human(Need));
  if (!Enough) out += "; that is not enough to reach the target, and ingestion stays halted until there is room";
  return out;
}

}  // namespace orvanel::guard
