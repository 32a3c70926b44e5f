// One reading of a running installation under load, the measure report: what
// was stored in a recent window and how late, how ClickHouse copes, what
// Vector's counters say, what the services' processes use, and how long a set
// of searches takes. A run.jsonl of a load step holds one Report a line.
//
//   auto procs = bench::watchProcesses(ctx, "/proc", std::chrono::seconds(10));
//   std::string line = json::Marshal(report).value();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/value.h"
#include "internal/json/json.h"

namespace orvanel::bench {

inline constexpr std::string_view kLagNote = "send to stored; times with whole seconds read up to 1 s high";

struct IngestFigures {
  int64_t Events = 0;
  double PerSecond = 0;
  std::map<std::string, int64_t> ByIndex;
  double LagAvgMs = 0;
  double LagP50Ms = 0;
  double LagP95Ms = 0;
  double LagP99Ms = 0;
  double LagMaxMs = 0;
  std::string LagNoteSec;
};
ORV_JSON(IngestFigures, F("events", &IngestFigures::Events), F("per_second", &IngestFigures::PerSecond),
         F("by_index", &IngestFigures::ByIndex), F("lag_avg_ms", &IngestFigures::LagAvgMs),
         F("lag_p50_ms", &IngestFigures::LagP50Ms), F("lag_p95_ms", &IngestFigures::LagP95Ms),
         F("lag_p99_ms", &IngestFigures::LagP99Ms), F("lag_max_ms", &IngestFigures::LagMaxMs),
         F("lag_note", &IngestFigures::LagNoteSec))

struct ClickHouseFigures {
  int64_t Inserts = 0;
  double InsertsPerSecond = 0;
  double RowsPerInsert = 0;
  int64_t ActiveParts = 0;
  int64_t MaxPartsInPart = 0;
  int64_t Merges = 0;
  int64_t DelayedInserts = 0;
  int64_t RejectedInserts = 0;
  int64_t BytesOnDisk = 0;
  double Compression = 0;
  int64_t DiskFree = 0;
  int64_t DiskTotal = 0;
  int64_t MemoryUsed = 0;
  std::map<std::string, std::string> Errors;  // system table to why it could not be read
};
ORV_JSON(ClickHouseFigures, F("inserts", &ClickHouseFigures::Inserts),
         F("inserts_per_second", &ClickHouseFigures::InsertsPerSecond),
         F("rows_per_insert", &ClickHouseFigures::RowsPerInsert), F("active_parts", &ClickHouseFigures::ActiveParts),
         F("max_parts_in_partition", &ClickHouseFigures::MaxPartsInPart),
         F("merges_running", &ClickHouseFigures::Merges), F("delayed_inserts", &ClickHouseFigures::DelayedInserts),
         F("rejected_inserts", &ClickHouseFigures::RejectedInserts),
         F("bytes_on_disk", &ClickHouseFigures::BytesOnDisk), F("compression_ratio", &ClickHouseFigures::Compression),
         F("disk_free", &ClickHouseFigures::DiskFree), F("disk_total", &ClickHouseFigures::DiskTotal),
         F("memory_used", &ClickHouseFigures::MemoryUsed), F("errors", &ClickHouseFigures::Errors, kOmitEmpty))

// Vector's counters since it started.
struct VectorFigures {
  double Received = 0;
  double Sent = 0;
  double Discarded = 0;
  double Errors = 0;
  std::map<std::string, double> BufferEvents;  // component id to events waiting
  std::map<std::string, double> BufferBytes;
  std::string Error;  // why the metrics could not be read
};
ORV_JSON(VectorFigures, F("received_events", &VectorFigures::Received), F("sent_events", &VectorFigures::Sent),
         F("discarded_events", &VectorFigures::Discarded), F("errors", &VectorFigures::Errors),
         F("buffer_events", &VectorFigures::BufferEvents),
         F("buffer_bytes", &VectorFigures::BufferBytes), F("error", &VectorFigures::Error, kOmitEmpty))

struct Process {
  std::string Name;
  int64_t PID = 0;
  double CPUPercent = 0;  // of one processor over the sample
  int64_t RSS = 0;        // bytes
};
ORV_JSON(Process, F("name", &Process::Name), F("pid", &Process::PID), F("cpu_percent", &Process::CPUPercent),
         F("rss", &Process::RSS))

struct Timing {
  std::string Query;
  double Ms = 0;
  int64_t Rows = 0;
  std::string LimitedBy;
  std::string Error;
};
ORV_JSON(Timing, F("query", &Timing::Query), F("ms", &Timing::Ms), F("rows", &Timing::Rows),
         F("limited_by", &Timing::LimitedBy, kOmitEmpty), F("error", &Timing::Error, kOmitEmpty))

// One reading; a line of run.jsonl.
struct Report {
  absl::Time At = absl::UnixEpoch();
  std::string Window;  // "5m0s"
  int64_t Cores = 0;
  IngestFigures Ingest;
  ClickHouseFigures ClickHouse;
  std::optional<VectorFigures> Vector;
  std::vector<Process> Processes;
  std::string ProcessError;
  std::string SearchAs;
  bool SearchBounded = false;
  std::vector<Timing> Searches;
};
ORV_JSON(Report, F("at", &Report::At), F("window", &Report::Window), F("cores", &Report::Cores, kOmitEmpty),
         F("ingest", &Report::Ingest), F("clickhouse", &Report::ClickHouse),
         F("vector", &Report::Vector, kOmitEmpty), F("processes", &Report::Processes, kNullIfEmpty),
         F("process_error", &Report::ProcessError, kOmitEmpty), F("search_as", &Report::SearchAs),
         F("search_bounded", &Report::SearchBounded), F("searches", &Report::Searches, kNullIfEmpty))

// The processes of the services, by the short name the kernel reports, as
// they are shown; others are not watched.
std::string_view shownProcessName(std::string_view comm);
// Two snapshots of the process table under root, sample apart (or until ctx
// ends): the services' processes of the second, with their processor share
// over the sample and resident memory, sorted by name and id.
base::Result<std::vector<Process>> watchProcesses(const base::Context& ctx, const std::string& root,
                                                  std::chrono::nanoseconds sample);

// ClickHouse result values as numbers: integers as they are, floats
// truncated, decimal texts parsed (0 when they do not), anything else 0;
// toFloat gives 0 for nan and the infinities too.
int64_t toInt(const ch::Value& v);
double toFloat(const ch::Value& v);

// An SQL string literal: single quotes, backslashes doubled, quotes escaped.
std::string lit(std::string_view s);

// 2n lower-case hexadecimal digits of n bytes of the system's random source.
std::string randomHex(size_t n);

}  // namespace orvanel::bench

