// The nightly backup's systemd units: the sandboxed one-shot service that
// runs `backup --scheduled --keep N` and the timer that starts it at the
// chosen local time within a random delay of 30 minutes.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::install {

inline constexpr std::string_view kBackupService = "orvanel-backup.service";
inline constexpr std::string_view kBackupTimer = "orvanel-backup.timer";
inline constexpr std::string_view kDefaultBackupAt = "02:30";

std::string BackupUnitFile(const std::string& root, int keep);
// at: "HH:MM"; 02:30 when it is not a valid time.
std::string BackupTimerFile(std::string_view at);

}  // namespace orvanel::install
