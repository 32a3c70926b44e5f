#include "internal/storage/api/api.h"

#include <chrono>

#include "internal/json/json.h"
#include "internal/retention/reconcile.h"
#include "internal/server/reply.h"
#include "internal/storage/storage.h"
#include "internal/storage/storage_report.h"

namespace orvanel::storage::api {

using server::Request;
using server::ResponseWriter;

void handleStorage(const Deps& d, ResponseWriter& w, Request& r) {
  json::Value out = json::Value::NewObject();
  install::Storage rec;
  if (auto s = install::LoadStorage(d.Root.empty() ? "/" : d.Root)) {
    rec = std::move(*s);
  } else {
    out.Set("state_error", s.error().message());
  }
  std::optional<storage::StorageStatus> status;
  std::string error;
  if (!d.Client) {
    error = "ClickHouse is not configured in this engine";
  } else if (auto st = storage::ReadStorage(r.ctx.WithTimeout(std::chrono::seconds(10)), *d.Client, d.Database)) {
    status = std::move(*st);
  } else {
    error = st.error().message();
  }
  int64_t hot = 0;
  if (d.Retention) {
    if (auto pol = d.Retention->Store.Policy()) hot = pol->EffectiveHot();
  }
  if (status) out.Set("status", json::ToValue(*status));
  if (!error.empty()) out.Set("error", error);
  out.Set("on_policy", status && status->Policy == storage::kStoragePolicy);
  out.Set("added", json::ToValue(rec.Disks));
  out.Set("tiers", json::ToValue(storage::TierStatuses(rec.Disks, rec.Tiers, status ? &*status : nullptr)));
  std::string cold = rec.ColdVolume();
  if (!cold.empty()) out.Set("cold", cold);
  out.Set("hot_days", hot);
  if (!cold.empty() && hot > 0 && status && status->Daily > 0) {
    auto fit = storage::HotWindowFitOf(*status, hot);
    if (fit.Need) out.Set("hot_need", fit.Need);
    if (fit.Room) out.Set("hot_local", fit.Room);
  }
  server::writeJSON(w, 200, std::move(out));
}

void Register(server::Router& router, Deps deps) {
  auto d = std::make_shared<const Deps>(std::move(deps));
  server::guard rule{.any = {"settings.write"}};
  router.Add("GET /api/storage", rule, [d](ResponseWriter& w, Request& r) { handleStorage(*d, w, r); });
}

}  // namespace orvanel::storage::api
