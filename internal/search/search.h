// The search runner: the entry through which every search runs. It parses
// the text, plans it, runs the plan's SQL under the search's query id, byte
// cap and settings, turns the answer into a table, passes it through the
// in-process steps and gives back the rows with their stages, or an error
// that tells a refused query (QueryError), a ClickHouse limit (LimitError)
// and a search stopped from outside (StoppedError).
//
//   search::Options o;
//   o.QueryID = "q42";
//   o.Killer = engineClient;
//   o.Indexes = {"web"};
//   auto r = search::Run(ctx, searchClient, "index=web error", o);
//   if (!r) {
//     if (auto* s = base::As<search::StoppedError>(r.error())) ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/exec/value.h"
#include "internal/ingest/sourcetype.h"
#include "internal/json/json.h"
#include "internal/plan/plan.h"

namespace orvanel::search {

// The cause with which a caller cancels a running search.
inline constexpr base::Kind ErrCancelled{"cancelled", "cancelled"};

struct SubsearchLimits {
  int64_t Rows = 0;                      // 10000 when 0 or less
  std::chrono::nanoseconds Timeout{0};   // 60 s when 0 or less
  int64_t Depth = 0;                     // 3 when 0 or less
  SubsearchLimits withDefaults() const;
};

struct Options {
  std::string Database;
  std::string Earliest;  // "-24h" when empty
  std::string Latest;    // "now" when empty
  int64_t Limit = 0;     // most events; 0: no limit
  base::Time Now = base::kZeroTime;
  std::optional<absl::TimeZone> TimeZone;
  std::string QueryID;  // empty: no ids and no kills
  std::optional<ch::Client> Killer;
  // Called when a killed statement was still in system.processes at the end
  // of the kill's deadline: the caller keeps counting the search against its
  // caps until gone answers true (gone asks ClickHouse again, and kills again).
  std::function<void(std::function<bool()> gone)> Linger;
  // Ends when the engine begins to stop: from then a kill sends its KILL
  // once, briefly, and waits for nothing. Absent: never.
  std::optional<base::Context> Stopping;
  int64_t TableRows = 0;
  int64_t MaxBytes = 0;
  // The most rows the in-process steps may be fed (limits::Limits'
  // ClickHouseResultRows, the number the search profile allows); 0: the
  // planner's default.
  int64_t RowCap = 0;
  std::vector<std::string> Indexes;
  std::vector<plan::SearchTimeDef> SearchTime;
  std::shared_ptr<plan::Lookups> Lookups;  // absent: no lookups
  ch::Settings Settings;
  // The search profile's time limit, sent as max_execution_time; 0: none sent.
  std::chrono::nanoseconds Timeout{0};
  std::string Cluster;
  SubsearchLimits Subsearch;
  std::function<base::Result<chsql::GeoIPDef>()> GeoIP;
  std::function<base::Result<chsql::IntelDef>()> Intel;
  std::function<base::Result<chsql::BaselineDef>(std::string_view name)> Baselines;
  std::vector<plan::SummaryDef> Summaries;  // summary tables the search may read
  bool NoSummary = false;
  // Told once a plan reads a summary, a subsearch's too, before it is read,
  // with the table its replicas hold (SummaryDef's Stored), for the caller
  // to check them. Absent: not told.
  std::function<void(const base::Context&, std::string_view table)> ReadsTable;
  int ForceInProcessFrom = 0;  // tests only: see plan::Options
};

struct Stage {
  std::string Name;
  std::string Detail;
  std::optional<int64_t> Rows;
  double MS = 0;
};
ORV_JSON(Stage, F("name", &Stage::Name), F("detail", &Stage::Detail, kOmitEmpty),
         F("rows", &Stage::Rows, kOmitEmpty), F("ms", &Stage::MS))

// "1 command", "3 commands".
std::string Count(int64_t n, std::string_view noun);
// Rows below 0 are absent; the time in whole microseconds over 1000.
Stage NewStage(std::string name, std::string detail, int64_t rows, std::chrono::nanoseconds took);

struct Result {
  std::string Query;
  std::vector<std::string> Columns;
  std::vector<exec::Row> Rows;
  bool Events = false;
  bool Limited = false;
  std::string LimitedBy;  // "bytes", "rows", "events" or empty
  std::string SQL;
  std::vector<std::string> Residual;
  base::Time Earliest = base::kZeroTime, Latest = base::kZeroTime;
  std::chrono::nanoseconds Elapsed{0};
  std::vector<Stage> Stages;
  std::string OutputLookup;
  std::shared_ptr<const spl::OutputlookupCmd> Output;
  std::optional<plan::SummaryUse> Summary;  // how a summary answered, if one did
};

// The three errors travel as details of a base::Error that keeps its cause's
// kinds and details, so the ClickHouse answer stays reachable.
struct QueryError : base::Detail {
  base::Error Err;
  std::string SQL;
};
struct LimitError : base::Detail {
  // "scan", "time", "memory", "result", "setting"; "rows" and "bytes" when
  // the in-process steps would have had only part of their rows.
  std::string Limit;
  base::Error Err;
  std::string SQL;
};
struct StoppedError : base::Detail {
  std::string Reason;  // "client_closed", "timeout", "cancelled"
  std::string QueryID;
  bool Killed = false;
  std::optional<base::Error> KillErr;
  // ClickHouse still showed the statement when the kill's deadline passed.
  bool StillRunning = false;
  base::Error Err;
  std::string Why;
};

base::Result<Result> Run(const base::Context& ctx, const ch::Client& client, std::string_view query,
                         const Options& opts);
// The indexes an answer's search names in its first command (index=a,
// index IN (a, b), beside any other terms) that its rows do not already show
// to be there: those IndexNotes asks about.
std::vector<std::string> CheckedIndexes(const Result& r);
// For each of CheckedIndexes that has no events in the search's range, the
// sentence saying it may not exist, whatever the answer holds (a count of 0,
// a chart of empty buckets, no rows). One query counts them by index, under
// the same options. The engine's answer carries these in its messages; the
// command line prints them.
base::Result<std::vector<std::string>> IndexNotes(const base::Context& ctx, const ch::Client& client,
                                                  const Result& r, const Options& opts);
// Parses and plans as Run would, subsearches included, without the main query.
base::Result<plan::Plan> Plan(const base::Context& ctx, const ch::Client& client, std::string_view query,
                              const Options& opts);

// ClickHouse's own default sizes, and the most statement text a search
// sends (a 10,000-row subsearch of long values fits).
inline constexpr int64_t kDefaultQuerySize = 262144;
inline constexpr int64_t kDefaultAstElements = 50000;
inline constexpr int64_t kMaxQuerySize = int64_t{64} << 20;

// The settings of a query of a run: the caller's, the time limit, text and
// AST sizes for the statement, and the replica settings on a cluster.
ch::Settings QuerySettings(const Options& opts, std::string_view sql = {});
// The setting that turns ClickHouse's runtime join filters off.
inline constexpr std::string_view kJoinRuntimeFilters = "enable_join_runtime_filters";
// QuerySettings for a statement of the plan: a join keeping only the matched
// lookup rows goes without the runtime join filter, which evaluates the key
// of every event before the join and costs more than the rows it drops.
// Only where the server has the setting: an older one refuses an unknown one.
ch::Settings PlanSettings(const base::Context& ctx, const ch::Client& client, const Options& opts,
                          const plan::Plan& pl, std::string_view sql);

// The answer as a table; with events set the `fields` column is spread.
exec::Table ToTable(const ch::Result& r, bool events);

// The definitions of the sourcetypes that have search-time rules.
std::vector<plan::SearchTimeDef> SearchTimeDefs(const std::vector<ingest::Sourcetype>& sourcetypes);

// ---- timeline and field summary ----

struct Bucket {
  base::Time Time = base::kZeroTime;
  int64_t Count = 0;
};
ORV_JSON(Bucket, F("time", &Bucket::Time), F("count", &Bucket::Count))

struct ValueCount {
  std::string Value;
  int64_t Count = 0;
};
ORV_JSON(ValueCount, F("value", &ValueCount::Value), F("count", &ValueCount::Count))

struct FieldSummary {
  std::string Name;
  int64_t Count = 0;
  std::vector<ValueCount> Values;
  int64_t Total = 0;
};
ORV_JSON(FieldSummary, F("name", &FieldSummary::Name), F("count", &FieldSummary::Count),
         F("values", &FieldSummary::Values), F("distinct", &FieldSummary::Total))

// Counts the events of the search's first command over time.
base::Result<std::vector<Bucket>> Timeline(const base::Context& ctx, const ch::Client& client,
                                           std::string_view query, const Options& opts);
// The fields of a result with their most frequent values (at most max each).
std::vector<FieldSummary> Summarize(const Result& r, int64_t max);

}  // namespace orvanel::search
