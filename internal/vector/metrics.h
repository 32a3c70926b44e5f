// Vector's own metrics (the Prometheus exporter on a loopback address) and
// the outcome of a configuration change: Vector reloads by itself when its
// files change, and the engine tells from the start, reload and refusal
// counters whether it took the new configuration.
//
//   auto before = vector::ReadReloads(ctx, addr);
//   ... write the files ...
//   auto out = vector::AwaitReload(ctx, addr, before, "orvanel-vector.service", 10s, since);
//   out.state;   // "reloaded", "refused", "down" or "unknown"
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace orvanel::vector {

struct Metric {
  std::string Name;
  std::map<std::string, std::string> Labels;
  double Value = 0;
};

struct Reloads {
  double Starts = 0;
  double Reloaded = 0;
  double Refused = 0;
  double Uptime = 0;
  bool Known = false;
};

// One sample line read in place: the views point into the exposition.
struct SampleView {
  std::string_view Name;
  std::string_view LabelText;  // between the braces
  double Value = 0;
  // A label's value as ParseMetrics gives it (the last of a repeated key);
  // empty when absent.
  std::string_view Label(std::string_view key) const;
};

std::string MetricsURL(std::string_view address);
// The samples of a Prometheus text exposition; stops at a line over 1 MiB.
std::vector<Metric> ParseMetrics(std::string_view text);
// The same lines as ParseMetrics reads, without copying them: for readers
// of large expositions that keep a few names.
void EachSample(std::string_view text, const std::function<void(const SampleView&)>& fn);
base::Result<std::vector<Metric>> Scrape(const base::Context& ctx, std::string_view address);
// The exposition as the endpoint sent it (200 only).
base::Result<std::string> ScrapeText(const base::Context& ctx, std::string_view address);
// The same into a string the caller keeps from one scrape to the next (its
// room is reused); on failure it holds no whole body.
base::Status ScrapeTextInto(const base::Context& ctx, std::string_view address, std::string* into);
Reloads ReadReloads(const base::Context& ctx, std::string_view address);

struct ReloadOutcome {
  std::string state;
  std::string detail;  // Vector's error lines, "; "-joined
  Reloads last;
};
ReloadOutcome AwaitReload(const base::Context& ctx, std::string_view address, Reloads before,
                          std::string_view unit, std::chrono::milliseconds limit, base::Time since);

// The distinct ERROR lines of Vector's JSON log, at most 5.
std::vector<std::string> ErrorLines(std::string_view journal);

// The error lines a systemd unit logged since a time; journalctl by default,
// replaceable (tests).
using UnitErrorsFunc = std::function<std::vector<std::string>(const base::Context&,
                                                               std::string_view unit, base::Time)>;
UnitErrorsFunc& unitErrors();

}  // namespace orvanel::vector
