// GET /api/vulns/export: the current views, narrowed by the query, as the
// CSV sheet or the PDF report, made whole in memory and sent as a download.
#include <absl/strings/ascii.h>
#include <absl/strings/str_split.h>
#include <absl/time/clock.h>

#include "internal/base/bool.h"
#include "internal/base/text.h"
#include "internal/inbox/export.h"
#include "internal/server/guard.h"
#include "internal/server/reply.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/export.h"

namespace orvanel::vuln::api {

namespace {

// Every value of the parameter, each split at "," and trimmed; empty pieces
// dropped.
std::vector<std::string> listParam(const server::Request& r, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : r.QueryAll(key)) {
    for (absl::string_view part : absl::StrSplit(v, ',')) {
      // The piece is a view into v, so it is copied into out before the loop moves on.
      // "severity=high, low&severity=critical,," gives high, low and critical.
      std::string_view piece = base::TrimSpace(std::string_view(part.data(), part.size()));
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

}  // namespace

Filter vulnFilter(const server::Request& r) {
  Filter f;
  f.Q = r.Query("q");
  f.Severities = listParam(r, "severity");
  f.Statuses = listParam(r, "status");
  f.Parts = listParam(r, "part");
  f.Reach = r.Query("reach");
  // A missing or unreadable boolean counts as false; it does not fail the request.
  f.KEV = base::ParseBool(r.Query("kev")).value_or(false);
  return f;
}

// The whole body is built before a header is set, so a failure on the way can still be answered as
// an error.
void handleVulnExport(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  auto ctx = r.ctx.WithTimeout(std::chrono::seconds(30));
  auto st = vulnState(d, ctx);
  if (!st) return vulnError(w, st.error());
  Export e;
  e.Views = vulnFilter(r).Apply(st->Views);
  // The history is an extra: when it does not read, the export goes out without runs.
  if (auto runs = d.Manager->History()) e.Runs = std::move(*runs);
  e.Host = d.Host.empty() ? inbox::HostName() : d.Host;
  e.At = absl::Now();
  // Counted over the narrowed views, so the totals agree with the rows of the same export; the
  // filter must have run before.
  e.Summary = Summarize(e.Views);
  e.Check = st->Check;
  e.Version = d.Version;
  const server::principal* p = server::principalFrom(r);
  e.By = p ? p->User.Name : "";

  const std::string format = r.Query("format");
  std::string body, type;
  if (format.empty() || format == "csv") {
    body = CSV(e);
    type = "text/csv; charset=utf-8";
  } else if (format == "pdf") {
    body = PDF(e);
    type = "application/pdf";
  } else {
    server::writeError(w, 400, "format is csv or pdf", "invalid");
    return;
  }
  const std::string kind = format.empty() ? "csv" : format;
  // Reached only with a known format, so a refused request leaves no export entry in the audit
  // log.
  if (d.Audit) d.Audit->audit(r, "vuln.export", kind, nullptr, {{"findings", static_cast<int64_t>(e.Views.size())}});
  // The time is UTC: an export at 17:05 on 4 March 2025 is named
  // orvanel-vulnerabilities-20250304-1705.csv.
  const std::string name =
      "orvanel-vulnerabilities-" + absl::FormatTime("%Y%m%d-%H%M", e.At, absl::UTCTimeZone()) + "." + kind;
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace orvanel::vuln::api
