// A sizing run's step directories and what they show: each step read from its
// folder (step.json, run.jsonl, load.log, backup.json, restarts.txt), the
// figures of a step, whether it held or gave and why, and the three Markdown
// sections of `bench report`: sizing rows, details and the verdict.
//
//   auto step = bench::ReadStep("steps/2800");
//   auto reasons = bench::Gave(bench::Summarize(*step, opts), opts);
//   std::string md = bench::Rows(steps, host, profile, opts);
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/bench/check.h"
#include "internal/bench/measure.h"

namespace orvanel::bench {

struct BackupWindow {
  absl::Time Start = absl::UnixEpoch();
  absl::Time End = absl::UnixEpoch();
  double Seconds = 0;
  bool OK = false;
  std::string Error;
};
ORV_JSON(BackupWindow, F("start", &BackupWindow::Start), F("end", &BackupWindow::End),
         F("seconds", &BackupWindow::Seconds), F("ok", &BackupWindow::OK), F("error", &BackupWindow::Error, kOmitEmpty))

struct Step {
  std::string Name;
  double Rate = 0;
  double Burst = 0;
  std::string BurstEvery;
  std::string BurstFor;
  std::optional<absl::Time> Started;
  std::string StepDuration;
  int64_t Ignored = 0;
  double SentPerSecond = 0;
  std::vector<Report> Reports;
  std::optional<BackupWindow> Backup;
  std::optional<std::map<std::string, int64_t>> Restarts;
};

struct Range {
  double Min = 0;
  double Max = 0;
  Range add(bool first, double v) const { return first ? Range{v, v} : Range{std::min(Min, v), std::max(Max, v)}; }
};

struct StepSummary : Step {
  std::vector<Report> Steady;
  std::chrono::nanoseconds Span{0};
  int64_t Events = 0;
  int64_t Cores = 0;
  Range Indexed;
  bool Held = false;
  bool GeneratorShort = false;
  bool IngestShort = false;
  Range LagP50, LagP95, LagMax;
  double LagP95First = 0, LagP95Last = 0;
  Range InsertsPerSecond, RowsPerInsert;
  int64_t MaxParts = 0;
  int64_t MaxMerges = 0;
  double Rejected = 0;
  double Discarded = 0;
  double VectorErrors = 0;
  Range Buffer;
  double BufferFirst = 0, BufferLast = 0;
  int64_t BytesGrowth = 0;
  double BytesPerEvent = 0;
  double DiskPerDay = 0;
  double Compression = 0;
  std::map<std::string, Range> CPU;
  std::map<std::string, Range> Memory;
  double ClickHouseRSSFirst = 0, ClickHouseRSSLast = 0;
  Range Search;
  std::string Slowest;
  int64_t SearchesFailed = 0;
  int64_t SearchesCut = 0;
  double SearchDuringBackup = 0, LagP95DuringBackup = 0;
  double SearchOutsideBackup = 0, LagP95OutsideBackup = 0;
  int64_t ReportsDuringBackup = 0;
};

// One step directory; the first failure names its file.
base::Result<Step> ReadStep(const std::string& dir);
// The reports to keep, and how many came after the step's window.
std::pair<std::vector<Report>, int64_t> clipToWindow(const Step& step);
// The figures of a step, judged with opts at the step's own rate.
StepSummary Summarize(const Step& step, CheckOptions opts);
// Why the step gave, in a fixed order; empty when it held.
std::vector<std::string> Gave(const StepSummary& s, CheckOptions opts);

// The sections of `bench report`, each ending in a newline.
std::string Rows(const std::vector<Step>& steps, const std::string& host, const std::string& profile,
                 const CheckOptions& opts);
std::string Details(const std::vector<Step>& steps, const CheckOptions& opts);
std::string Verdict(const std::vector<Step>& steps, const CheckOptions& opts);

// Number texts of the reports and the search table.
std::string commas(double v);
std::string oneDecimal(double v);
std::string ms(double milliseconds);
std::string bytesHuman(int64_t n);
std::string pctRange(double min, double max);
std::string roundDuration(std::chrono::nanoseconds d);
std::string plural(int64_t n);

}  // namespace orvanel::bench
