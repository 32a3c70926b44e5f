// The search routes: POST /api/search runs one search while the client
// waits, admitted in a fixed order (the role's limits, the request's
// defaults, the search limiter) and answered with the whole result;
// GET /api/searches lists the running searches and DELETE
// /api/searches/{id} cancels one. searchErrorBody is the one mapping of a
// search's failure to its answer, shared by every path that runs searches.
//
//   search::api::Deps d;
//   d.SearchClient = searchClient;
//   d.Limiter = limits::New(cfg.Limits);
//   search::api::Register(srv.router(), std::make_shared<search::api::Deps>(std::move(d)));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/limits/limiter.h"
#include "internal/limits/limits.h"
#include "internal/lookup/engine.h"
#include "internal/plan/plan.h"
#include "internal/search/search.h"
#include "internal/server/handler.h"
#include "internal/server/reply.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::auth {
class Store;
}

namespace orvanel::ingest {
class Store;
struct Sourcetype;
struct SearchTime;
}  // namespace orvanel::ingest

namespace orvanel::search::api {

// The request body of POST /api/search.
struct SearchRequest {
  std::string Query;
  std::string Earliest;
  std::string Latest;
  int64_t Limit = 0;
  bool Timeline = false;
  bool Fields = false;
  std::string TZ;
  bool History = false;
  bool NoSummary = false;
};
ORV_JSON(SearchRequest, F("query", &SearchRequest::Query), F("earliest", &SearchRequest::Earliest),
         F("latest", &SearchRequest::Latest), F("limit", &SearchRequest::Limit),
         F("timeline", &SearchRequest::Timeline), F("fields", &SearchRequest::Fields), F("tz", &SearchRequest::TZ),
         F("history", &SearchRequest::History), F("no_summary", &SearchRequest::NoSummary, kOmitEmpty))

// The answer of a search that ran.
struct SearchResponse {
  std::string Query;
  bool Events = false;
  std::vector<std::string> Columns;
  json::Value Rows = json::Value::NewArray();
  int64_t Count = 0;
  bool Limited = false;
  std::string LimitedBy;
  base::Time Earliest = base::kZeroTime, Latest = base::kZeroTime;
  double ElapsedMS = 0;
  std::string SQL;
  std::vector<std::string> Residual;
  std::vector<Bucket> Timeline;
  std::vector<FieldSummary> Fields;
  std::vector<Stage> Stages;
  std::optional<plan::SummaryUse> Summary;  // the summary that answered
  std::vector<std::string> Messages;
  // Not in JSON.
  exec::Table Table;
  std::vector<std::string> Indexes;
  bool Stored = false;  // read back from the kept results
  bool Shared = false;  // read back and shared

  json::Value ToJSON() const&;
  json::Value ToJSON() &&;

