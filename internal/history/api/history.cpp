#include "internal/history/api/api.h"

#include "internal/logx/logx.h"
#include "internal/server/reply.h"

namespace orvanel::history::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;

namespace {

bool have(const Deps& d, ResponseWriter& w) {
  if (d.History) return true;
  writeError(w, 404, "no data directory configured");
  return false;
}

std::string account(const Request& r) { return server::actorOf(r).User; }

void handleHistory(const Deps& d, ResponseWriter& w, Request& r) {
  if (!have(d, w)) return;
  auto list = d.History->List(account(r));
  if (!list) return writeError(w, 500, list.error().message());
  json::Value items = json::Value::NewArray();
  for (const auto& e : *list) items.Push(json::ToValue(e));
  json::Value v = json::Value::NewObject();
  v.Set("history", std::move(items));
  server::writeJSON(w, 200, std::move(v));
}

void handleDeleteHistory(const Deps& d, ResponseWriter& w, Request& r) {
  if (!have(d, w)) return;
  auto st = d.History->Delete(account(r), r.PathValue("id"));
  if (!st) return writeError(w, st.error().Is(ErrNoSuchEntry) ? 404 : 500, st.error().message());
  server::writeOK(w);
}

void handleClearHistory(const Deps& d, ResponseWriter& w, Request& r) {
  if (!have(d, w)) return;
  if (auto st = d.History->Clear(account(r)); !st) return writeError(w, 500, st.error().message());
  server::writeOK(w);
}

}  // namespace

void Recorder::Record(const Request& r, const search::api::SearchRequest& req,
                      const search::api::SearchResponse& resp) {
  recordFor(account(r), server::RequestID(r), req, resp);
}

void Recorder::recordFor(const std::string& who, const std::string& request_id,
                         const search::api::SearchRequest& req, const search::api::SearchResponse& resp) {
  if (!req.History || !d_->History || who.empty()) return;
  Entry e;
  e.Query = req.Query;
  e.Earliest = req.Earliest;
  e.Latest = req.Latest;
  e.Count = resp.Count;
  e.Events = resp.Events;
  e.Limited = resp.Limited;
  e.ElapsedMS = resp.ElapsedMS;
  if (auto st = d_->History->Record(who, std::move(e)); !st) {
    const logx::Logger& log = d_->Log ? *d_->Log : *logx::Default();
    log.Error("search history write failed", {{"request_id", request_id}, {"user", who}, {"err", st.error()}});
  }
}

void Register(server::Router& router, std::shared_ptr<const Deps> d) {
  router.Add("GET /api/history", {.any = {"search"}, .searchScope = true},
             [d](ResponseWriter& w, Request& r) { handleHistory(*d, w, r); });
  router.Add("DELETE /api/history/{id}", {.any = {"search"}},
             [d](ResponseWriter& w, Request& r) { handleDeleteHistory(*d, w, r); });
  router.Add("DELETE /api/history", {.any = {"search"}},
             [d](ResponseWriter& w, Request& r) { handleClearHistory(*d, w, r); });
}

}  // namespace orvanel::history::api
