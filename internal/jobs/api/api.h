// The versioned jobs API: searches submitted as jobs that run outside the
// request (POST /api/v1/jobs), their views, progress, results, cancellation
// and deletion, and the API's index and OpenAPI document. The job manager is
// made here with the engine's settings; the search area's deps give the one
// search path (normalisation, quotas, runSearch, the error mapping).
//
//   jobs::api::Deps d;
//   d.Search = searchDeps;  // shared with search::api::Register
//   auto area = jobs::api::New(std::move(d));
//   srv.SetJobsCloser([area](auto t) { area->Close(t); });
//   jobs::api::Register(srv.router(), area);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ch/client.h"
#include "internal/jobs/jobs.h"
#include "internal/json/json.h"
#include "internal/search/api/api.h"
#include "internal/server/handler.h"
#include "internal/server/reply.h"

namespace orvanel::jobs::api {

using search::api::SearchRequest;
using search::api::SearchResponse;

// How far a running job's ClickHouse work has come.
struct JobProgress {
  int64_t ReadRows = 0;
  int64_t ReadBytes = 0;
  int64_t TotalRows = 0;
  int64_t Memory = 0;
  double ElapsedMS = 0;
};
ORV_JSON(JobProgress, F("read_rows", &JobProgress::ReadRows), F("read_bytes", &JobProgress::ReadBytes),
         F("total_rows", &JobProgress::TotalRows, kOmitEmpty), F("memory_bytes", &JobProgress::Memory),
         F("elapsed_ms", &JobProgress::ElapsedMS))

struct JobError {
  int64_t Status = 0;
  std::string Kind;
  std::string Error;
  std::optional<json::Value> Detail;
};
ORV_JSON(JobError, F("status", &JobError::Status), F("kind", &JobError::Kind), F("error", &JobError::Error),
         F("detail", &JobError::Detail, kOmitEmpty))

struct JobResultSummary {
  bool Events = false;
  std::vector<std::string> Columns;
  int64_t Count = 0;
  bool Limited = false;
  std::string LimitedBy;
  double ElapsedMS = 0;
  std::vector<std::string> Messages;  // the answer's, such as a replica out of step
};
ORV_JSON(JobResultSummary, F("events", &JobResultSummary::Events), F("columns", &JobResultSummary::Columns),
         F("count", &JobResultSummary::Count), F("limited", &JobResultSummary::Limited),
         F("limited_by", &JobResultSummary::LimitedBy, kOmitEmpty),
         F("elapsed_ms", &JobResultSummary::ElapsedMS), F("messages", &JobResultSummary::Messages, kOmitEmpty))

struct JobView {
  std::string ID;
  std::string State;
  std::string User;
  std::string Via;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  int64_t Limit = 0;
  std::string TZ;
  bool Fields = false;
  bool Timeline = false;
  int64_t TTLSeconds = 0;
  base::Time Created = base::kZeroTime;
  std::optional<base::Time> Started, Finished, Expires;
  int64_t QueueAhead = 0;
  std::optional<JobProgress> Progress;
  std::optional<JobError> Error;
  std::optional<JobResultSummary> Result;
  std::string Results;
  bool Kept = false;
  bool ResultExpired = false;
  bool Shared = false;
  std::string SharedBy;
  std::optional<base::Time> SharedAt, SharedUntil;
};
ORV_JSON(JobView, F("id", &JobView::ID), F("state", &JobView::State), F("user", &JobView::User),
         F("via", &JobView::Via), F("query", &JobView::Query), F("earliest", &JobView::Earliest),
         F("latest", &JobView::Latest), F("limit", &JobView::Limit), F("tz", &JobView::TZ, kOmitEmpty),
         F("fields", &JobView::Fields), F("timeline", &JobView::Timeline), F("ttl_s", &JobView::TTLSeconds),
         F("created", &JobView::Created), F("started", &JobView::Started, kOmitEmpty),
         F("finished", &JobView::Finished, kOmitEmpty), F("expires", &JobView::Expires, kOmitEmpty),
         F("queue_ahead", &JobView::QueueAhead), F("progress", &JobView::Progress, kOmitEmpty),
         F("error", &JobView::Error, kOmitEmpty), F("result", &JobView::Result, kOmitEmpty),
         F("results", &JobView::Results, kOmitEmpty), F("kept", &JobView::Kept, kOmitEmpty),
         F("result_expired", &JobView::ResultExpired, kOmitEmpty), F("shared", &JobView::Shared, kOmitEmpty),
         F("shared_by", &JobView::SharedBy, kOmitEmpty), F("shared_at", &JobView::SharedAt, kOmitEmpty),
         F("shared_until", &JobView::SharedUntil, kOmitEmpty))

// The share record of a shared job.
struct jobShare {
  std::string By;
  base::Time At = base::kZeroTime;
  base::Time Until = base::kZeroTime;
  base::Time Expires = base::kZeroTime;
  int64_t Rows = 0;
  int64_t Bytes = 0;

