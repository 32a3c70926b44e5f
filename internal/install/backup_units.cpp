#include "internal/install/backup_units.h"

#include <fmt/format.h>

#include "internal/install/backup_schedule.h"
#include "internal/install/paths.h"

namespace orvanel::install {

std::string BackupUnitFile(const std::string& root, int keep) {
  Paths p{root};
  return fmt::format(
      "[Unit]\n"
      "Description=Orvanel nightly backup\n"
      "After=orvanel-clickhouse.service\n"
      "Wants=orvanel-clickhouse.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={} backup --scheduled --keep {}\n"
      "Environment=ORVANEL_BACKUP_SANDBOX=1\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n"
      "UMask=0077\n"
      "ReadWritePaths={}\n"
      "CPUAccounting=true\n"
      "MemoryAccounting=true\n"
      "IOAccounting=true\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=true\n"
      "PrivateTmp=true\n"
      "PrivateDevices=true\n"
      "ProtectKernelTunables=true\n"
      "ProtectKernelModules=true\n"
      "ProtectKernelLogs=true\n"
      "ProtectControlGroups=true\n"
      "ProtectClock=true\n"
      "ProtectHostname=true\n"
      "RestrictSUIDSGID=true\n"
      "RestrictRealtime=true\n"
      "RestrictNamespaces=true\n"
      "LockPersonality=true\n"
      "SystemCallArchitectures=native\n",
      p.Engine(), keep, p.Data());
}

std::string BackupTimerFile(std::string_view at) {
  std::string t = ValidBackupTime(at) ? std::string(at) : std::string(kDefaultBackupAt);
  return fmt::format(
      "[Unit]\n"
      "Description=Orvanel nightly backup\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=*-*-* {}:00\n"
      "RandomizedDelaySec=30min\n"
      "Persistent=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      t);
}

}  // namespace orvanel::install
