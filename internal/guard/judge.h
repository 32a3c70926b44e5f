// Judging a sample: one Resource per filesystem and one for memory, each
// "ok", "warning" or "critical", with hysteresis, a fill-rate forecast and
// the sentence that describes it to people.
//
//   guard::tracker t;                                     // one per resource id, kept between ticks
//   guard::Resource r = guard::judgeFS(t, now, fs, settings);
//   if (r.Level == guard::kCritical) log(guard::Sentence(r));
//   auto all = guard::Judge(now, sample, settings);       // without history
//
// Every function takes the time it judges at; none reads a clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/guard/probe.h"
#include "internal/guard/settings.h"
#include "internal/json/json.h"

namespace re2 {
class RE2;
}

namespace orvanel::guard {

// "ok", "warning" or "critical".
using Level = std::string;
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kCritical = "critical";

// One judged resource.
struct Resource {
  std::string ID;    // a filesystem's Key, or "memory"
  std::string Kind;  // "disk" or "memory"
  std::string Name;  // a filesystem's Mount, or "memory"
  std::vector<Use> Uses;
  int64_t Total = 0;
  int64_t Used = 0;
  int64_t Free = 0;
  double Pct = 0;  // one decimal
  guard::Level Level;
  base::Time Since = base::kZeroTime;
  guard::Thresholds Thresholds;
  double RatePerMin = 0;  // whole bytes a minute; negative while it empties
  std::optional<double> FullInMin;
  bool Early = false;
  std::vector<std::string> Disks;
  int64_t EventsBytes = 0;
  int64_t LargestDay = 0;
  int64_t Pending = 0;
  bool Headroom = false;
  std::optional<guard::Memory> Memory;
  std::string Error;
  bool Grace = false;  // set by the guard core only
  bool operator==(const Resource&) const = default;
};
ORV_JSON_NAMED(Resource, "guard.Resource", F("id", &Resource::ID), F("kind", &Resource::Kind),
               F("name", &Resource::Name), F("uses", &Resource::Uses, kOmitEmpty), F("total", &Resource::Total),
               F("used", &Resource::Used), F("free", &Resource::Free), F("pct", &Resource::Pct),
               F("level", &Resource::Level), F("since", &Resource::Since),
               F("thresholds", &Resource::Thresholds), F("rate_per_min", &Resource::RatePerMin, kOmitEmpty),
               F("full_in_min", &Resource::FullInMin, kOmitEmpty), F("early", &Resource::Early, kOmitEmpty),
               F("disks", &Resource::Disks, kOmitEmpty), F("events_bytes", &Resource::EventsBytes, kOmitEmpty),
               F("largest_day", &Resource::LargestDay, kOmitEmpty), F("pending", &Resource::Pending, kOmitEmpty),
               F("headroom", &Resource::Headroom), F("memory", &Resource::Memory, kOmitEmpty),
               F("error", &Resource::Error, kOmitEmpty), F("grace", &Resource::Grace, kOmitEmpty))

// One measurement of a filesystem's use.
struct point {
  base::Time at = base::kZeroTime;
  int64_t used = 0;
};

// What the guard core keeps per resource id between judgements.
struct tracker {
  guard::Level level;  // "" before the first judgement
  base::Time since = base::kZeroTime;
  base::Time earlyAt = base::kZeroTime;  // the last forecast within the early minutes; zero when none
  std::vector<point> points;             // the last 3 minutes, oldest first
};

// Every filesystem of the sample, then memory (when it has a total or an
// error), each with a fresh tracker: no hysteresis, no forecast.
std::vector<Resource> Judge(base::Time now, const Sample& sample, const Settings& s);
Resource judgeFS(tracker& t, base::Time now, const FS& f, const Settings& s);
Resource judgeMemory(tracker& t, base::Time now, const guard::Memory& m, const Settings& s);
// The least-squares slope of the last 180 s of points in bytes a minute, or
// nullopt without a forecast.
std::optional<double> rate(const std::vector<point>& points, base::Time now);
guard::Level nextLevel(std::string_view previous, double pct, const Thresholds& t, bool early);
// Rounded to one decimal, halves away from zero.
double round1(double v);

// Byte counts in words: "1023 B", "1.0 KiB", "1.5 MiB", ... "1.0 PiB".
std::string Human(int64_t n);
std::string Sentence(const Resource& r);
// The labels ordered by their weight (stable; unknown labels last).
std::vector<std::string> byWeight(const std::vector<std::string>& labels);
// "a", "a and b", "a, b and c", "a, b, c and 2 more"; repeats dropped.
std::string joinShort(const std::vector<std::string>& labels);
// ^[0-9]{8}$, the name of a day partition.
const re2::RE2& dayPattern();

}  // namespace orvanel::guard
