// Drawing dashboards on the engine: each panel's range and search, run as an
// account through the job manager two at a time within one deadline, then
// the renderer's pages.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "embedded/web.h"
#include "internal/base/text.h"
#include "internal/dashboard/api/api.h"
#include "internal/jobs/api/api.h"
#include "internal/render/panel/convert.h"
#include "internal/search/api/api.h"
#include "internal/server/server.h"

namespace orvanel::dashboard::api {

namespace {

using search::api::SearchRequest;
using search::api::SearchResponse;

// The range of one candidate pair, or none when earliest is empty.
std::optional<std::pair<std::string, std::string>> resolve(const std::string& earliest, const std::string& latest,
                                                            const std::pair<std::string, std::string>& def,
                                                            const std::map<std::string, std::string>& values,
                                                            const Dashboard& d) {
  if (earliest.empty()) return std::nullopt;
  auto id = soleToken(earliest);
  if (!id) return std::pair{earliest, latest.empty() ? def.second : latest};
  // A time input's value travels as "earliest,latest".
  if (auto v = values.find(*id); v != values.end()) {
    size_t comma = v->second.find(',');
    if (comma != std::string::npos && comma > 0) {
      std::string to = v->second.substr(comma + 1);
      return std::pair{v->second.substr(0, comma), to.empty() ? std::string("now") : to};
    }
  }
  if (const Input* in = d.input(*id); in && !in->Earliest.empty()) {
    return std::pair{in->Earliest, in->Latest.empty() ? std::string("now") : in->Latest};
  }
  return def;
}

render::panel::Result resultOf(SearchResponse resp) {
  json::Value answer = json::Value::NewObject();
  answer.Set("events", resp.Events);
  answer.Set("limited", resp.Limited);
  answer.Set("columns", json::ToValue(resp.Columns));
  answer.Set("rows", std::move(resp.Rows));
  return render::panel::FromAnswer(answer);
}

int64_t maxEventsOf(const Deps& d) {
  if (!d.Jobs || !d.Jobs->deps().Search) return 0;
  return d.Jobs->deps().Search->MaxEvents;
}

}  // namespace

std::pair<std::string, std::string> panelRange(std::string_view earliest, std::string_view latest,
                                               const std::map<std::string, std::string>& values,
                                               const Dashboard& d, const Panel& p) {
  std::pair<std::string, std::string> def =
      earliest.empty() ? std::pair{d.Earliest, d.Latest} : std::pair{std::string(earliest), std::string(latest)};
  if (def.second.empty()) def.second = "now";
  if (auto own = resolve(p.Earliest, p.Latest, def, values, d)) return *own;
  if (const BaseSearch* b = p.Base.empty() ? nullptr : d.search(p.Base)) {
    if (auto inherited = resolve(b->Earliest, b->Latest, def, values, d)) return *inherited;
  }
  return def;
}

int64_t panelRows(const Panel& p, int64_t max_events) {
  int64_t rows = p.Type == "table" ? 200 : p.Type == "events" ? 50 : 1000;
  if (p.Type == "table" || p.Type == "events") {
    if (const json::Value* v = p.Options.Find("rows"); v && v->is_number()) {
      double n = v->AsDouble().value_or(0);
      // Past the 64-bit range the server's maximum cuts it anyway.
      if (n > 0) rows = n >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(n);
    }
  }
  if (max_events > 0 && max_events < rows) rows = max_events;
  return rows;
}

base::Result<SearchResponse> searchAs(const Deps& d, const base::Context& ctx, std::string_view user,
                                      std::string_view via, const std::vector<std::string>& indexes,
                                      SearchRequest req) {
  if (!d.Jobs || !d.Jobs->deps().Search) return base::Fail("no job manager to run the panel's search");
  const search::api::Deps& sd = *d.Jobs->deps().Search;
  // The search path takes a configured ClickHouse for granted.
  if (!sd.Client && !sd.SearchClient) return base::Fail("no ClickHouse client");
  if (auto zone = search::api::normalizeSearch(sd, req, 0); !zone) {
    return base::Fail(std::move(zone).error());
  }
  jobs::Owner owner{.User = std::string(user), .Via = std::string(via), .RequestID = server::newRequestID()};
  owner.Indexes = indexes;
  // The job is deleted once its answer is here: nothing to keep in ClickHouse.
  owner.Unkept = true;
  return jobs::api::submitAndWait(*d.Jobs, ctx, std::move(req), std::chrono::seconds(60), std::move(owner));
}

namespace {

// One search of a drawing: a panel's whole search, or one run of a base
// search that the panels extending it with commands slice in process.
struct drawWork {
  std::vector<size_t> panels;  // positions in drawnPanels::panels
  const BaseSearch* base = nullptr;
  std::string query;  // the base's, with the input values; empty for a whole search
  std::pair<std::string, std::string> range;
};

// The page's grouping, so that the file shows the rows the page does:
// panels whose own commands start with a pipe share their base's run (one
// alone shares it only when the base is kept for reuse), the others run
// their whole search.
std::vector<drawWork> plan(const Dashboard& db, const drawRequest& req, const drawnPanels& out) {
  std::vector<drawWork> work;
  std::map<std::string, size_t> shared;
  for (size_t i = 0; i < out.panels.size(); ++i) {
    const Panel& p = out.panels[i].Panel;
    auto range = panelRange(req.Earliest, req.Latest, req.Values, db, p);
    std::string own = db.Substitute(base::TrimSpace(p.Query), &req.Values);
    const BaseSearch* b = p.Base.empty() ? nullptr : db.search(p.Base);
    if (!b || !(own.empty() || own.front() == '|')) {
      work.push_back({.panels = {i}, .range = std::move(range)});
      continue;
    }
    std::string query = db.Substitute(base::TrimSpace(b->Query), &req.Values);
    std::string key = b->ID + '\0' + query + '\0' + range.first + '\0' + range.second;
    auto [at, fresh] = shared.try_emplace(key, work.size());
    if (fresh) work.push_back({.base = b, .query = std::move(query), .range = std::move(range)});
    work[at->second].panels.push_back(i);
  }
  for (auto& w : work) {
    if (w.base && w.panels.size() == 1 && w.base->ReuseS <= 0) w.base = nullptr;
  }
  return work;
}

}  // namespace

drawnPanels drawPanels(const Deps& d, const base::Context& ctx, const Dashboard& db, const drawRequest& req) {
  drawnPanels out;
  for (const auto& p : db.Panels) {
    if (!req.Panels.empty() && std::find(req.Panels.begin(), req.Panels.end(), p.ID) == req.Panels.end()) continue;
    out.panels.push_back({.Panel = p});
  }
  out.results.resize(out.panels.size());
  const auto limit = req.Timeout.count() > 0 ? req.Timeout : std::chrono::nanoseconds(kDrawTimeout);
  const base::Context drawing = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(limit));
  const int64_t max_events = maxEventsOf(d);
  auto answer = [&](size_t i, base::Result<SearchResponse> resp) {
    if (!resp) {
      out.panels[i].Err = resp.error().message();
      return;
    }
    out.results[i] = std::make_unique<render::panel::Result>(resultOf(std::move(*resp)));
    out.panels[i].Result = out.results[i].get();
  };
  auto whole = [&](size_t i, const std::pair<std::string, std::string>& range) {
    const Panel& p = out.panels[i].Panel;
    SearchRequest sr{.Query = db.Substitute(db.PanelQuery(p), &req.Values),
                     .Earliest = range.first,
                     .Latest = range.second,
                     .Limit = panelRows(p, max_events),
                     .TZ = db.TZ};
    answer(i, searchAs(d, drawing, req.User, req.Via, req.Indexes, std::move(sr)));
  };
  auto sliced = [&](const drawWork& w) {
    SearchRequest sr{.Query = w.query, .Earliest = w.range.first, .Latest = w.range.second, .Limit = max_events,
                     .TZ = db.TZ};
    auto base = searchAs(d, drawing, req.User, req.Via, req.Indexes, std::move(sr));
    if (!base) {
      for (size_t i : w.panels) out.panels[i].Err = base.error().message();
      return;
    }
    // Events cut at the cap would make every slice short: the page runs
    // each panel's whole search then, and so does the file.
    const bool cut = base->Events && base->Limited;
    auto zone = search::api::timeZone(db.TZ);
    const search::api::Deps& sd = *d.Jobs->deps().Search;
    for (size_t i : w.panels) {
      std::string own = db.Substitute(base::TrimSpace(out.panels[i].Panel.Query), &req.Values);
      if (cut || !zone) {
        whole(i, w.range);
        continue;
      }
      if (own.empty()) {
        answer(i, *base);
        continue;
      }
      auto slice = jobs::api::searchJobResult(drawing, sd.Limits.WithDefaults(limits::Defaults()), *base, own, *zone);
      if (!slice && drawing.Done()) {
        out.panels[i].Err = "the search did not finish in time (running)";
      } else if (!slice) {
        // Commands that cannot run over rows in process: the whole search, as on the page.
        whole(i, w.range);
      } else {
        answer(i, std::move(slice));
      }
    }
  };
  const std::vector<drawWork> work = plan(db, req, out);
  // Two workers take the searches in order: at most two at once.
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t k = next++; k < work.size(); k = next++) {
      if (work[k].base) {
        sliced(work[k]);
      } else {
        whole(work[k].panels.front(), work[k].range);
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int k = 1; k < kDrawSlots && static_cast<size_t>(k) < work.size(); ++k) workers.emplace_back(run);
    run();
  }
  return out;
}

