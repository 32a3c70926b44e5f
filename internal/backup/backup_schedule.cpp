#include "internal/backup/backup_schedule.h"

#include <re2/re2.h>

#include "internal/backup/backup_units.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/cluster.h"
#include "internal/install/paths.h"

namespace orvanel::backup {

base::Status setRecordKey(const std::string& root, install::Sys& sys, std::string_view key, json::Value value) {
  std::string path = install::Paths{root}.State();
  auto text = fsutil::ReadFile(path);
  if (!text) return base::Wrapf(text.error(), "no install found at {}", path);
  auto v = json::Parse(*text);
  if (!v) return base::Wrapf(v.error(), "no install found at {}", path);
  if (!v->is_object()) return base::Failf("no install found at {}: not a JSON object", path);
  json::Value::Object members;
  bool set = false;
  for (const auto& [k, m] : v->members()) {
    if (k == key) {
      if (!value.is_null()) members.emplace_back(k, value);
      set = true;
    } else {
      members.emplace_back(k, m);
    }
  }
  if (!set && !value.is_null()) members.emplace_back(std::string(key), value);
  std::string out = json::Encode(json::Value(std::move(members)), {.indent = "  "}) + "\n";
  return sys.WriteFile(path, out, 0600, "root", "root");
}

base::Status SetBackupSchedule(const base::Context& ctx, const std::string& root, install::Sys& sys,
                               std::string_view at) {
  if (!install::ValidBackupTime(at)) {
    return base::Failf("{}: the time is HH:MM, 24-hour, local time, such as 02:30", base::Quote(at));
  }
  ORV_CHECK(setRecordKey(root, sys, "backup_at",
                         at == install::kDefaultBackupAt ? json::Value(nullptr) : json::Value(std::string(at))));
  install::Paths p{root};
  ORV_CHECK(sys.WriteFile(p.Unit(install::kBackupTimer), install::BackupTimerFile(at), 0644, "root", "root"));
  if (sys.Rehearsal) return base::kOk;
  ORV_CHECK(sys.Run(ctx, "systemctl", {"daemon-reload"}));
  auto enabled = sys.Quiet(ctx, "systemctl", {"is-enabled", std::string(install::kBackupTimer)});
  if (enabled && *enabled == "enabled") {
    ORV_CHECK(sys.Run(ctx, "systemctl", {"restart", std::string(install::kBackupTimer)}));
  }
  return base::kOk;
}

std::string UnitBackupSchedule(const std::string& root) {
  auto text = fsutil::ReadFile(install::Paths{root}.Unit(install::kBackupTimer));
  if (!text) return "";
  static const RE2 re(R"((?m)^OnCalendar=\*-\*-\* (\d\d:\d\d):00$)");
  std::string at;
  if (!RE2::PartialMatch(*text, re, &at)) return "";
  return at;
}

std::pair<base::Time, base::Time> NextBackupWindow(std::string_view at_in, base::Time now, absl::TimeZone tz) {
  std::string_view at = install::ValidBackupTime(at_in) ? at_in : install::kDefaultBackupAt;
  int hour = (at[0] - '0') * 10 + (at[1] - '0');
  int minute = (at[3] - '0') * 10 + (at[4] - '0');
  absl::CivilDay today = absl::ToCivilDay(now, tz);
  auto at_day = [&](absl::CivilDay d) {
    return absl::FromCivil(absl::CivilSecond(d.year(), d.month(), d.day(), hour, minute, 0), tz);
  };
  base::Time start = at_day(today);
  if (!(start > now)) start = at_day(today + 1);
  return {start, start + absl::Minutes(30)};
}

base::Result<NightlyNode> NightlyBackupNode(const base::Context&, const std::string& root) {
  auto c = install::LoadCluster(root);
  if (!c) return base::Fail(c.error());
  return NightlyNode{};
}

}  // namespace orvanel::backup
