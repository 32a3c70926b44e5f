// Google Benchmark's console table, keeping each run's mean real time by
// name, so that a bench can print its figure against the reference it ran
// beside it in the same process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace orvanel::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations > 0) times_[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
    }
  }
  // ours' mean time over ref's; none unless both ran.
  std::optional<double> Over(const std::string& ours, const std::string& ref) const {
    auto a = times_.find(ours), b = times_.find(ref);
    if (a == times_.end() || b == times_.end()) return std::nullopt;
    return a->second / b->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace orvanel::bench