base::Result<std::shared_ptr<const render::panel::World>> worldMap(const WorldFunc& load) {
  if (!load) return base::Fail(kErrNoRenderer);
  // Loaded once per process, world or error; later calls share it.
  static std::once_flag once;
  static base::Result<std::shared_ptr<const render::panel::World>> world = base::Fail("the world map is not loaded");
  std::call_once(once, [&] {
    const auto* file = web::files::Find("vendor/world-110m.json");
    world = file ? load(file->data) : base::Fail("the world map: vendor/world-110m.json is not in the build");
  });
  return world;
}

std::pair<absl::TimeZone, const render::panel::World*> renderOptions(const Deps& d, const Dashboard& db) {
  absl::TimeZone zone = absl::UTCTimeZone();
  if (!db.TZ.empty()) {
    absl::TimeZone loaded;
    if (absl::LoadTimeZone(db.TZ, &loaded)) zone = loaded;
  }
  auto world = worldMap(d.LoadWorld);
  return {zone, world ? world->get() : nullptr};
}

base::Result<report> reportFile(const Deps& d, const base::Context& ctx, std::string_view format, const Dashboard& db,
                                const drawRequest& req) {
  const PagesFunc& pages = format == "svg" ? d.SVG : d.PDF;
  if (!pages) return base::Fail(kErrNoRenderer);
  drawnPanels drawn = drawPanels(d, ctx, db, req);
  auto [zone, world] = renderOptions(d, db);
  std::string from = db.Earliest, to = db.Latest;
  if (!req.Earliest.empty()) {
    from = req.Earliest;
    to = req.Latest.empty() ? "now" : req.Latest;
  }
  std::string subtitle = fmt::format("{} to {}, {}, generated {} by Orvanel", from, to,
                                     db.TZ.empty() ? std::string("UTC") : db.TZ,
                                     absl::FormatTime("%Y-%m-%d %H:%M", absl::Now(), zone));
  std::string bytes = pages(db.Title, subtitle, drawn.panels, &zone, world);
  return report{.Bytes = std::move(bytes), .ContentType = format == "svg" ? "image/svg+xml" : "application/pdf"};
}

}  // namespace orvanel::dashboard::api
