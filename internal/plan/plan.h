// The planner: one parsed search becomes one Plan, at most one ClickHouse SQL
// text carrying the commands from the first one on for as long as the SQL
// builder takes them, followed by the in-process steps of the rest. The
// planner never talks to ClickHouse itself; subsearches and JSON-path probes
// go through the two callbacks of its options.
//
//   plan::Options o;
//   o.Indexes = {"*"};
//   auto p = plan::Build(*spl::Parse("index=web | eval a=1"), o);
//   if (p) fmt::print("{}", p->Describe());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/exec/step.h"
#include "internal/lookup/match/lookup.h"
#include "internal/spl/ast.h"
#include "internal/spl/commands.h"

namespace orvanel::plan {

// The request that goes with one subsearch or dataset run.
struct SubsearchLimits {
  int64_t Rows = 0;                   // 0: the runner's default
  std::chrono::nanoseconds Timeout{0};  // 0: the runner's default
  bool Dataset = false;               // a dataset of union or multisearch
};

using RunSubsearchFunc =
    std::function<base::Result<exec::Table>(const spl::Pipeline&, const SubsearchLimits&)>;
using PathsFunc = std::function<base::Result<std::vector<std::string>>(std::string_view sql,
                                                                      std::string_view pattern)>;

// One sourcetype's search-time rules, as the planner reads them; the ingest
// area makes one of its stored record (ingest::SearchTimeDefOf).
struct SearchTimeDef {
  std::string Sourcetype;
  std::vector<std::string> Extract;
  std::map<std::string, std::string> Aliases;
  std::map<std::string, std::string> Calculated;
  std::vector<std::shared_ptr<const spl::LookupCmd>> Lookups;
  std::vector<std::string> Fields;  // sorted, without repeats
};

// One resolved lookup: its fields, its ClickHouse copy (empty when there is
// no usable one), a reader of the whole table and its definition.
struct LookupRef {
  std::string Name;
  std::vector<std::string> Fields;
  std::string Table;
  std::function<base::Result<lookup::Table>()> Read;
  std::optional<lookup::Definition> Def;
};

// The lookup resolver the caller hands to the planner.
class Lookups {
 public:
  virtual ~Lookups() = default;
  virtual base::Result<LookupRef> Resolve(std::string_view name) = 0;
  // Forgets what it resolved, and any table it took to be in place on the
  // word of an earlier check rather than a fresh one; true when there was
  // such a table, so that a statement that failed on it may be planned and
  // run once more.
  virtual bool Recheck() { return false; }
};

// What a valid summary definition compiles to.
struct SummaryShape {
  std::string Kind;  // "stats" or "timechart"
  std::vector<std::string> By;
  std::string Template;  // the fill SQL of a full build
  std::vector<chsql::SummaryState> States;
  std::vector<std::string> Keys;
  std::vector<std::string> Indexes;  // sorted, never empty
  bool Viewable = false;  // the fill needs nothing but the events table
  std::string Why;        // why not, when not
};

// One summary table a search may read.
struct SummaryDef {
  std::string ID;
  std::string Name;
  std::string Query;
  std::string Span;
  std::string Table;   // what the search reads (a Distributed table over the shards)
  std::string Stored;  // the table each replica holds, unquoted, for the read's check; "": none
  std::string Template;
  std::vector<chsql::SummaryState> States;
  std::vector<chsql::TimeRange> Covered;  // an absent To is open to the future
  bool Days = false;                      // the table keeps day states too
};

// How a plan used a summary.
struct SummaryUse {
  std::string ID;
  std::string Name;
  std::string Span;  // the summary's own
  std::vector<chsql::TimeRange> Covered;  // read from the summary table
  std::vector<chsql::TimeRange> Raw;      // read from the events
  bool Explicit = false;                  // read through from
  std::vector<std::string> Merged;        // by-fields merged over
};

struct Options {
  std::string Database;  // "orvanel" when empty
  std::string Table;     // "events" when empty
  base::Time Now = base::kZeroTime;  // zero: the current time
  std::string DefaultEarliest;  // "-24h" when empty
  std::string DefaultLatest;    // "now" when empty
  int64_t EventLimit = 0;
  int64_t ResultLimit = 0;
  // The most rows the in-process steps may be fed; 0 or less: maxBuckets.
  int64_t RowCap = 0;
  std::optional<absl::TimeZone> TimeZone;  // absent: UTC
  std::vector<std::string> Indexes;
  std::vector<SearchTimeDef> SearchTime;
  std::string Cluster;
  RunSubsearchFunc RunSubsearch;  // absent: subsearches cannot run
  std::shared_ptr<plan::Lookups> Lookups;  // absent: no lookups
  PathsFunc Paths;
  std::function<base::Result<chsql::GeoIPDef>()> GeoIP;
  std::function<base::Result<chsql::IntelDef>()> Intel;
  std::function<base::Result<chsql::BaselineDef>(std::string_view name)> Baselines;
  std::vector<SummaryDef> Summaries;
  bool NoSummary = false;
  // The summary a summary read or fill works with; set only by the summary
  // paths.
  std::optional<chsql::Summary> summary;
  // Tests only: from this command of the search on (the first is 1, which
  // takes its search-time rules too), every command is refused as not
  // pushable; 0: off. The SQL-against-engine
  // comparison runs each case both ways.
  int ForceInProcessFrom = 0;
};

struct Plan {
  std::string SQL;  // empty for a dataset plan
  std::string Stopped;  // the command SQL stopped at and why, when one did
  // What the in-process steps need of the SQL's rows (exec::ReadsOf):
  // kPrefix, the SQL's own limits cut the answer; kFilter, the SQL is read
  // in blocks (SQLFor) until Want rows came through its filters; kAll, every
  // row.
  exec::Reads Reads = exec::Reads::kPrefix;
  // The most rows the SQL may hand the in-process steps, for kFilter and
  // kAll; 0 for kPrefix.
  int64_t FeedRows = 0;
  int64_t Want = 0;
  // The SQL with the limit of a block of n rows; SQL is the first block's.
  std::function<std::string(int64_t n)> SQLFor;
  std::vector<exec::StepPtr> Residual;  // post steps first, then in-process commands
  bool Events = false;
  bool SQLEvents = false;
  std::optional<chsql::Schema> Schema;
  base::Time Earliest = base::kZeroTime, Latest = base::kZeroTime;
  std::optional<absl::TimeZone> TimeZone;
  std::string Cluster;
  std::string OutputLookup;
  std::shared_ptr<const spl::OutputlookupCmd> Output;
  // The SQL joins a lookup keeping its matched rows only
  // (chsql::Builder::KeepsMatchedLookup).
  bool KeepsMatchedLookup = false;
  std::optional<SummaryUse> Summary;  // set by the summary paths only

