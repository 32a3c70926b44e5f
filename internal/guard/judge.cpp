/*
 * Turns measurements of filesystems and memory into levels, and levels into sentences. judgeFS and
 * judgeMemory fill a Resource, get a level from nextLevel and hand it to Settle, which stores it
 * in the tracker, where the next judgement finds it as the previous level. For disks the tracker
 * also keeps recent points, from which rate takes the fill speed, and the time of the last early
 * forecast. Hysteresis and forecasts therefore need the same tracker for the same resource, judged
 * in time order.
 */
#include "internal/guard/judge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

namespace orvanel::guard {
namespace {

constexpr absl::Duration kWindow = absl::Seconds(180);

int weightOf(std::string_view label) {
  static const std::map<std::string, int, std::less<>> weights = {
      {"ClickHouse's data", 0},   {"Vector's buffer", 1},      {"the engine's data", 2},
      {"the nightly backups", 3}, {"ClickHouse's backups", 4}, {"the logs", 5},
  };
  auto it = weights.find(label);
  // 9 exceeds every listed weight, so unknown labels sort last; a new entry must stay below it.
  return it == weights.end() ? 9 : it->second;
}

std::string G(double v) { return base::FormatFloat(v, 'g'); }

// A level for an unmeasured resource: what the tracker holds, else ok from now.
void KeepLevel(const tracker& t, base::Time now, Resource& r) {
  if (!t.level.empty()) {
    r.Level = t.level;
    r.Since = t.since;
  } else {
    r.Level = kOK;
    r.Since = now;
  }
}

// Since moves only when the level differs from the stored one. A new tracker holds "", so its
// first judgement stamps now.
void Settle(tracker& t, base::Time now, const Level& level, Resource& r) {
  if (level != t.level) {
    t.level = level;
    t.since = now;
  }
  r.Level = t.level;
  r.Since = t.since;
}

}  // namespace

const re2::RE2& dayPattern() {
  static const re2::RE2 pattern("^[0-9]{8}$");
  return pattern;
}

double round1(double v) { return std::round(v * 10) / 10; }

// The order of the tests decides. With Warn 80, Critical 90 and Resume 85, a critical resource
// stays critical at 86, drops to warning at 85 and holds that until it is at 78 or less. An early
// forecast lifts 82 to critical but does nothing at 79.
Level nextLevel(std::string_view previous, double u, const Thresholds& t, bool early) {
  if (u >= t.Critical) return Level(kCritical);
  if (previous == kCritical && u > t.Resume) return Level(kCritical);
  if (early && u >= t.Warn) return Level(kCritical);
  if (u >= t.Warn) return Level(kWarning);
  if ((previous == kWarning || previous == kCritical) && u > t.Warn - 2) return Level(kWarning);
  return Level(kOK);
}

std::optional<double> rate(const std::vector<point>& points, base::Time now) {
  // Each point's x once (time arithmetic is the cost here), on the stack for
  // a tracker's 37 points; then the textbook two passes.
  constexpr size_t kInline = 64;
  double xs_inline[kInline], ys_inline[kInline];
  std::vector<double> xs_heap, ys_heap;
  double* xs = xs_inline;
  double* ys = ys_inline;
  if (points.size() > kInline) {
    xs_heap.resize(points.size());
    ys_heap.resize(points.size());
    xs = xs_heap.data();
    ys = ys_heap.data();
  }
  size_t n = 0;
  for (const point& p : points) {
    const absl::Duration d = p.at - now;
    if (-d > kWindow) continue;
    xs[n] = absl::ToDoubleMinutes(d);
    ys[n] = static_cast<double>(p.used);
    ++n;
  }
  // xs[0] is the oldest kept point, given input in time order. Fewer than three points, or none at
  // least a minute old, give no forecast.
  if (n < 3 || xs[0] > -1) return std::nullopt;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) mx += xs[i], my += ys[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (xs[i] - mx) * (xs[i] - mx);
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  // Points that all share one time have no spread in x, and the division would be 0/0.
  if (sxx == 0) return std::nullopt;
  return sxy / sxx;
}

Resource judgeFS(tracker& t, base::Time now, const FS& f, const Settings& s) {
  Resource r;
  r.ID = f.Key;
  r.Kind = "disk";
  r.Name = f.Mount;
  r.Uses = f.Uses;
  r.Total = f.Total;
  r.Used = f.Used;
  r.Free = f.Avail;
  r.Thresholds = s.Disk;
  r.Disks = f.Disks;
  r.EventsBytes = f.EventsBytes;
  r.LargestDay = f.LargestDay;
  r.Pending = f.Pending;
  r.Error = f.Error;
  r.Headroom = true;
  // Nothing was measured: leave before a point of 0 bytes enters the history and bends the slope.
  // An error beside a known total is still judged.
  if (!f.Error.empty() && f.Total == 0) {
    KeepLevel(t, now, r);
    return r;
  }
  r.Pct = round1(f.Pct());

  t.points.push_back({now, f.Used});
  // The point just added has age 0, so one is always found; cutting everything before it relies on
  // the oldest-first order.
  auto stale = std::find_if(t.points.begin(), t.points.end(), [&](const point& p) { return now - p.at <= kWindow; });
  t.points.erase(t.points.begin(), stale);

  bool early = false;
  if (auto slope = rate(t.points, now)) {
    r.RatePerMin = std::round(*slope);
    if (*slope > 0) {
      r.FullInMin = round1(static_cast<double>(f.Avail) / *slope);
      if (s.EarlyMinutes > 0 && *r.FullInMin <= static_cast<double>(s.EarlyMinutes)) {
        early = true;
        t.earlyAt = now;
      }
    }
  }
  // An early forecast counts for EarlyMinutes after it was last made, so one flat reading doesn't
  // drop the level at once.
  if (!early && s.EarlyMinutes > 0 && !base::IsZeroTime(t.earlyAt) &&
      now - t.earlyAt < absl::Minutes(s.EarlyMinutes)) {
    early = true;
  }
  if (f.LargestDay > 0 && 1.1 * static_cast<double>(f.LargestDay) > static_cast<double>(f.Avail)) {
    r.Headroom = false;
  }
  Level level = nextLevel(t.level, r.Pct, s.Disk, early);
  if (level == kOK && !r.Headroom) level = kWarning;
  r.Early = early && level == kCritical && r.Pct < s.Disk.Critical;
  Settle(t, now, level, r);
  // A forecast that didn't lead to critical, as at 79% with Warn at 80, is forgotten here rather
  // than held.
  if (level != kCritical) t.earlyAt = base::kZeroTime;
  return r;
}

Resource judgeMemory(tracker& t, base::Time now, const guard::Memory& m, const Settings& s) {
  Resource r;
  r.ID = r.Kind = r.Name = "memory";
  r.Headroom = true;
  r.Total = m.Total;
  r.Used = m.Total - m.Available;
  r.Free = m.Available;
  r.Thresholds = s.Memory;
  r.Memory = m;
  r.Error = m.Error;
  if (m.Total == 0) {
    KeepLevel(t, now, r);
    return r;
  }
  r.Pct = round1(m.Pct());
  Settle(t, now, nextLevel(t.level, r.Pct, s.Memory, false), r);
  return r;
}

std::vector<Resource> Judge(base::Time now, const Sample& sample, const Settings& s) {
  std::vector<Resource> out;
  out.reserve(sample.FS.size() + 1);
  for (const FS& f : sample.FS) {
    tracker t;
    out.push_back(judgeFS(t, now, f, s));
  }
  if (sample.Memory.Total > 0 || !sample.Memory.Error.empty()) {
    tracker t;
    out.push_back(judgeMemory(t, now, sample.Memory, s));
  }
  return out;
}

std::string Human(int64_t n) {
  if (n >= -1023 && n <= 1023) return fmt::format("{} B", n);
  double q = static_cast<double>(n);
  for (const char* unit : {"KiB", "MiB", "GiB", "TiB"}) {
    // 1572864 becomes 1536 KiB, then 1.5 MiB. After the last round q is in TiB, hence the one
    // further division below.
    q /= 1024;
    if (std::abs(q) < 1024) return fmt::format("{:.1f} {}", q, unit);
  }
  return fmt::format("{:.1f} PiB", q / 1024);
}

std::string Sentence(const Resource& r) {
  if (r.Kind == "memory") {
    if (r.Memory && r.Memory->ClickHousePct() > r.Memory->HostPct()) {
      return fmt::format("ClickHouse uses {:.1f}% of its memory limit ({} of {}; critical at {}%)",
                         r.Memory->ClickHousePct(), Human(r.Memory->ClickHouseUsed),
                         Human(r.Memory->ClickHouseLimit), G(r.Thresholds.Critical));
    }
    return fmt::format("memory is {:.1f}% used (critical at {}%)", r.Pct, G(r.Thresholds.Critical));
  }
  std::string what;
  if (!r.Uses.empty()) {
    std::vector<std::string> labels;
    labels.reserve(r.Uses.size());
    for (const Use& u : r.Uses) labels.push_back(u.What);
    what = " (" + joinShort(byWeight(labels)) + ")";
  }
  std::string out = fmt::format("the filesystem at {}{} is {:.1f}% full, {} free (critical at {}%)", r.Name, what,
                                r.Pct, Human(r.Free), G(r.Thresholds.Critical));
  // While an earlier forecast is only being held, FullInMin can be empty, and the clause is left
  // out.
  if (r.Early && r.FullInMin) {
    // From 1.5 up the number prints as 2 or more, so "minutes" fits.
    if (*r.FullInMin < 1.5) {
      out += ", and at the rate it fills it is full within a minute or two";
    } else {
      out += fmt::format(", and at the rate it fills it is full in about {:.0f} minutes", *r.FullInMin);
    }
  }
  return out;
}

std::vector<std::string> byWeight(const std::vector<std::string>& labels) {
  std::vector<std::string> out = labels;
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return weightOf(a) < weightOf(b); });
  return out;
}

std::string joinShort(const std::vector<std::string>& labels) {
  // The views point into labels, which outlives them; the result is a copy. First occurrences keep
  // their order, so the caller's sorting picks the three that are named.
  std::vector<std::string_view> seen;
  for (const auto& l : labels) {
    if (std::find(seen.begin(), seen.end(), l) == seen.end()) seen.push_back(l);
  }
  if (seen.empty()) return "";
  if (seen.size() == 1) return std::string(seen[0]);
  if (seen.size() <= 3) {
    std::string out(seen[0]);
    for (size_t i = 1; i + 1 < seen.size(); ++i) out += fmt::format(", {}", seen[i]);
    return out + fmt::format(" and {}", seen.back());
  }
  return fmt::format("{}, {}, {} and {} more", seen[0], seen[1], seen[2], seen.size() - 3);
}

}  // namespace orvanel::guard
