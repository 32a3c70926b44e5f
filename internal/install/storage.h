// The host's storage record, /etc/orvanel/storage.json: the disks added to
// ClickHouse beside its own data directory and the cold tiers (a bucket with
// a local cache, or a mounted directory) for events past the hot window. The
// record, ClickHouse's storage.xml and the unit drop-in disks.conf are
// always rewritten together from it (storage_ops.h).
//
//   auto [disks, tiers] = ORV_TRY(LoadStorage(root));
//   std::string xml = StorageXML(root, disks, opened_tiers);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"
#include "internal/s3/s3.h"

namespace orvanel::install {

// The storage policy of the events table, and the keep-free space that makes
// ClickHouse see a retired disk as full (2^60).
inline constexpr std::string_view kStoragePolicy = "orvanel";
inline constexpr int64_t kRetiredKeepFree = int64_t{1} << 60;
inline constexpr std::string_view kClickHouseUnit = "orvanel-clickhouse.service";
inline constexpr std::string_view kClickHouseAccount = "orvanel-clickhouse";

struct StorageDisk {
  std::string Name;
  std::string Path;
  bool Retired = false;
  bool Forced = false;
  absl::Time Added = base::kZeroTime;

  // Where ClickHouse's files live on it.
  std::string Dir() const;
};
ORV_JSON(StorageDisk, F("name", &StorageDisk::Name), F("path", &StorageDisk::Path),
         F("retired", &StorageDisk::Retired, kOmitEmpty), F("forced", &StorageDisk::Forced, kOmitEmpty),
         F("added", &StorageDisk::Added))

struct TierBucket {
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretKey;  // sealed in the record, opened only to render and probe

  s3::Config config() const;
};
ORV_JSON(TierBucket, F("endpoint", &TierBucket::Endpoint, kOmitEmpty), F("region", &TierBucket::Region, kOmitEmpty),
         F("bucket", &TierBucket::Bucket), F("prefix", &TierBucket::Prefix, kOmitEmpty),
         F("access_key", &TierBucket::AccessKey), F("secret_key", &TierBucket::SecretKey))

struct StorageTier {
  std::string Name;
  std::string Kind;  // "s3" or "path"
  std::string Path;
  bool Forced = false;
  std::optional<TierBucket> S3;
  int64_t CacheBytes = 0;
  bool Retired = false;
  absl::Time Added = base::kZeroTime;

  std::string Dir() const;
  std::string objectDisk() const { return Name + "_s3"; }
  // The store's base URL: the recorded endpoint without one trailing "/", or
  // AWS in the region; "" without a bucket record.
  std::string Endpoint() const;
  // The URL of ClickHouse's s3 disk: the endpoint, the bucket, the prefix.
  std::string endpointURL() const;
  // s3://bucket/prefix, or the directory of a path tier.
  std::string Location() const;
};
ORV_JSON(StorageTier, F("name", &StorageTier::Name), F("kind", &StorageTier::Kind),
         F("path", &StorageTier::Path, kOmitEmpty), F("forced", &StorageTier::Forced, kOmitEmpty),
         F("s3", &StorageTier::S3, kOmitEmpty), F("cache_bytes", &StorageTier::CacheBytes, kOmitEmpty),
         F("retired", &StorageTier::Retired, kOmitEmpty), F("added", &StorageTier::Added))

struct Storage {
  std::vector<StorageDisk> Disks;
  std::vector<StorageTier> Tiers;

  const StorageTier* ColdTier() const;
  std::string ColdVolume() const;
  const StorageTier* tierByName(std::string_view name) const;
  std::string nextTierName() const;
};

// The record's file form: disks always written (null when none), tiers left
// out when none.
struct storageFile {
  std::optional<std::vector<StorageDisk>> Disks;
  std::vector<StorageTier> Tiers;
};
ORV_JSON(storageFile, F("disks", &storageFile::Disks), F("tiers", &storageFile::Tiers, kOmitEmpty))

// The default AWS endpoint of a region ("us-east-1" when empty).
std::string awsEndpoint(std::string_view region);

// Reads storage.json under root. A missing file is an empty record; any
// other failure is returned.
base::Result<Storage> LoadStorage(std::string_view root);
// The record as storage.json holds it: two-space indents, a final newline.
std::string StorageJSON(const std::vector<StorageDisk>& disks, const std::vector<StorageTier>& tiers);

// storage.xml; the tiers carry their secret keys opened.
std::string StorageXML(std::string_view root, const std::vector<StorageDisk>& disks,
                       const std::vector<StorageTier>& tiers);
// disks.conf, the unit drop-in that lets ClickHouse write the added dirs.
std::string DisksDropIn(std::string_view root, const std::vector<StorageDisk>& disks,
                        const std::vector<StorageTier>& tiers);
// A tier's disk elements (at the depth of the other disks) and its volume.
std::string tierDisksXML(std::string_view root, const StorageTier& t);
std::string tierVolumeXML(const StorageTier& t);

// The name of the first tier that is not retired (the volume events past
// the hot window move to); "" when there is none or the record is unreadable.
std::string ColdVolume(std::string_view root);

// Text escaped for XML character data: the five markup characters, tab and
// line ends as references, and invalid UTF-8 or a character XML does not
// allow as U+FFFD.
std::string xmlText(std::string_view s);

using fsutil::DiskFree;
// The device of the file path names, links followed.
base::Result<dev_t> DeviceOf(const std::string& path);

}  // namespace orvanel::install