  // The readable account of the plan, fixed line by line.
  std::string Describe() const;
};

base::Result<Plan> Build(const spl::Pipeline& p, Options opts);

// The larger of 100001 and twice the larger limit plus one.
int64_t maxBuckets(const Options& o);
// RowCap when set, else maxBuckets.
int64_t rowCap(const Options& o);

// Completes Now and the two default modifiers and gives the default range.
base::Result<std::pair<base::Time, base::Time>> timeRange(Options& o);

// ---- summaries ----

using ParseFunc = std::function<base::Result<spl::Pipeline>(std::string_view)>;

// A summary's span: a minute or more, dividing a day.
base::Result<std::chrono::nanoseconds> ValidSummarySpan(std::string_view span);
// Whether a summary may keep the states of the aggregation.
bool summaryAggOK(std::string_view func);
// The parsed search when its shape suits a summary.
base::Result<spl::Pipeline> summarySearchOf(std::string_view query, const ParseFunc& parse);
// The indexes a summary's first search command names, sorted, unique.
std::vector<std::string> SummaryIndexes(const spl::SearchCmd* s);
base::Result<std::vector<std::string>> SummaryIndexesOf(std::string_view query);
// The indexes a search command names when it holds nothing but index terms
// (index=a, index IN (a, b), index=a OR index=b, each without a pattern),
// sorted, unique; none otherwise.
std::vector<std::string> OnlyIndexes(const spl::SearchCmd* s);
// The indexes a search command's index terms name (as OnlyIndexes reads
// them), whatever other terms stand beside them, sorted, unique: every
// event it reads comes from one of them.
std::vector<std::string> NamedIndexes(const spl::SearchCmd* s);
// The statement telling which of names the events that the search command s
// reads (its terms and range, the account's indexes, the cluster's shards)
// hold: chsql::Builder::FinishIndexesPresent after its base.
base::Result<std::string> IndexesPresentSQL(const spl::SearchCmd& s, const std::vector<std::string>& names,
                                            Options o);
// The search compiled in build mode: its fill SQL and the builder that made it.
// read_clock, when given, tells whether the compile read Options::Now, on a
// failure too.
base::Result<std::pair<std::string, chsql::Builder>> compileFillParts(const Options& o, const spl::Pipeline& p,
                                                                      std::string_view span,
                                                                      const std::vector<chsql::TimeRange>& ranges,
                                                                      const std::vector<chsql::FillPart>& parts,
                                                                      bool* read_clock = nullptr);
base::Result<SummaryShape> compileSummary(std::string_view query, std::string_view span, const ParseFunc& parse,
                                          const Options& o);
// What a summary compile reads of o, as one text: equal texts compile a
// search alike. None when o carries a resolver or callback (lookups, paths,
// GeoIP, intel, baselines, subsearches, summaries), whose answers the text
// cannot name.
std::optional<std::string> compileKey(const Options& o);
base::Result<std::string> summaryFillParts(std::string_view query, std::string_view span,
                                           const std::vector<chsql::TimeRange>& ranges, const ParseFunc& parse,
                                           const std::vector<chsql::FillPart>& parts, const Options& o);

// Whether the summary would answer the query.
bool MatchesSummary(std::string_view query, const Options& o, const SummaryDef& def);
// MatchesSummary of many searches against many summaries under one set of
// options: each summary is read once, each search once per Matching, and a
// prefix's fill compiled once per summary search and span.
class SummaryMatcher {
 public:
  SummaryMatcher(const Options& o, std::vector<SummaryDef> defs);
  ~SummaryMatcher();
  SummaryMatcher(const SummaryMatcher&) = delete;
  SummaryMatcher& operator=(const SummaryMatcher&) = delete;
  // The positions of the summaries that would answer the query, in order.
  std::vector<size_t> Matching(std::string_view query) const;