 private:
  json::Value toJSON(json::Value rows) const;
};

using Actor = server::requestActor;

// Search-time definitions in force for an actor; absent: none.
using SearchTimeFunc = std::function<std::vector<plan::SearchTimeDef>(const Actor&)>;
// Whoever keeps finished searches in the caller's history.
class HistoryRecorder {
 public:
  virtual ~HistoryRecorder() = default;
  virtual void Record(const server::Request& r, const SearchRequest& req, const SearchResponse& resp) = 0;
};
// The job manager's counts, for the running-searches list.
struct JobCounts {
  int64_t Queued = 0, Running = 0, Kept = 0;
};

// The hourly figures of each account, read from the query log and kept for
// 10 seconds; entries are replaced, never removed.
struct quotaUse {
  int64_t Searches = 0;
  int64_t Rows = 0;
  base::Time Oldest = base::kZeroTime;  // zero: none counted
  base::Time at = base::kZeroTime;      // when read
};
struct QuotaCache {
  std::mutex mu;
  std::map<std::string, quotaUse> use;  // guarded by mu
};

inline constexpr base::Kind kErrQuota{"quota", "over the hourly search quota", base::Category::kBusy};

// An hourly quota reached, attached to the base::Error (kind kErrQuota).
struct QuotaError : base::Detail {
  std::string User;
  std::string Quota;  // "searches_per_hour" or "rows_per_hour"
  int64_t Used = 0;
  int64_t Limit = 0;
  std::chrono::nanoseconds RetryAfter{0};
};

// One ClickHouse node a search may run on, as the cluster's replica picker
// knows it.
struct Replica {
  std::string Node;
  bool Local = false;
  std::string Shard, Addr;
  bool Drained = false;
  std::optional<ch::Client> Client;  // the engine's own client to the node
  std::optional<ch::Client> Search;  // the search account's client to it
  // Set when the picker fell back to a replica that is not in step: the
  // answer's message naming the node and how far it is behind.
  std::string OutOfStep;
};

// The cluster's replica picker; absent on a single host.
class Picker {
 public:
  virtual ~Picker() = default;
  // The replica a whole-cluster search runs on.
  virtual Replica Pick() = 0;
  // The same for a search whose answer says when it may be partial: the
  // pick checked at this moment, OutOfStep set when it cannot be.
  virtual Replica PickConfirmed(const base::Context&) { return Pick(); }
  // For a search that also reads a replicated table besides the events (a
  // summary's), once its plan says so: the note of an answer whose replicas
  // of that table may lack rows, "" when none may. node: the pick's.
  virtual std::string TableConfirmed(const base::Context&, std::string_view /*node*/, std::string_view /*table*/) {
    return "";
  }
  // Whether searches must read every shard.
  virtual bool ReadsShards() = 0;
  virtual std::optional<Replica> Find(std::string_view node) = 0;
};

// The searches running on a node the picker chose: search id to node name.
class BoundSearches {
 public:
  void Enter(const std::string& id, const std::string& node);
  void Leave(const std::string& id);
  std::optional<std::string> Node(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;  // guarded by mu_
};

// The enrichment resolvers of one search, bound to the node it runs on
// ("local" when none) and whether it reads every shard. Each is absent
// while its subsystem is not part of this engine, and the SQL builder then
// says what is missing.
using GeoIPResolver = std::function<base::Result<chsql::GeoIPDef>(std::string_view node, bool shards)>;
// The threat-intelligence resolver is made once per search, under the
// search's context, with the node's clients: what it gives is asked by every
// ioc step and by the results' enrichment, and resolves only once.
using IntelResolver = std::function<std::function<base::Result<chsql::IntelDef>()>(
    const base::Context& ctx, std::string_view node, const std::optional<ch::Client>& client,
    const std::optional<ch::Client>& search, bool shards)>;
using BaselineResolver = std::function<base::Result<chsql::BaselineDef>(
    std::string_view id, std::string_view user, const std::vector<std::string>& indexes, std::string_view node)>;
// The summaries an account may read over its indexes; absent: none.
using SummariesFunc =
    std::function<std::vector<plan::SummaryDef>(std::string_view user, const std::vector<std::string>& indexes)>;

struct Deps {
  std::optional<ch::Client> Client;        // kills, and the quota's query log
  std::optional<ch::Client> SearchClient;  // empty: Client
  std::string Database;
  std::shared_ptr<limits::Limiter> Limiter;
  // Ends when the engine begins to stop (the server's stopping); absent: never.
  std::optional<base::Context> Stopping;
  limits::Limits Limits;                 // unset fields from the defaults
  int64_t MaxEvents = 0;                 // 0: 10000
  std::chrono::nanoseconds Timeout{0};   // 0: the default limits' engine time-out
  int JobsPerUser = 0;                   // 0 or less: 50
  std::shared_ptr<auth::Store> Auth;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  SearchTimeFunc SearchTime;  // absent: searchTime over Ingest
  std::shared_ptr<ingest::Store> Ingest;  // the sourcetypes; absent: none
  // Merges the actor's field extractions into the sourcetypes; absent: none
  // are kept, the sourcetypes are searched as they are.
  std::function<std::vector<ingest::Sourcetype>(std::vector<ingest::Sourcetype>, const Actor&)> Extractions;
  std::shared_ptr<HistoryRecorder> History;
  std::function<JobCounts()> Jobs;  // absent: zeros
  std::shared_ptr<Picker> Replicas;    // absent: one server
  std::shared_ptr<BoundSearches> Bound;  // made by Register when absent
  // The lookup resolver of one search on the node it runs on; absent: no
  // lookups ("no lookups are available here").
  std::function<std::shared_ptr<plan::Lookups>(const base::Context&, const Actor&, std::string_view node,
                                               bool shards)>
      Lookups;
  // The lookups an outputlookup writes into; absent: the write is refused.
  std::shared_ptr<const lookup::Engine> LookupWriter;
  GeoIPResolver GeoIP;
  IntelResolver Intel;
  BaselineResolver Baselines;
  SummariesFunc Summaries;
  std::function<void(const plan::SummaryUse&)> NoteSummaryUse;  // absent: uses are not counted
  std::shared_ptr<QuotaCache> Quotas;  // made by Register when absent
};

void Register(server::Router& router, std::shared_ptr<Deps> d);

// A failed search's answer as it was first served, carried by a job read
// back from the kept results.
struct keptError : base::Detail {
  int Status = 0;
  std::string Kind;
  std::string Error;
  json::Value::Object Detail;
};

// The status and body of a failed search.
std::pair<int, json::Value::Object> searchErrorBody(const base::Error& err);
void searchError(server::ResponseWriter& w, const base::Error& err);

// A zone by IANA name; empty and "UTC" in any case give none.
base::Result<std::optional<absl::TimeZone>> timeZone(std::string_view name);
// Trims the query, fills the range and the limit; gives the zone.
base::Result<std::optional<absl::TimeZone>> normalizeSearch(const Deps& d, SearchRequest& req, int64_t max_events);
// POST /api/search for an already decoded request: the caller's limits,
// quota and slot, extra recorded in the search's audit event.
void serveSearch(const Deps& d, server::ResponseWriter& w, server::Request& r, const server::Details* extra,
                 SearchRequest req);
// Runs one admitted search for an actor and builds its answer.
base::Result<SearchResponse> runSearch(const Deps& d, const base::Context& ctx,
                                       const std::optional<absl::TimeZone>& zone, const std::string& id,
                                       const server::Details* extra, const SearchRequest& req, const Actor& actor);
// The row as its JSON object, times in UTC with milliseconds.
json::Value jsonRow(const exec::Row& row);

// The search-time definitions in force for the actor: every sourcetype's
// rules with the actor's extractions merged in. Never fails: a store that
// cannot be read is logged and searched without.
std::vector<plan::SearchTimeDef> searchTime(const Deps& d, const Actor& actor);
// The fields the rules add to one event: extractions and aliases, then the
// calculated fields in name order over the event with those.
std::map<std::string, json::Value> searchTimePreview(const ingest::SearchTime& rules,
                                                     const std::map<std::string, json::Value>& event);

}  // namespace orvanel::search::api
