// The "helper log" row: the destructive steps the root helper carried out,
// newest first, with a warning when any came in the last day.
#include <unistd.h>

#include <cerrno>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/doctor/doctor.h"
#include "internal/helper/helper_log.h"

namespace orvanel::doctor {

void checker::helperLog(base::Time now) {
  std::string path = paths.HelperLog();
  // The log is the helper's own (root, 0600): an operator without the right
  // to read it gets no row rather than a warning.
  if (::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) return;
  auto entries = helper::ReadHelperLog(paths.Root, 10);
  if (!entries) {
    report.Add("helper log", health::kWarn, "cannot read " + path + ": " + entries.error().message());
    return;
  }
  if (entries->empty()) {
    report.Add("helper log", health::kOK,
               "no restore, passphrase replacement, node removal or forced upgrade has gone through the helper");
    return;
  }
  std::vector<std::string> lines;
  int recent = 0;
  for (const auto& e : *entries) {
    std::string who = e.Actor.empty() ? "unknown" : e.Actor;
    if (!e.Via.empty()) who += " (" + e.Via + ")";
    lines.push_back(fmt::format("{} UTC {} by {}: {}", absl::FormatTime("%Y-%m-%d %H:%M", e.Time, absl::UTCTimeZone()),
                                e.Step, who, e.Command));
    if (now - e.Time < absl::Hours(24)) recent++;
  }
  std::string text = lines.size() == 1 ? "the one destructive step through the helper: " + lines[0]
                                       : fmt::format("the last {} destructive steps through the helper, newest first: {}",
                                                     lines.size(), absl::StrJoin(lines, "; "));
  if (recent > 0) {
    report.Add("helper log", health::kWarn, fmt::format("{} in the last 24 hours; {}", recent, text),
               "check that each was asked for by someone who should have; the log is " + path +
                   " and the audit log has the same steps (event=ops.*)");
  } else {
    report.Add("helper log", health::kOK, text);
  }
}

}  // namespace orvanel::doctor