 private:
  struct Defs;
  Options o_;
  std::unique_ptr<Defs> defs_;
};
// MatchesSummary of many searches against many summaries under one set of
// options, kept from call to call: a search's reading and its verdict over a
// summary (known by its expanded search, span and template) are reached
// once, and only what reads the clock or the search's range is checked again
// on each call. Macros are expanded on each call, so a changed macro makes a
// new search text. Shared between threads; give it options of which
// compileKey has a text.
class SummaryMatches {
 public:
  explicit SummaryMatches(const Options& o);
  ~SummaryMatches();
  SummaryMatches(const SummaryMatches&) = delete;
  SummaryMatches& operator=(const SummaryMatches&) = delete;
  // For each query, the positions in defs of the summaries that would answer
  // it at now (zero: the options' Now, else the current time), in order.
  std::vector<std::vector<size_t>> Matching(const std::vector<std::string_view>& queries,
                                            const std::vector<SummaryDef>& defs,
                                            base::Time now = base::kZeroTime) const;

 private:
  struct Memo;
  Options o_;
  std::unique_ptr<Memo> memo_;
};
// The covered ranges cut to whole buckets of the summary's span within the
// search's range (in), and the rest of that range (out).
std::pair<std::vector<chsql::TimeRange>, std::vector<chsql::TimeRange>> SplitCovered(
    const std::vector<chsql::TimeRange>& covered, base::Time start, base::Time end, std::chrono::nanoseconds span);
// Sorted, with overlapping and touching ranges merged.
std::vector<chsql::TimeRange> MergeRanges(const std::vector<chsql::TimeRange>& ranges);
// The plan description's lines of a summary use.
std::string describeSummary(const SummaryUse& u);

// A lookup's name as stored: trimmed, without ".csv", lower case, 1 to 63 of
// a-z, 0-9, "_" and "-", starting with a letter, digit or "_".
base::Result<std::string> cleanName(std::string_view name);

}  // namespace orvanel::plan
