// How the events table's storage looks from ClickHouse: the disks of its
// policy with their use, the moves running, the daily growth and the days of
// room left, and each recorded tier's disk. The storage command's list, the
// doctor's storage rows and GET /api/storage show it (ReportJSON, which the
// serve command hands the storage routes).
//
//   auto st = ORV_TRY(ReadStorage(ctx, client, "orvanel"));
//   for (const auto& t : TierStatuses(rec.Disks, rec.Tiers, &st)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/storage/storage.h"

namespace orvanel::storage {

struct DiskStatus {
  std::string Name;
  std::string Path;
  std::string Volume;
  int64_t Free = 0;
  int64_t Total = 0;
  int64_t Parts = 0;
  int64_t Bytes = 0;
  bool Retired = false;
  bool Unbounded = false;
};
ORV_JSON(DiskStatus, F("name", &DiskStatus::Name), F("path", &DiskStatus::Path), F("volume", &DiskStatus::Volume),
         F("free", &DiskStatus::Free), F("total", &DiskStatus::Total), F("parts", &DiskStatus::Parts),
         F("bytes", &DiskStatus::Bytes), F("retired", &DiskStatus::Retired, kOmitEmpty),
         F("unbounded", &DiskStatus::Unbounded, kOmitEmpty))

struct StorageStatus {
  std::string Policy;
  std::vector<DiskStatus> Disks;
  int64_t MovesRunning = 0;
  int64_t Daily = 0;
  int64_t Free = 0;
  int64_t SharedFree = 0;
  double DaysLeft = 0;
};
ORV_JSON(StorageStatus, F("policy", &StorageStatus::Policy), F("disks", &StorageStatus::Disks),
         F("moves_running", &StorageStatus::MovesRunning), F("daily_bytes", &StorageStatus::Daily),
         F("free", &StorageStatus::Free), F("shared_free", &StorageStatus::SharedFree),
         F("days_left", &StorageStatus::DaysLeft))

struct TierStatus {
  std::string Name;
  std::string Kind;
  std::string Location;
  bool Retired = false;
  bool Known = false;
  int64_t Parts = 0;
  int64_t Bytes = 0;
  int64_t Free = 0;
  int64_t Total = 0;
  bool Unbounded = false;
};
ORV_JSON(TierStatus, F("name", &TierStatus::Name), F("kind", &TierStatus::Kind),
         F("location", &TierStatus::Location), F("retired", &TierStatus::Retired, kOmitEmpty),
         F("known", &TierStatus::Known), F("parts", &TierStatus::Parts), F("bytes", &TierStatus::Bytes),
         F("free", &TierStatus::Free), F("total", &TierStatus::Total),
         F("unbounded", &TierStatus::Unbounded, kOmitEmpty))

// How a hot window fits the host's disks: the need (days × daily bytes), the
// room (free plus the events already on the default volume's disks that are
// not retired) and the need as a share of the room, in percent.
struct HotWindowFit {
  int64_t Need = 0;
  int64_t Room = 0;
  double Share = 0;
};

base::Result<StorageStatus> ReadStorage(const base::Context& ctx, const ch::Client& c, std::string_view db);
// Reads the disk rows of ReadStorage's second query into a status.
void addDiskRows(StorageStatus* st, const std::vector<ch::Row>& rows);

std::vector<TierStatus> tierStatus(const std::vector<StorageDisk>& disks, const std::vector<StorageTier>& tiers,
                                   const std::vector<DiskStatus>& status);
std::vector<TierStatus> TierStatuses(const std::vector<StorageDisk>& disks, const std::vector<StorageTier>& tiers,
                                     const StorageStatus* status);

int64_t hotRoom(const StorageStatus& s);
HotWindowFit HotWindowFitOf(const StorageStatus& s, int64_t hot_days);
// The suggested hot window: 60 % of the room at the daily growth, else 7
// days, bounded by boundHot.
int64_t SuggestHotDays(const StorageStatus* s, int64_t retention_days);
int64_t boundHot(int64_t days, int64_t retention_days);

// The body of GET /api/storage: the record under root (its error as
// state_error), the status from ClickHouse (its error, or none configured,
// as error), the tiers, the cold volume and how a hot window of hot_days
// fits.
json::Value ReportJSON(const base::Context& ctx, const std::string& root, const std::optional<ch::Client>& client,
                       const std::string& database, int64_t hot_days);

}  // namespace orvanel::storage
