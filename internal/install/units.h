// The texts of the product's systemd units: the engine, Vector, ClickHouse,
// the root helper, the nightly backup and its timer. Each renderer builds
// every path from the install root, so a rehearsal's units name the
// rehearsal tree; they never fail and give the same bytes for the same input.
//
//   sys.WriteFile(p.Unit("orvanel.service"), EngineUnitFile(p.Root), 0644, "root", "root");
#pragma once

#include <string>
#include <string_view>

#include "internal/install/record.h"

namespace orvanel::install {

inline constexpr std::string_view kEngineService = "orvanel.service";
inline constexpr std::string_view kVectorService = "orvanel-vector.service";
inline constexpr std::string_view kClickHouseService = "orvanel-clickhouse.service";
inline constexpr std::string_view kHelperService = "orvanel-helper.service";
inline constexpr std::string_view kBackupService = "orvanel-backup.service";
inline constexpr std::string_view kBackupTimer = "orvanel-backup.timer";
inline constexpr std::string_view kDefaultBackupAt = "02:30";
inline constexpr std::string_view kKeeperService = "orvanel-keeper.service";

// The Documentation= addresses of the units.
inline constexpr std::string_view kVectorDocs = "https://vector.dev/docs/";
inline constexpr std::string_view kClickHouseDocs = "https://clickhouse.com/docs/";
inline constexpr std::string_view kClickHouseKeeperDocs =
    "https://clickhouse.com/docs/guides/sre/keeper/clickhouse-keeper";

// The accounting and sandbox lines every unprivileged service shares, one
// a line, from CPUAccounting to SystemCallArchitectures.
std::string UnitHardening();

std::string EngineUnitFile(const std::string& root);
std::string VectorUnitFile(const std::string& root);
std::string ClickHouseUnitFile(const std::string& root);
std::string HelperUnitFile(const std::string& root);
// keep: the nightly archives to keep; 0 keeps every one.
std::string BackupUnitFile(const std::string& root, int keep);
// at: "HH:MM"; 02:30 when it is not a valid time.
std::string BackupTimerFile(std::string_view at);

// "^([01][0-9]|2[0-3]):[0-5][0-9]$"
bool ValidBackupTime(std::string_view at);
// The record's time when valid, else 02:30 (and the bad value cleared).
std::string backupAt(State& record);

}  // namespace orvanel::install
