// Judging a load step by its measure reports: the checklist's limits, the
// reading of run.jsonl (or one indented report), the problems of a run and
// its table.
//
//   auto reports = bench::ReadReports(text);
//   for (const auto& p : bench::Check(*reports, {.Rate = 2800})) ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/bench/measure.h"

namespace orvanel::bench {

struct CheckOptions {
  double Rate = 0;       // the rate asked for; 0 skips the rate check
  double RateShare = 0;  // 0.9
  std::chrono::nanoseconds LagP95{0};  // 5 s
  int64_t MaxParts = 0;  // 100
  double MaxBuffer = 0;  // a minute at Rate, else 100000
  double SearchMs = 0;   // 5000

  CheckOptions withDefaults() const;
};

inline constexpr size_t kMaxReportLine = size_t{64} << 20;

// The reports of a run.jsonl, or of one indented report; at least one.
base::Result<std::vector<Report>> ReadReports(std::string_view input);
// The problems of the run, each "report N (hh:mm:ss): ..."; empty when it
// passes. reports holds at least one.
std::vector<std::string> Check(const std::vector<Report>& reports, const CheckOptions& opts);
// The table of the run, a line per report.
std::string Summary(const std::vector<Report>& reports);

// d rounded to a multiple of unit, halves away from zero (Go's Round).
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);
// "hh:mm:ss" of t in UTC.
std::string timeOfDay(absl::Time t);
// The fullest of a report's Vector buffers, 0 without any.
double fullestBuffer(const Report& r);

}  // namespace orvanel::bench
