// The storage room: the host's disks and cold tiers beside ClickHouse's own
// data directory, the moves between them, the cold-tier export with its
// ledger and the Parquet footer reader. The record itself
// (/etc/orvanel/storage.json, install/storage_record.h) sits below, where the
// installer reads it too; the record, ClickHouse's storage.xml and the unit
// drop-in disks.conf are always rewritten together from it (storage_ops.h).
//
//   auto [disks, tiers] = ORV_TRY(LoadStorage(root));
//   std::string xml = StorageXML(root, disks, opened_tiers);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/storage_record.h"

namespace orvanel::storage {

using install::LoadStorage;
using install::Storage;
using install::StorageDisk;
using install::StorageJSON;
using install::StorageTier;
using install::TierBucket;

// The storage policy of the events table, and the keep-free space that makes
// ClickHouse see a retired disk as full (2^60).
inline constexpr std::string_view kStoragePolicy = "orvanel";
inline constexpr int64_t kRetiredKeepFree = int64_t{1} << 60;
inline constexpr std::string_view kClickHouseUnit = "orvanel-clickhouse.service";
inline constexpr std::string_view kClickHouseAccount = "orvanel-clickhouse";

// storage.xml; the tiers carry their secret keys opened.
std::string StorageXML(std::string_view root, const std::vector<install::StorageDisk>& disks,
                       const std::vector<install::StorageTier>& tiers);
// disks.conf, the unit drop-in that lets ClickHouse write the added dirs.
std::string DisksDropIn(std::string_view root, const std::vector<install::StorageDisk>& disks,
                        const std::vector<install::StorageTier>& tiers);
// A tier's disk elements (at the depth of the other disks) and its volume.
std::string tierDisksXML(std::string_view root, const install::StorageTier& t);
std::string tierVolumeXML(const install::StorageTier& t);

// The name of the first tier that is not retired (the volume events past
// the hot window move to); "" when there is none or the record is unreadable.
std::string ColdVolume(std::string_view root);

using fsutil::DiskFree;
// The device of the file path names, links followed.
base::Result<dev_t> DeviceOf(const std::string& path);

}  // namespace orvanel::storage
