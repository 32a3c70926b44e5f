// The host's storage record, /etc/orvanel/storage.json: the disks added to
// ClickHouse beside its own data directory and the cold tiers (a bucket with
// a local cache, or a mounted directory) for events past the hot window. The
// storage room (internal/storage) rewrites it with ClickHouse's storage.xml
// and the unit drop-in; the installer reads it for ClickHouse's egress.
//
//   auto [disks, tiers] = ORV_TRY(LoadStorage(root));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"
#include "internal/s3/s3.h"

namespace orvanel::install {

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

}  // namespace orvanel::install
