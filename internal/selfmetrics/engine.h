// What the engine reports to its self-metrics collector each cycle: the
// searches running, the search jobs waiting and running, and the listener
// firewall's counts per scope with the refusals Vector's side counted.
//
//   selfmetrics::EngineSources src{.Limiter = lim, .Jobs = [m] { return m->Status(); },
//                                  .FirewallCounts = ..., .VectorRefusals = ...};
//   opts.Engine = [src] { return selfmetrics::ReadEngineStats(src); };
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/jobs/jobs.h"
#include "internal/limits/limiter.h"
#include "internal/selfmetrics/collector.h"

namespace orvanel::selfmetrics {

struct EngineSources {
  std::shared_ptr<const limits::Limiter> Limiter;  // none: no search counted
  std::function<jobs::Status()> Jobs;              // none: no job counted
  // A copy of the listener firewall guard's counts since the engine started;
  // none: the engine runs no listener firewall.
  std::function<std::map<std::string, FirewallCount>()> FirewallCounts;
  // The connections Vector's side of the firewall refused, per scope; none:
  // the engine does not manage Vector.
  std::function<base::Result<std::map<std::string, int64_t>>(const base::Context&)> VectorRefusals;
  std::chrono::milliseconds VectorLimit{2000};
};

// Each source read once; the firewall map is new on every call.
EngineStats ReadEngineStats(const EngineSources& s);

}  // namespace orvanel::selfmetrics
