// The search benchmark: what the events table's skip indexes save. Needle
// events carrying a rare word and a phrase are planted across the table's
// time span; four searches then run over everything the table holds, with
// skip indexes off and on, and the query log tells how much each read.
//
//   auto report = bench::Search(ctx, {.Client = &client, .Database = "orvanel", .Run = runner});
//   std::cout << bench::FormatSearch(*report);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/bench/measure.h"
#include "internal/bench/searcher.h"

namespace orvanel::bench {

struct SearchOptions {
  const ch::Client* Client = nullptr;        // required: the engine's account
  const ch::Client* SearchClient = nullptr;  // Client when unset
  limits::Limits Limits;                     // all zero: the defaults
  std::string Database;                      // required
  int64_t Needles = 0;                       // 3
  int64_t Repeat = 0;                        // 3
  std::string Common;                        // "error"
  bool Clean = true;  // delete the planted events afterwards: a benchmark leaves no rows behind
  SearchFunc Run;  // none: every run fails with kNoRunner
};

struct SearchRun {
  double Ms = 0;  // the median of the runs
  int64_t Rows = 0;
  int64_t ReadRows = 0;
  int64_t ReadBytes = 0;
  int64_t Granules = 0;
  std::string Error;
};
ORV_JSON(SearchRun, F("ms", &SearchRun::Ms), F("rows", &SearchRun::Rows), F("read_rows", &SearchRun::ReadRows),
         F("read_bytes", &SearchRun::ReadBytes), F("granules", &SearchRun::Granules),
         F("error", &SearchRun::Error, kOmitEmpty))

struct NeedleResult {
  std::string Query;
  std::string Kind;
  std::string Form;
  SearchRun Off;
  SearchRun On;
};
ORV_JSON(NeedleResult, F("query", &NeedleResult::Query), F("kind", &NeedleResult::Kind),
         F("form", &NeedleResult::Form), F("indexes_off", &NeedleResult::Off), F("indexes_on", &NeedleResult::On))

struct SearchReport {
  absl::Time At = absl::UnixEpoch();
  int64_t Rows = 0;
  absl::Time From = absl::UnixEpoch();
  absl::Time To = absl::UnixEpoch();
  int64_t Days = 0;
  int64_t Bytes = 0;
  int64_t Granules = 0;
  std::vector<std::string> Indexes;
  int64_t Planted = 0;
  std::string PlantedIndex;
  bool Cleaned = false;
  std::vector<NeedleResult> Results;
};
ORV_JSON(SearchReport, F("at", &SearchReport::At), F("rows", &SearchReport::Rows), F("from", &SearchReport::From),
         F("to", &SearchReport::To), F("days", &SearchReport::Days), F("bytes", &SearchReport::Bytes),
         F("granules", &SearchReport::Granules), F("indexes", &SearchReport::Indexes, kNullIfEmpty),
         F("planted", &SearchReport::Planted), F("planted_index", &SearchReport::PlantedIndex),
         F("cleaned", &SearchReport::Cleaned, kOmitEmpty), F("results", &SearchReport::Results, kNullIfEmpty))

// The report, or an error; when only the clean-up failed, both (the report
// is then not to be printed).
std::pair<std::optional<SearchReport>, base::Status> Search(const base::Context& ctx, SearchOptions o);
std::string FormatSearch(const SearchReport& r);

std::string runCell(const SearchRun& run, int64_t table_granules);
std::string faster(const SearchRun& off, const SearchRun& on);
// Not empty and only ASCII letters and digits.
bool isWord(std::string_view s);
// The median of the times: the one at place count/2 once sorted.
double median(std::vector<double> ms);

}  // namespace orvanel::bench