  // This share when it is live at t, else none.
  std::optional<jobShare> activeOrNil(base::Time t) const;
};
ORV_JSON(jobShare, F("by", &jobShare::By), F("at", &jobShare::At), F("until", &jobShare::Until),
         F("expires", &jobShare::Expires), F("rows", &jobShare::Rows), F("bytes", &jobShare::Bytes))

// Marks the view as shared; none leaves it unchanged.
void applyShare(JobView& v, const std::optional<jobShare>& share);

// The error of a job read back from the kept results (a search::api::keptError,
// which the search error body serves as it was first served).
base::Error makeKeptError(JobError e);

// A job as the kept-result store holds it.
struct keptJob {
  JobView View;
  jobs::Owner Owner;
  SearchRequest Request;
  std::optional<SearchResponse> Result;  // the summary, no rows
  bool RowsStored = false;
  std::vector<std::string> Indexes;
  std::optional<jobShare> Share;
};

inline constexpr base::Kind ErrNoSuchKeptJob{"no_such_kept_job", "no such kept job", base::Category::kNotFound};

// The kept-result store in ClickHouse.
class KeptStore {
 public:
  virtual ~KeptStore() = default;
  virtual base::Status save(const base::Context& ctx, const jobs::Snapshot& s) = 0;
  // ErrNoSuchKeptJob when absent.
  virtual base::Result<keptJob> get(const base::Context& ctx, const std::string& id) = 0;
  // The newest kept jobs of an account (empty: all).
  virtual base::Result<std::vector<keptJob>> list(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Status remove(const base::Context& ctx, const std::string& id, const std::string& owner) = 0;
  virtual base::Result<std::vector<json::Value>> rows(const base::Context& ctx, const std::string& id,
                                                      int64_t offset, int64_t count, bool shared) = 0;
  // Each stored row text in order; fn false stops.
  virtual base::Status stream(const base::Context& ctx, const std::string& id, bool shared,
                              const std::function<bool(std::string_view)>& fn) = 0;
};

// The node each search bound to a cluster node runs on.
class BoundSearches {
 public:
  void Set(const std::string& id, const std::string& node);
  void Remove(const std::string& id);
  std::optional<std::string> Node(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;  // guarded by mu_
};

// Gives the engine's client to a cluster node by name.
class ReplicaFinder {
 public:
  virtual ~ReplicaFinder() = default;
  virtual std::optional<ch::Client> Find(const std::string& node) = 0;
};

struct Deps {
  std::shared_ptr<search::api::Deps> Search;  // the search area's
  std::string Version;
  bool KeepJobs = false;
  std::shared_ptr<KeptStore> Kept;  // absent: jobs live in memory only
  std::shared_ptr<BoundSearches> Bound;
  std::shared_ptr<ReplicaFinder> Replicas;
  // Runs background work of the server (goBackground).
  std::function<void(std::function<void(base::Context)>)> Background;
  // Settings of the manager that the engine leaves to its defaults; tests set them.
  jobs::Config Manager;
};

// A job found for a reader.
struct jobRead {
  Snapshot snap;
  std::optional<jobShare> share;  // active
  bool shareLooked = false;
  bool viaShare = false;  // readable only because it is shared
};

Snapshot keptSnapshot(base::Time now, const keptJob& k);
bool ownsJob(const server::principal* p, const Snapshot& s);
bool readsShared(const server::principal* p);

// The area: its deps and the one job manager.
class Area {
 public:
  explicit Area(Deps d);
  ~Area();
  const Deps& deps() const { return d_; }
  const std::shared_ptr<jobs::Manager>& manager() const { return m_; }
  void Close(std::chrono::nanoseconds d) { m_->Close(d); }

