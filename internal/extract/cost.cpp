/*
 * Times an extraction's regexes, and for the json method its JSON decoding, on sample events and
 * turns the result into a grade, warnings and sentences. EstimateCost collects the warnings,
 * measures, and hands the figures to costAt, which grades them and calls costWords last. Times
 * stay in nanoseconds per event until the formatters choose a unit. Calculated fields are counted
 * but not timed.
 */
#include "internal/extract/cost.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/extract/detect.h"
#include "internal/extract/preview.h"

namespace orvanel::extract {

namespace {

// Lower bounds of the medium and high grades in nanoseconds per event, both inclusive: 4000 is
// already medium and 20000 already high.
constexpr double kMedium = 4000, kHigh = 20000;
constexpr int kMaxPasses = 2000;
constexpr auto kMeasureFor = std::chrono::milliseconds(20);

}  // namespace

void parseJSONText(std::string_view event) {
  auto v = firstJSONObject(event);
  (void)v;
}

double measureNs(const Compiled& c, const std::vector<std::string>& samples) {
  if (samples.empty()) return 0;
  using Clock = std::chrono::steady_clock;
  const bool json = c.X.Method == "json";
  std::vector<int> groups;
  // One slot more than the capturing groups, for the whole match. Asking for all groups makes RE2
  // do the submatch work that a plain yes or no would skip.
  for (const auto& re : c.regexes) groups.push_back(re->NumberOfCapturingGroups() + 1);
  // Starting at 1 keeps the shared match buffer non-empty when there are no regexes.
  int most = 1;
  for (int g : groups) most = std::max(most, g);
  std::vector<re2::StringPiece> m(most);
  int64_t best = 0;
  const auto began = Clock::now();
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // The first pass runs in full whatever it takes, so there is a figure to return; the time
    // limit is checked between passes and not within one.
    if (pass > 0 && Clock::now() - began >= kMeasureFor) break;
    const auto t0 = Clock::now();
    for (const auto& s : samples) {
      for (size_t i = 0; i < c.regexes.size(); ++i) {
        c.regexes[i]->Match(s, 0, s.size(), RE2::UNANCHORED, m.data(), groups[i]);
      }
      if (json) parseJSONText(s);
    }
    const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    // The minimum is kept because interruptions by other work can only make a pass slower.
    if (pass == 0 || took < best) best = took;
  }
  // The floor of 1 ns keeps a measured result above 0, which is left to mean no samples. A best
  // pass of 3000 ns over 2 samples gives 1500.
  return static_cast<double>(std::max<int64_t>(best, 1)) / static_cast<double>(samples.size());
}

std::string fmtNs(double ns) {
  // The unit is chosen before rounding, so 999999 prints as 1000.0 microseconds and not as 1.0 ms.
  if (ns >= 1000000) return fmt::format("{:.1f} ms", ns / 1000000);
  if (ns >= 1000) return fmt::format("{:.1f} microseconds", ns / 1000);
  return fmt::format("{:.0f} ns", ns);
}

std::string fmtCount(double n) {
  if (n >= 1e9) return fmt::format("{:.1f} billion", n / 1e9);
  if (n >= 1000000) return fmt::format("{:.1f} million", n / 1000000);
  if (n >= 10000) return fmt::format("{:.0f} thousand", n / 1000);
  if (n >= 1000) {
    // Rounds to a whole number before splitting off the thousands: 1999.6 becomes 2000 and prints
    // as 2,000. The zero padding makes 1005 print as 1,005.
    const int64_t r = static_cast<int64_t>(n + 0.5);
    return fmt::format("{},{:03d}", r / 1000, r % 1000);
  }
  return fmt::format("{:.0f}", n);
}

std::string fmtSecs(double s) {
  if (s >= 3600) return fmt::format("{:.1f} hours", s / 3600);
  if (s >= 60) return fmt::format("{:.1f} minutes", s / 60);
  if (s >= 1) return fmt::format("{:.1f} seconds", s);
  return "under a second";
}

// Level, NsPerEvent and CPUPerDay must be filled in before this call. A level other than high or
// medium is worded as cheap, and a day figure of 0 drops the sentence about the whole day.
std::string costWords(const Cost& c) {
  const std::string subject = c.Regexes == 1 && c.Calculated == 0 ? "its regex" : "the extraction";
  std::string out = fmt::format("About {} per event for {}, measured here on the samples.", fmtNs(c.NsPerEvent), subject);
  if (c.EventsPerDay > 0) {
    out += fmt::format(" The sourcetype receives about {} events a day, so a search over a whole day of them spends "
                       "about {} of CPU on it, shared among the nodes that hold them.",
                       fmtCount(c.EventsPerDay), fmtSecs(c.CPUPerDay));
  }
  if (c.Level == "high") {
    out += " That is expensive: every search over these events pays it.";
  } else if (c.Level == "medium") {
    out += " That is acceptable; the notes below say what would make it cheaper.";
  } else {
    out += " That is cheap.";
  }
  return out;
}

Cost costAt(int64_t regexes, int64_t calculated, std::vector<Warning> warnings, double ns, double events_per_day) {
  Cost c{.NsPerEvent = ns, .Regexes = regexes, .Calculated = calculated, .EventsPerDay = events_per_day};
  if (ns >= kHigh) {
    c.Level = "high";
  } else if (ns >= kMedium || !warnings.empty()) {
    // A pattern warning lifts a fast extraction to medium but not to high.
    c.Level = "medium";
  } else {
    c.Level = "low";
  }
  // Added after grading and for times that are already high, so this warning does not influence
  // the level.
  if (ns >= kHigh) {
    warnings.push_back(Warning{"slow-measured",
                               fmt::format("It takes {} per event on these samples, which is slow: anchor each regex "
                                           "on fixed text near the value and avoid .* where a class like [^ ]+ will do.",
                                           fmtNs(ns)),
                               -1});
  }
  c.Warnings = std::move(warnings);
  // Nanoseconds to seconds: 2.5 million events at 500 ns take 1.25 seconds of CPU a day.
  c.CPUPerDay = events_per_day * ns / 1e9;
  c.Words = costWords(c);
  return c;
}

Cost EstimateCost(const Compiled& c, const std::vector<std::string>& samples, double events_per_day) {
  std::vector<Warning> warnings;
  for (size_t i = 0; i < c.rules.Extract.size(); ++i) {
    // The index in the search-time list travels with each warning, so a reader can tell which
    // pattern it is about.
    auto w = regexWarnings(c.rules.Extract[i], static_cast<int64_t>(i));
    warnings.insert(warnings.end(), w.begin(), w.end());
  }
  const int64_t regexes = static_cast<int64_t>(c.regexes.size());
  // Nine regexes are the first count that warns. This warning stands after those of the patterns
  // and before the one for slow time that costAt may add.
  if (regexes > 8) {
    warnings.push_back(Warning{"many-regexes",
                               fmt::format("{} regexes: each one is another pass over every event. Fewer keys, or one "
                                           "regex for all the fields, costs less.",
                                           regexes),
                               -1});
  }
  return costAt(regexes, static_cast<int64_t>(c.calc.size()), std::move(warnings), measureNs(c, samples),
                events_per_day);
}

}  // namespace orvanel::extract