#include "internal/bench/searcher.h"
#include "internal/ch/client.h"
#include "internal/limits/limits.h"
#include "internal/vector/metrics.h"

namespace orvanel::bench {

struct MeasureOptions {
  const ch::Client* Client = nullptr;        // required: the engine's account
  const ch::Client* SearchClient = nullptr;  // Client when unset
  limits::Limits Limits;                     // all zero: the defaults
  std::string Database;                      // required
  std::chrono::nanoseconds Window{0};        // 5 minutes
  std::chrono::nanoseconds Sample{0};        // 10 seconds
  std::string VectorMetrics;                 // empty: Vector is not read
  std::vector<std::string> Searches;         // empty: the default six
  std::string Proc;                          // "/proc"
  SearchFunc Run;                            // none: each search fails with kNoRunner
};

extern const std::vector<std::string> kDefaultSearches;

// One reading; only the ingest and lag queries end it with an error.
base::Result<Report> Measure(const base::Context& ctx, MeasureOptions o);

// Vector's counters of a metrics exposition's samples.
VectorFigures figuresOf(const std::vector<vector::Metric>& samples);
// Vector's counters from its metrics endpoint; a failure is kept in Error.
VectorFigures vectorFigures(const base::Context& ctx, const std::string& url);

}  // namespace orvanel::bench