  // The handlers' parts, public for the tests.
  JobView jobView(const jobs::Snapshot& s) const;
  JobView jobViewFor(const server::principal* p, const jobs::Snapshot& s) const;
  std::map<std::string, JobProgress> jobProgress(const base::Context& ctx, const std::vector<std::string>& ids) const;
  struct found {
    std::optional<keptJob> kept;
    Snapshot snap;
  };
  std::optional<found> findJob(const server::Request& r, const std::string& id) const;
  std::optional<jobShare> shareOf(const server::Request& r, const std::string& id) const;
  std::optional<Snapshot> visibleJob(const server::Request& r, const std::string& id) const;
  std::optional<jobRead> readableJob(const server::Request& r, const std::string& id) const;
  // On false the 403 answer is written.
  bool mayRead(server::ResponseWriter& w, const server::Request& r, jobRead* jr, const SearchResponse& resp) const;
  JobView keptView(const server::principal* p, const Snapshot& s, const std::optional<jobShare>& share) const;
  base::Result<std::any> runJob(const base::Context& ctx, const jobs::Job& job) const;
  void jobFinished(const base::Context& ctx, const jobs::Snapshot& s) const;

  const logx::Logger& log() const;

 private:
  Deps d_;
  std::shared_ptr<jobs::Manager> m_;
};

std::shared_ptr<Area> New(Deps d);

// The owner record of a job submitted for the request's caller.
jobs::Owner ownerOf(const server::Request& r);
// Runs one search to its end as the request's caller, through the job
// manager: the caller's role limits, hourly quota, job cap and index list
// apply, and the job is deleted on every way out. The wait ends with ctx.
base::Result<SearchResponse> runAs(const Area& a, const base::Context& ctx, const server::Request& r,
                                   std::string query, std::string earliest, std::string latest, int64_t limit);
// Submits the search for owner with the time to live and waits for its end
// with ctx; a job still queued or running when ctx ends is cancelled
// ("the search did not finish in time (queued)"), and the job is deleted
// on every way out. runAs and the dashboards' panel searches share it.
base::Result<SearchResponse> submitAndWait(const Area& a, const base::Context& ctx, SearchRequest req,
                                           std::chrono::nanoseconds ttl, jobs::Owner owner);
// Further commands over a done search's rows, in process: what a job's
// search endpoint runs, and how a dashboard's drawing slices a base search
// for the panels that extend it, as the page does.
base::Result<SearchResponse> searchJobResult(const base::Context& ctx, const limits::Limits& lim,
                                             const SearchResponse& job, const std::string& query,
                                             const std::optional<absl::TimeZone>& zone);
// The kept-result store in the client's database, or beside the state store's
// documents in meta_database when that names one and they are there.
std::shared_ptr<KeptStore> NewKeptStore(ch::Client client, std::shared_ptr<logx::Logger> log,
                                        std::string meta_database = {});
// The view of a job as the manager holds it.
JobView jobViewOf(const Snapshot& s);
void Register(server::Router& router, std::shared_ptr<Area> a);

JobError jobError(const base::Error& err);
// A cell or JSON value as a number; anything else 0.
double num(const ch::Value& v);
double num(const json::Value& v);
// One cell's CSV text.
std::string csvCell(const json::Value& v);
// A page of rows as CSV.
void writeCSV(server::ResponseWriter& w, const std::vector<std::string>& columns,
              const std::vector<json::Value>& rows);

}  // namespace orvanel::jobs::api
