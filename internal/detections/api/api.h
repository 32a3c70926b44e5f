// The detections as an area of the engine: the routes under /api/detections
// that list, show, change, delete, import and test detections and replace
// the user's logsource rows, and the view every route shows a detection as.
//
//   detections::api::Register(router, std::make_shared<const detections::api::Deps>(
//       detections::api::Deps{.Detections = store, .Saved = searches, .States = states, ...}));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/detections/store.h"
#include "internal/json/json.h"
#include "internal/saved/model.h"
#include "internal/saved/scheduler_types.h"
#include "internal/server/handler.h"

namespace orvanel::auth {
class Store;
}
namespace orvanel::jobs::api {
class Area;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::server {
class Auditor;
}

namespace orvanel::detections::api {

struct Deps {
  std::shared_ptr<detections::Store> Detections;  // absent without a data directory
  std::shared_ptr<saved::Store> Saved;
  // The scheduler's states and whether a search runs now; absent: no scheduler.
  std::function<std::map<std::string, saved::State>()> States;
  std::function<bool(std::string_view id)> Running;
  // Checks a saved search's alert actions (chat and paging destinations);
  // absent: every chat and paging action is refused as naming no destination.
  std::function<base::Status(const saved::Search&)> CheckActions;
  // Why events of a sourcetype are not parsed here yet ("" when they are),
  // for the import review; absent: the review does not ask.
  std::function<std::string(const base::Context&, std::string_view sourcetype)> Unparsed;
  // The job manager's area, through which tests search as their caller.
  std::shared_ptr<jobs::api::Area> Jobs;
  std::shared_ptr<const server::Auditor> Audit;
  // The accounts, for the owner check of changes; absent: no owner check.
  std::shared_ptr<auth::Store> Auth;
  std::shared_ptr<logx::Logger> Log;
  // The engine's search time-out; a test gets it plus two minutes.
  std::chrono::nanoseconds SearchTimeout{0};
  // The clock for next runs; absent: the system's.
  std::function<base::Time()> Now;
  // The engine's version, sent with rule fetches; the code-hosting
  // service's file-page and raw-file hosts (empty: the service's own).
  std::string Version;
  std::string RulesPageHost;
  std::string RulesRawHost;
};

void Register(server::Router& router, std::shared_ptr<const Deps> d);

// Whether the caller may change detections: searches.admin, or both
// alerts.write and searches.schedule.
bool canWriteDetections(const server::principal* p);

// Every saved search a detection made, by id.
base::Result<std::map<std::string, saved::Search>> savedByID(const Deps& d);

// What a view shows beside the detection's own keys, in their order.
struct viewExtra {
  detections::Effective Effective;
  std::string Query;
  std::string Mapping;
  std::vector<std::string> Problems;
  std::vector<std::string> Fields;
  std::string Events;
  std::vector<std::string> UsedBy;
  std::string Search;
  std::string SearchID;
  std::string SearchOwner;
  bool SearchMissing = false;
  bool Running = false;
  std::optional<base::Time> NextRun;
  std::optional<base::Time> LastRun;
  int64_t LastCount = 0;
  std::string LastError;
  std::optional<base::Time> LastFired;
  int64_t Fired = 0;
  int64_t Hits = 0;
  int64_t RunsKept = 0;
  std::vector<saved::Run> Runs;
};
ORV_JSON(viewExtra, F("effective", &viewExtra::Effective), F("query", &viewExtra::Query, kOmitEmpty),
         F("mapping", &viewExtra::Mapping, kOmitEmpty), F("problems", &viewExtra::Problems, kOmitEmpty),
         F("fields", &viewExtra::Fields, kOmitEmpty), F("events", &viewExtra::Events, kOmitEmpty),
         F("used_by", &viewExtra::UsedBy, kOmitEmpty), F("search", &viewExtra::Search, kOmitEmpty),
         F("search_id", &viewExtra::SearchID), F("search_owner", &viewExtra::SearchOwner, kOmitEmpty),
         F("search_missing", &viewExtra::SearchMissing, kOmitEmpty), F("running", &viewExtra::Running),
         F("next_run", &viewExtra::NextRun, kOmitEmpty), F("last_run", &viewExtra::LastRun, kOmitEmpty),
         F("last_count", &viewExtra::LastCount), F("last_error", &viewExtra::LastError, kOmitEmpty),
         F("last_fired", &viewExtra::LastFired, kOmitEmpty), F("fired", &viewExtra::Fired),
         F("hits", &viewExtra::Hits), F("runs_kept", &viewExtra::RunsKept),
         F("runs", &viewExtra::Runs, kOmitEmpty))

// The rule names every correlation of a list refers to, each with the
// titles of the correlations naming it: built once per request, so that
// "used_by" of each view is a lookup.
struct namedIndex {
  std::map<std::string, std::vector<const Detection*>, std::less<>> by_name;
  explicit namedIndex(const std::vector<Detection>& all);
  std::vector<std::string> usedBy(const Detection& d) const;
};

// The view of one detection: its own keys, then viewExtra's. all: every
// detection (null: read here when needed); index and conv: built once for
// a list of views over all, or null; brief leaves out the rule text and
// the runs.
json::Value detectionView(const Deps& d, const sigma::Table& table, const std::vector<Detection>* all,
                          const namedIndex* index, Converter* conv, const std::map<std::string, saved::Search>& searches,
                          const std::map<std::string, saved::State>& states, Detection det, bool full);

// The same view's text appended to out, for a list: r and used_by as
// computed over the list, det moved in.
void appendDetectionView(std::string* out, const Deps& d, sigma::Result r, std::vector<std::string> used_by,
                         const std::map<std::string, saved::Search>& searches,
                         const std::map<std::string, saved::State>& states, Detection det, bool full);

// A count cell as an integer: an integer, a float cut, or a decimal text.
int64_t toInt(const json::Value& v);

}  // namespace orvanel::detections::api
