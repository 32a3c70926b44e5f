#include "internal/install/selflog.h"

#include <chrono>
#include <cmath>
#include <set>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/chsql/builder.h"
#include "internal/install/checks.h"
#include "internal/install/doctor.h"
#include "internal/install/log.h"
#include "internal/install/service_check.h"

namespace orvanel::install {

namespace {

constexpr std::string_view kSelflogFix =
    "journalctl -u orvanel-vector.service -n 50; orvanel inputs list (the self-* inputs); orvanel install (re-run) "
    "repairs the journal group and log permissions";

absl::Duration wholeSeconds(absl::Duration d) { return absl::Seconds(std::llround(absl::ToDoubleSeconds(d))); }

ingest::Input selfInput(std::string id, std::string type, std::string index, std::string sourcetype) {
  ingest::Input in;
  in.ID = std::move(id);
  in.Type = std::move(type);
  in.Enabled = true;
  in.Index = std::move(index);
  in.Sourcetype = std::move(sourcetype);
  return in;
}

}  // namespace

std::vector<ingest::Input> SelfInputs(const std::string& root) {
  Paths p{root};
  auto engine = selfInput("self-engine", "journald", "_internal", "orvanel:engine");
  engine.Units = {"orvanel.service", "orvanel-helper.service"};
  auto vector = selfInput("self-vector", "journald", "_internal", "vector");
  vector.Units = {"orvanel-vector.service"};
  auto clickhouse = selfInput("self-clickhouse", "file", "_internal", "clickhouse:server");
  clickhouse.Path = p.ClickHouseLogs() + "/clickhouse-server*.log";
  clickhouse.Multiline = R"(^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2})";
  auto audit = selfInput("self-audit", "file", "_audit", "orvanel:audit");
  audit.Path = p.AuditFile();
  return {engine, vector, clickhouse, audit};
}

base::Result<bool> selfInputs(Installer& in, ingest::Store& store) {
  if (in.state.SelfInputs) return false;
  auto existing = store.Inputs();
  if (!existing) return base::Fail(existing.error());
  std::set<std::string> ids;
  for (const auto& e : *existing) ids.insert(e.ID);
  for (auto& self : SelfInputs(in.opt.Root)) {
    if (ids.contains(self.ID)) continue;
    std::string line = fmt::format("added input {} ({} -> index {}, sourcetype {})", self.ID, self.Listener(),
                                   self.Index, self.Sourcetype);
    std::string id = self.ID;
    if (auto st = store.AddInput(std::move(self)); !st) {
      return base::Wrapf(st.error(), "self input {}", id);
    }
    in.log.Infof("{}", line);
  }
  in.state.SelfInputs = true;
  return true;
}

void checker::selflog(const base::Context& ctx) {
  if (!client || rehearsal()) return;
  auto r = client->Query(ctx.WithTimeout(std::chrono::seconds(10)),
                         fmt::format("SELECT count(), max(_indextime) FROM {}.events WHERE index = '_internal' AND "
                                     "_time >= now() - INTERVAL 1 DAY",
                                     chsql::Quote(db)));
  if (!r) {
    report.Add("self-logging", health::kWarn, "cannot query index=_internal: " + r.error().message());
    return;
  }
  if (!r->rows.empty() && r->rows[0].size() >= 2 && toInt(r->rows[0][0]) != 0) {
    absl::Duration age = wholeSeconds(now() - toTime(r->rows[0][1]));
    if (age > absl::Minutes(15)) {
      report.Add("self-logging", health::kWarn, "last event in index=_internal " + DurationText(age) + " ago",
                 kSelflogFix);
    } else {
      report.Add("self-logging", health::kOK,
                 fmt::format("{} events in index=_internal in the last 24 hours, last {} ago",
                             r->rows[0][0].String(), DurationText(age)));
    }
    return;
  }
  UnitInfo u = UnitStatus(ctx, *sys, "orvanel-vector.service");
  absl::Duration since = wholeSeconds(now() - u.Since);
  if (!base::IsZeroTime(u.Since) && since >= absl::ZeroDuration() && since < absl::Minutes(5)) {
    report.Add("self-logging", health::kOK,
               "waiting for the first events; Vector started " + DurationText(since) + " ago");
    return;
  }
  report.Add("self-logging", health::kWarn, "nothing in index=_internal in the last 24 hours", kSelflogFix);
}

}  // namespace orvanel::install
