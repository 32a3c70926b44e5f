// GET /api/dashboards/{id}/export: the dashboard as a PDF or SVG file, its
// panels searched with the caller's own access.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/dashboard/api/api.h"
#include "internal/server/http.h"

namespace orvanel::dashboard::api {

namespace {

// Each "in.<id>" parameter's first value, by input id.
std::map<std::string, std::string> inputValues(std::string_view raw_query) {
  std::map<std::string, std::string> values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    size_t eq = part.find('=');
    auto key = server::Unescape(part.substr(0, eq), true);
    auto value = server::Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value || !key->starts_with("in.") || key->size() == 3) continue;
    values.emplace(key->substr(3), std::move(*value));
  }
  return values;
}

}  // namespace

void handleExportDashboard(const Deps& d, ResponseWriter& w, Request& r) {
  if (!dashboards(d, w)) return;
  const principal* p = server::principalFrom(r);
  if (!p) return server::writeError(w, 403, "forbidden");
  auto db = visible(d, w, r.PathValue("id"), *p);
  if (!db) return;
  std::string format = r.Query("format");
  if (format.empty()) format = "pdf";
  if (format != "pdf" && format != "svg") return server::writeError(w, 400, "format is pdf or svg", "invalid");
  drawRequest req{.User = p->User.Name,
                  .Via = p->Via,
                  .Earliest = r.Query("earliest"),
                  .Latest = r.Query("latest"),
                  .Values = inputValues(r.raw_query),
                  .Indexes = p->Token.Indexes};
  // The searches wait up to two minutes: off the worker pool, and on the
  // request's context, so a client that leaves cancels them.
  std::optional<base::Result<report>> file;
  server::LongWait([&] { file = reportFile(d, r.ctx, format, *db, req); });
  if (!*file) return server::writeError(w, file->error());
  const report& out = **file;
  if (d.Audit) {
    d.Audit->audit(r, "dashboard.export", db->ID, nullptr,
                   {{"format", format}, {"bytes", static_cast<int64_t>(out.Bytes.size())}});
  }
  const std::string name =
      fmt::format("{}-{}.{}", db->ID, absl::FormatTime("%Y%m%d-%H%M", absl::Now(), absl::UTCTimeZone()), format);
  w.Header().Set("Content-Type", out.ContentType);
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(out.Bytes);
}

}  // namespace orvanel::dashboard::api
