// The health routes' host answers: the doctor's status sweep, the backups'
// body, the vulnerability rows, and the backup target's check loop, all over
// rooms that sit on the installer.
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/backup/backup_index.h"
#include "internal/backup/backup_keep.h"
#include "internal/backup/backup_schedule.h"
#include "internal/backup/run/backup_verify.h"
#include "internal/doctor/backup_target_check.h"
#include "internal/doctor/doctor.h"
#include "internal/doctor/report.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/jsonfile.h"
#include "internal/guard/probe.h"
#include "internal/health/api/api.h"
#include "internal/helper/client/client.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/logx/logx.h"
#include "internal/routes/host/host.h"

namespace orvanel::routes::host {
namespace {

// Bounds one request to the helper, far below kCheckEvery, so a check that runs into it has ended
// long before the next is due.
constexpr auto kCheckLimit = std::chrono::seconds(190);
constexpr auto kCheckEvery = std::chrono::hours(12);

// Runs the doctor's own status checks first, then adds the rows the other areas contribute, in the
// order of d.Rows.
json::Value sweep(const base::Context& ctx, const health::api::Deps& d) {
  install::Log discard;
  // Holds a pointer to the log above, which is therefore declared first and outlives it.
  install::Sys sys(&discard, false);
  std::string root = d.Root.empty() ? "/" : d.Root;
  doctor::StatusOptions o{.Paths = hostpaths::Paths{root},
                          .Sys = &sys,
                          .Client = d.Client ? &*d.Client : nullptr,
                          .DB = d.Database,
                          .DataDir = d.DataDir,
                          .Version = d.Version,
                          .Started = d.Started,
                          .IngestRates = d.IngestRates};
  doctor::StatusReport r = doctor::Status(ctx, o);
  for (const auto& rows : d.Rows) {
    // An area without what it needs may hand in an empty function, as FirewallRows does without a
    // guard or store.
    if (!rows) continue;
    for (auto& row : rows(ctx)) r.addRow(std::move(row));
  }
  return json::ToValue(r);
}

// RFC 3339 to the second in the local zone, "Z" for UTC as Go writes it.
std::string localStamp(base::Time t) {
  absl::TimeZone tz = absl::LocalTimeZone();
  // The offset at t itself decides, so a zone with summer time can give "2026-01-10T08:00:00Z" in
  // winter and "2026-07-10T08:00:00+01:00" in summer.
  if (tz.At(t).offset == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, tz);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, tz);
}

// Collects the backups page's body from several records, each of which may be missing: a part that
// cannot be read is left out or reported, and the others are still returned.
json::Value backups(const std::string& root) {
  hostpaths::Paths paths{root};
  backup::BackupIndex index;
  json::Value v;
  std::string error;
  bool indexed = false;
  // Three outcomes: a read index sets indexed, a missing one is normal and leaves it false without
  // an error, and any other failure also puts its message in the body.
  if (auto st = backup::ReadBackupIndex(root, &index); st) {
    indexed = true;
  } else if (!base::Is(st.error(), fsutil::kErrNotExist)) {
    error = st.error().message();
    // Drops whatever a failed read may have filled in before it stopped.
    index = {};
  }
  v = json::ToValue(index);
  // The list is an array even when there are no backups, so a reader can loop over it without a
  // test for null.
  if (!v.Find("backups") || v.Find("backups")->is_null()) v.Set("backups", json::Value::NewArray());
  v.Set("indexed", indexed);
  backup::BackupStatus status;
  if (backup::ReadBackupStatus(root, &status)) v.Set("status", json::ToValue(status));
  if (!error.empty()) v.Set("error", error);
  v.Set("keep", backup::UnitBackupKeep(root));
  if (std::string at = backup::UnitBackupSchedule(root); !at.empty()) {
    auto [from, to] = backup::NextBackupWindow(at, absl::Now());
    json::Value s = json::Value::NewObject();
    s.Set("at", at);
    s.Set("next_from", localStamp(from));
    s.Set("next_to", localStamp(to));
    s.Set("delay_minutes", 30);
    v.Set("schedule", std::move(s));
  }
  doctor::BackupCheckRecord check;
  // When the index names no location there is nothing to compare with, and the record is shown as
  // it is.
  if (fsutil::ReadJSON(paths.Data() + "/backup-check.json", &check)) {
    // A test of an older target says nothing of the current one.
    if (index.Location.empty() || check.Location == index.Location) v.Set("check", json::ToValue(check));
  }
  // A verification at another target says nothing of the copies at this one.
  backup::BackupVerifications verified = backup::ReadBackupVerifications(root);
  // With an empty location in the index, only the entries that have an empty location too are
  // kept.
  std::erase_if(verified.Target, [&](const auto& e) { return e.second.Location != index.Location; });
  v.Set("verified", json::ToValue(verified));
  if (auto fs = guard::statFS(paths.Data())) {
    json::Value local = json::Value::NewObject();
    local.Set("free", fs->avail);
    local.Set("total", fs->total);
    v.Set("local", std::move(local));
  }
  return v;
}

}  // namespace

void FillHealth(health::api::Deps& health) {
  if (!health.Sweep) health.Sweep = sweep;
  if (!health.Backups) health.Backups = backups;
  if (!health.VulnChecks) health.VulnChecks = doctor::VulnChecks;
}

// Sleeps towards fixed instants on the steady clock, so a changed wall clock does not shift them.
// With the default first wait the checks fall due 3 minutes, 12 hours 3 minutes and 24 hours 3
// minutes after the start.
void RunBackupChecks(const base::Context& ctx, const std::string& root, std::shared_ptr<logx::Logger> log,
                     std::chrono::seconds first) {
  auto next = std::chrono::steady_clock::now() + first;
  for (;;) {
    if (!ctx.SleepFor(std::chrono::duration_cast<base::Clock::duration>(next - std::chrono::steady_clock::now()))) {
      return;
    }
    // Counted from each firing, not from the end of the check.
    next += kCheckEvery;
    backup::BackupIndex index;
    // Read again in each round, so a changed target is picked up without a restart. The next time
    // is already set above, so each continue below waits for the next firing instead of looping at
    // once.
    if (!backup::ReadBackupIndex(root, &index)) continue;
    if (index.Target != "path" && index.Target != "s3" && index.Target != "sftp") continue;
    helper::HelperClient helper{helper::HelperSocket(root)};
    auto res = helper.Do(ctx.WithTimeout(kCheckLimit), {.Action = "backup-check"});
    if (!res) {
      // An engine may run without its helper, so this is passed over without a warning.
      if (base::Is(res.error(), helper::kErrHelperNotRunning)) continue;
      if (log) log->Warn("backups: the target's check through the helper did not run", {{"err", res.error().message()}});
      continue;
    }
    // The helper answered but could not carry out the action; a target that failed its test is
    // told by check.OK below instead.
    if (!res->OK) {
      if (log) log->Warn("backups: the target's check through the helper did not run", {{"err", res->Error}});
      continue;
    }
    doctor::BackupCheckRecord check;
    if (!json::Unmarshal(res->Output, &check)) continue;
    if (!check.OK && log) {
      log->Warn("backups: the nightly backup cannot use the target", {{"target", check.Location}, {"err", check.Error}});
    }
  }
}

}  // namespace orvanel::routes::host
