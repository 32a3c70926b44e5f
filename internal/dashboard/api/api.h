// The dashboards routes: list, read, create, change and delete dashboards,
// each account's favourites and home dashboard, and the PDF or SVG export,
// with the rules every dashboard route shares: who sees and changes a
// dashboard, what a change may do to sharing, reports and what runs as the
// owner, the panel colour options, and the store's errors as answers.
//
//   dashboard::api::Register(router, std::make_shared<dashboard::api::Deps>(deps));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/auth/owner.h"
#include "internal/dashboard/store.h"
#include "internal/render/panel/drawer.h"
#include "internal/search/api/api.h"
#include "internal/server/handler.h"
#include "internal/server/reply.h"

namespace orvanel::auth {
class Store;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::jobs::api {
class Area;
}
namespace orvanel::notify {
class MailStore;
}

namespace orvanel::dashboard::api {

// An export asked of an engine whose renderer is not wired in.
inline constexpr base::Kind kErrNoRenderer{"no_renderer", "the dashboard renderer is not built into this engine",
                                           base::Category::kUnavailable};

// A whole dashboard drawn as pages: (title, subtitle, panels, zone, world).
using PagesFunc = std::function<std::string(std::string_view, std::string_view,
                                            std::span<const render::panel::PanelResult>, const absl::TimeZone*,
                                            const render::panel::World*)>;
using WorldFunc = std::function<base::Result<std::shared_ptr<const render::panel::World>>(std::string_view)>;
// One panel as a standalone image: (zone, world, width, panel).
using PanelFunc = std::function<std::string(const absl::TimeZone*, const render::panel::World*, int,
                                            const render::panel::PanelResult&)>;
// Runs work on the engine's background tasks, under its context; work given
// after shutdown began is dropped.
using BackgroundFunc = std::function<void(std::function<void(base::Context)>)>;

struct Deps {
  std::shared_ptr<dashboard::Store> Dashboards;  // absent: every route answers 404
  std::shared_ptr<auth::Store> Auth;             // the owners' access
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  // The job manager the panel searches run through (its area's search deps
  // give the normalisation and the server's maximum).
  std::shared_ptr<jobs::api::Area> Jobs;
  // The renderer: DashboardPDF, DashboardSVG and LoadWorld of the render
  // packages. Unset: exports answer kErrNoRenderer.
  PagesFunc PDF;
  PagesFunc SVG;
  WorldFunc LoadWorld;
  // PanelSVG of the renderer, for the embed links. Unset: links draw nothing.
  PanelFunc PanelImage;
  // Where embed images are drawn, so a viewer who leaves cancels no shared
  // draw. Unset: on a context of the call's own.
  BackgroundFunc Background;
  // The mail sender of scheduled reports; absent: "email is not set up".
  std::shared_ptr<notify::MailStore> Mail;
  // Whether this engine sends the reports; empty: it always does.
  std::function<bool()> Leader;
};

void Register(server::Router& router, std::shared_ptr<const Deps> deps);
// GET /api/dashboards/{id}/export (export.cpp).
void handleExportDashboard(const Deps& d, server::ResponseWriter& w, server::Request& r);

// ---- embed links (embeds.cpp) ----

// The last image of each link drawn on this engine.
class embedCache {
 public:
  struct embedEntry {
    std::mutex mu;  // held for a whole draw
    std::optional<std::string> svg;
    absl::Time at;
  };
  std::shared_ptr<embedEntry> entry(std::string_view id);
  void drop(std::string_view id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<embedEntry>, std::less<>> m_;
};

inline constexpr std::chrono::seconds kEmbedFresh{60};
inline constexpr std::chrono::seconds kEmbedTimeout{30};
inline constexpr int kEmbedWidth = 800;
inline constexpr std::string_view kEmbedCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; frame-ancestors *; form-action 'none'; "
    "base-uri 'none'";
inline constexpr std::string_view kEmbedMissing = "This embed link does not exist, or was revoked.\n";

void handleEmbeds(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleCreateEmbed(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteEmbed(const Deps& d, embedCache& cache, server::ResponseWriter& w, server::Request& r);
void handleEmbed(const Deps& d, embedCache& cache, server::ResponseWriter& w, server::Request& r);
// The link's image, from the cache when under a minute old.
std::string embedSVG(const Deps& d, embedCache& cache, const Dashboard& db, const Panel& panel, const Embed& link);
// The page around the image; the title escaped for HTML text.
std::string embedPage(std::string_view title, std::string_view svg);

// ---- scheduled reports (reports.cpp) ----

inline constexpr size_t kReportMaxBytes = 5242880;

// Each whole minute, dueReports of that minute, until ctx ends.
void RunDashboardReports(std::shared_ptr<const Deps> d, const base::Context& ctx);
// Claims and starts the reports due in minute (leader only).
void dueReports(std::shared_ptr<const Deps> d, const base::Context& ctx, absl::Time minute);
void runReport(const Deps& d, const base::Context& ctx, absl::Time minute, const Dashboard& db, const Report& rep);
// GET /api/dashboards/{id}/reports.
void handleReportStates(const Deps& d, server::ResponseWriter& w, server::Request& r);

// ---- the rules, shared with the embed and report routes ----

using server::principal;
using server::Request;
using server::ResponseWriter;

// False after answering 404 "no data directory configured".
bool dashboards(const Deps& d, ResponseWriter& w);
bool canSee(const principal& p, const Dashboard& d);
bool canEdit(const principal& p, const Dashboard& d);
// The dashboard when the caller may see it; otherwise answered (a hidden one
// exactly as a missing one).
std::optional<Dashboard> visible(const Deps& d, ResponseWriter& w, std::string_view id, const principal& p);
int dashboardStatus(const base::Error& err);
void writeDashboardError(ResponseWriter& w, const base::Error& err);

// Each gives true when the change may go on; else it has answered 403.
bool maySetSharing(ResponseWriter& w, const Dashboard* stored, const principal& p, const Dashboard& next);
bool mayChangeReports(ResponseWriter& w, const Dashboard* stored, const principal& p, const Dashboard& next);
bool dashboardOwnerChange(const Deps& d, ResponseWriter& w, Request& r, const principal& p, const Dashboard& stored,
                          const Dashboard& next);
bool reportsEqual(const std::vector<Report>& a, const std::vector<Report>& b);
// Whether what runs as the owner differs: base searches, inputs, range, zone
// and each panel's id, base, query and range.
bool dashboardActsChanged(const Dashboard& stored, const Dashboard& next);
std::optional<auth::ownerProblem> dashboardOwnerProblem(const Deps& d, const Dashboard& db);
// The dashboards whose reports or embed links run as their owner, for the
// status report's run-as row; none when the list cannot be read.
std::vector<auth::runAs> dashboardsRunningAsOwner(const Deps& d);
// The first colour option that is not a colour, as a ValidationError.
base::Status checkPanelOptions(const Dashboard& d);
bool validColor(std::string_view text);
const std::vector<std::string>& paletteNames();

struct firstSearch {
  std::string Type, Query, Earliest, Latest, TZ;
};
ORV_JSON(firstSearch, F("type", &firstSearch::Type), F("query", &firstSearch::Query),
         F("earliest", &firstSearch::Earliest), F("latest", &firstSearch::Latest),
         F("tz", &firstSearch::TZ, kOmitEmpty))
// The top-left panel's search with its range; none without panels.
std::optional<firstSearch> firstOf(const Dashboard& d);

// ---- drawing dashboards (draw.cpp) ----

struct drawRequest {
  std::string User;
  std::string Via;  // "session" or "token" for an export, "report", "embed"
  std::string Earliest, Latest;
  std::map<std::string, std::string> Values;
  std::vector<std::string> Panels;  // empty: all
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 120 s
  std::vector<std::string> Indexes;  // a further narrowing; empty: none
};

inline constexpr std::chrono::seconds kDrawTimeout{120};
inline constexpr int kDrawSlots = 2;

// The panels drawn, in dashboard order; each result points into results.
struct drawnPanels {
  std::vector<std::unique_ptr<render::panel::Result>> results;
  std::vector<render::panel::PanelResult> panels;
};

std::pair<std::string, std::string> panelRange(std::string_view earliest, std::string_view latest,
                                               const std::map<std::string, std::string>& values,
                                               const Dashboard& d, const Panel& p);
// The row limit a panel asks for, under the server's maximum (0: none).
int64_t panelRows(const Panel& p, int64_t max_events);
drawnPanels drawPanels(const Deps& d, const base::Context& ctx, const Dashboard& db, const drawRequest& req);
base::Result<search::api::SearchResponse> searchAs(const Deps& d, const base::Context& ctx, std::string_view user,
                                                   std::string_view via, const std::vector<std::string>& indexes,
                                                   search::api::SearchRequest req);
// The dashboard's zone (UTC when it has none or it does not load) and the
// world map (null when it did not load).
std::pair<absl::TimeZone, const render::panel::World*> renderOptions(const Deps& d, const Dashboard& db);
// The world map, loaded once per process.
base::Result<std::shared_ptr<const render::panel::World>> worldMap(const WorldFunc& load);

struct report {
  std::string Bytes;
  std::string ContentType;
};
base::Result<report> reportFile(const Deps& d, const base::Context& ctx, std::string_view format, const Dashboard& db,
                                const drawRequest& req);

}  // namespace orvanel::dashboard::api
