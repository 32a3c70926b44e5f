// Scheduled dashboard reports: each whole minute the leader claims the
// reports due in their dashboard's zone, draws each dashboard as its owner
// and mails the file; GET /api/dashboards/{id}/reports shows how they went.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/auth/store.h"
#include "internal/dashboard/api/api.h"
#include "internal/logx/logx.h"
#include "internal/notify/mail_settings.h"
#include "internal/saved/cron.h"
#include "internal/server/server.h"

namespace orvanel::dashboard::api {

namespace {

// Turns the clock into mailed files. RunDashboardReports wakes at each minute boundary and hands
// that minute to dueReports, which matches it against each unpaused report's cron in the
// dashboard's zone and claims it in the store before anything is drawn. runReport carries out one
// claimed run, from the owner check to the mail, and stores the outcome whether or not it worked.
// handleReportStates reads those outcomes back, so both sides have to build their keys with
// reportKey and pick the zone with zoneOf, which falls back to UTC when the dashboard's zone is
// empty or does not load.
absl::TimeZone zoneOf(const Dashboard& db) {
  absl::TimeZone z = absl::UTCTimeZone();
  if (!db.TZ.empty() && !absl::LoadTimeZone(db.TZ, &z)) z = absl::UTCTimeZone();
  return z;
}

std::string reportKey(const Dashboard& db, const Report& rep) { return db.ID + "/" + rep.ID; }

void warn(const Deps& d, std::string_view msg, std::initializer_list<logx::Attr> attrs) {
  if (d.Log) d.Log->Warn(msg, attrs);
}

// Empty members are left out of the JSON: a report with no stored state has no last, and a paused
// one has neither next nor schedule.
struct reportEntry {
  std::optional<ReportState> Last;
  std::optional<absl::Time> Next;
  std::string Schedule;
};
ORV_JSON(reportEntry, F("last", &reportEntry::Last, kOmitEmpty), F("next", &reportEntry::Next, kOmitEmpty),
         F("schedule", &reportEntry::Schedule, kOmitEmpty))

struct reportStates {
  std::map<std::string, reportEntry> Reports;
};
ORV_JSON(reportStates, F("reports", &reportStates::Reports))

}  // namespace

// Returns nothing: a failure shows only in the stored state, the log and the audit entry. It makes
// no claim of its own, so two calls for one minute mail twice; dueReports takes the minute first.
void runReport(const Deps& d, const base::Context& ctx, absl::Time minute, const Dashboard& db, const Report& rep) {
  ReportState state{.LastDue = minute};
  const std::string format = rep.Format.empty() ? "pdf" : rep.Format;
  // The lambda returns why the run failed, or an empty string, so every early exit still reaches
  // the state and audit steps below.
  std::string err = [&]() -> std::string {
    if (d.Auth) {
      if (auto problem = auth::ownerIssue(*d.Auth, db.Owner, {"search", "dashboards.read"})) return problem->Message;
    }
    if (!d.Mail) return "email is not set up: Settings, Email";
    auto file = reportFile(d, ctx, format, db,
                           {.User = db.Owner, .Via = "report", .Earliest = rep.Earliest, .Latest = rep.Latest});
    if (!file) return file.error().message();
    // A file of exactly kReportMaxBytes still goes out. One over it fails before state.Bytes is
    // set, so its size is only in the error text.
    if (file->Bytes.size() > kReportMaxBytes) {
      return fmt::format("the report is {} bytes, over the {} a message carries", file->Bytes.size(),
                         kReportMaxBytes);
    }
    const std::string subject = rep.Subject.empty() ? "Orvanel report: " + db.Title : rep.Subject;
    auto cron = saved::ParseCron(rep.Cron);
    const std::string schedule = cron ? cron->Describe() : rep.Cron;
    // No public address of the engine exists yet, so the body has no link.
    const std::string body =
        fmt::format("{}, drawn {}.\n\nThis report is scheduled on the dashboard ({}) by {}.\n", db.Title,
                    absl::FormatTime("%Y-%m-%d %H:%M UTC", absl::Now(), absl::UTCTimeZone()), schedule, db.Owner);
    const std::string name =
        fmt::format("{}-{}.{}", db.ID, absl::FormatTime("%Y%m%d-%H%M", minute, absl::UTCTimeZone()), format);
    // The size is read before Send, because the attachment takes the bytes by move; a failed send
    // still records it.
    state.Bytes = static_cast<int64_t>(file->Bytes.size());
    auto sent = d.Mail->Send(ctx, rep.To, subject, body,
                             {notify::Attachment{.Name = name, .ContentType = file->ContentType,
                                                 .Data = std::move(file->Bytes)}});
    return sent ? std::string() : sent.error().message();
  }();
  state.LastRun = absl::Now();
  state.OK = err.empty();
  state.Error = err;
  if (!state.OK) warn(d, "dashboard report failed", {{"dashboard", db.ID}, {"report", rep.ID}, {"err", err}});
  if (auto st = d.Dashboards->SetReportState(reportKey(db, rep), state); !st) {
    warn(d, "dashboard report state not saved",
         {{"dashboard", db.ID}, {"report", rep.ID}, {"err", st.error().message()}});
  }
  if (d.Audit) {
    json::Value to = json::Value::NewArray();
    for (const auto& t : rep.To) to.Push(t);
    const base::Error failure(err);
    d.Audit->auditAs("dashboard.report", db.ID, state.OK ? nullptr : &failure,
                     {{"report", rep.ID}, {"to", std::move(to)}, {"format", format}, {"bytes", state.Bytes}},
                     {.User = db.Owner, .Via = "report", .RequestID = server::newRequestID()});
  }
}

// A repeated call for a minute, from this engine or another on the same store, finds it taken and
// runs nothing. Without Background the reports run inline, one after another.
void dueReports(std::shared_ptr<const Deps> d, const base::Context& ctx, absl::Time minute) {
  if (d->Leader && !d->Leader()) return;
  auto list = d->Dashboards->List();
  if (!list) {
    warn(*d, "dashboard reports: cannot list the dashboards", {{"err", list.error().message()}});
    return;
  }
  for (const Dashboard& db : *list) {
    const absl::TimeZone zone = zoneOf(db);
    for (const Report& rep : db.Reports) {
      if (rep.Paused) continue;
      auto cron = saved::ParseCron(rep.Cron);
      if (!cron || !cron->Matches(minute, zone)) continue;
      // The claim comes before the run, so a run that fails has used up its minute and is not
      // tried again for it.
      auto took = d->Dashboards->TakeReportMinute(reportKey(db, rep), minute);
      if (!took) {
        warn(*d, "dashboard report not run",
             {{"dashboard", db.ID}, {"report", rep.ID}, {"err", took.error().message()}});
        continue;
      }
      if (!*took) continue;
      if (!d->Background) {
        runReport(*d, ctx, minute, db, rep);
        continue;
      }
      // Its own task, ended by whichever ends first: the loop or the server.
      d->Background([d, ctx, minute, db, rep](base::Context server) {
        auto [run, cancel] = server.WithCancel();
        auto hook = ctx.OnDone(cancel);
        runReport(*d, run, minute, db, rep);
        cancel();
      });
    }
  }
}

void RunDashboardReports(std::shared_ptr<const Deps> d, const base::Context& ctx) {
  if (!d || !d->Dashboards) return;
  for (;;) {
    const absl::Time now = absl::Now();
    // The first whole minute after now: 12:00:37 gives 12:01:00, and so does exactly 12:00:00, so
    // no minute comes up twice.
    const absl::Time next = absl::FromUnixSeconds(absl::ToUnixSeconds(now) / 60 * 60 + 60);
    if (!ctx.SleepFor(absl::ToChronoNanoseconds(next - now))) return;
    dueReports(d, ctx, next);
  }
}

void handleReportStates(const Deps& d, ResponseWriter& w, Request& r) {
  if (!dashboards(d, w)) return;
  const principal* p = server::principalFrom(r);
  if (!p) return server::writeError(w, 403, "forbidden", "forbidden");
  auto db = visible(d, w, r.PathValue("id"), *p);
  if (!db) return;
  if (!canEdit(*p, *db)) {
    return server::writeError(w, 403, "only those who can edit the dashboard see its reports", "forbidden");
  }
  auto states = d.Dashboards->ReportStates();
  if (!states) return server::writeError(w, 500, states.error().message());
  const absl::TimeZone zone = zoneOf(*db);
  const absl::Time now = absl::Now();
  reportStates out;
  // Walks the dashboard's own reports, not the stored states, so a state whose report has been
  // removed is not shown.
  for (const Report& rep : db->Reports) {
    reportEntry e;
    if (auto it = states->find(reportKey(*db, rep)); it != states->end()) e.Last = it->second;
    if (!rep.Paused) {
      if (auto cron = saved::ParseCron(rep.Cron)) {
        absl::Time next = cron->Next(now, zone);
        // kZeroTime means the cron has no coming match; next is then left out while the schedule
        // text stays.
        if (next != base::kZeroTime) e.Next = next;
        e.Schedule = cron->Describe();
      }
    }
    out.Reports[rep.ID] = std::move(e);
  }
  server::writeJSON(w, 200, out);
}

}  // namespace orvanel::dashboard::api
