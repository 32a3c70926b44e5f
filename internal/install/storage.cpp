#include "internal/install/storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "internal/install/paths.h"
#include "internal/install/xmlwriter.h"

namespace orvanel::install {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// One code point of s at *i (advanced past it), or -1 for a byte that does
// not start a valid UTF-8 sequence (then *i moves one byte).
int32_t decodeUTF8(std::string_view s, size_t* i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(*i);
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || *i + n > s.size()) return ++*i, -1;
  if (n == 1) return ++*i, c;
  int32_t cp = c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    if ((b(*i + k) & 0xc0) != 0x80) return ++*i, -1;
    cp = (cp << 6) | (b(*i + k) & 0x3f);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return ++*i, -1;
  *i += n;
  return cp;
}

bool xmlChar(int32_t cp) {
  return cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) ||
         (cp >= 0x10000 && cp <= 0x10ffff);
}

}  // namespace

std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t cp = decodeUTF8(s, &i);
    switch (cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    if (cp < 0 || !xmlChar(cp)) {
      out += "\xef\xbf\xbd";
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string StorageDisk::Dir() const { return fsutil::Clean(Path + "/clickhouse"); }
std::string StorageTier::Dir() const { return fsutil::Clean(Path + "/clickhouse"); }

s3::Config TierBucket::config() const {
  return s3::Config{.Endpoint = Endpoint,
                    .Region = Region,
                    .Bucket = Bucket,
                    .Prefix = Prefix,
                    .AccessKey = AccessKey,
                    .SecretKey = SecretKey};
}

std::string awsEndpoint(std::string_view region) {
  return fmt::format("https://s3.{}.amazonaws.com", region.empty() ? "us-east-1" : region);
}

std::string StorageTier::Endpoint() const {
  if (!S3) return "";
  if (S3->Endpoint.empty()) return awsEndpoint(S3->Region);
  std::string_view e = S3->Endpoint;
  if (e.back() == '/') e.remove_suffix(1);
  return std::string(e);
}

std::string StorageTier::endpointURL() const {
  if (!S3) return "";
  std::string u = Endpoint() + "/" + S3->Bucket + "/";
  if (auto p = trimSlashes(S3->Prefix); !p.empty()) u += std::string(p) + "/";
  return u;
}

std::string StorageTier::Location() const {
  if (Kind == "s3" && S3) return S3->config().Location();
  return Dir();
}

const StorageTier* Storage::ColdTier() const {
  for (const auto& t : Tiers) {
    if (!t.Retired) return &t;
  }
  return nullptr;
}

std::string Storage::ColdVolume() const {
  const StorageTier* t = ColdTier();
  return t ? t->Name : "";
}

const StorageTier* Storage::tierByName(std::string_view name) const {
  for (const auto& t : Tiers) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

std::string Storage::nextTierName() const {
  return Tiers.empty() ? "cold" : fmt::format("cold{}", Tiers.size() + 1);
}

base::Result<Storage> LoadStorage(std::string_view root) {
  Paths p{std::string(root)};
  auto text = fsutil::ReadFile(p.StorageState());
  if (!text) {
    if (text.error().Is(fsutil::kErrNotExist)) return Storage{};
    return std::unexpected(std::move(text).error());
  }
  storageFile f;
  if (auto st = json::Unmarshal(*text, &f); !st) return base::Wrap(std::move(st).error(), p.StorageState());
  return Storage{.Disks = f.Disks.value_or(std::vector<StorageDisk>{}), .Tiers = std::move(f.Tiers)};
}

std::string StorageJSON(const std::vector<StorageDisk>& disks, const std::vector<StorageTier>& tiers) {
  storageFile f;
  if (!disks.empty()) f.Disks = disks;
  f.Tiers = tiers;
  auto compact = json::Marshal(f);
  auto indented = json::Indent(*compact, "", "  ");
  return *indented + "\n";
}

std::string tierDisksXML(std::string_view root, const StorageTier& t) {
  Paths p{std::string(root)};
  XMLWriter w("", 3);
  if (t.Kind == "s3") {
    w.open(t.objectDisk()).leaf("type", "s3").leaf("endpoint", t.endpointURL());
    if (t.S3) {
      w.leaf("access_key_id", t.S3->AccessKey).leaf("secret_access_key", t.S3->SecretKey);
      if (!t.S3->Region.empty()) w.leaf("region", t.S3->Region);
    }
    // Only the s3 disk takes skip_access_check: the cache disk refuses it as
    // an unknown setting at start.
    w.leaf("skip_access_check", "true").close(t.objectDisk());
    w.open(t.Name)
        .leaf("type", "cache")
        .leaf("disk", t.objectDisk())
        .leaf("path", p.TierCacheDir(t.Name) + "/")
        .leaf("max_size", t.CacheBytes)
        .close(t.Name);
  } else {
    w.open(t.Name).leaf("type", "local").leaf("path", p.On(t.Dir()) + "/").close(t.Name);
  }
  return w.text();
}

std::string tierVolumeXML(const StorageTier& t) {
  XMLWriter w("", 5);
  w.open(t.Name).leaf("disk", t.Name).leaf("perform_ttl_move_on_insert", "0");
  if (t.Retired) w.leaf("max_data_part_size_bytes", "1");
  w.close(t.Name);
  return w.text();
}

std::string StorageXML(std::string_view root, const std::vector<StorageDisk>& disks,
                       const std::vector<StorageTier>& tiers) {
  Paths p{std::string(root)};
  XMLWriter w("<!-- Written by `orvanel storage`. Do not edit: disks and tiers are added and retired with it. -->");
  w.open("clickhouse").open("storage_configuration").open("disks");
  for (const auto& d : disks) {
    w.open(d.Name).leaf("type", "local").leaf("path", p.On(d.Dir()) + "/");
    if (d.Retired) w.leaf("keep_free_space_bytes", kRetiredKeepFree);
    w.close(d.Name);
  }
  for (const auto& t : tiers) w.raw(tierDisksXML(root, t));
  w.close("disks").open("policies").open(kStoragePolicy).open("volumes").open("default").leaf("disk", "default");
  for (const auto& d : disks) w.leaf("disk", d.Name);
  w.leaf("load_balancing", "least_used").close("default");
  for (const auto& t : tiers) w.raw(tierVolumeXML(t));
  w.close("volumes").close(kStoragePolicy).close("policies").close("storage_configuration").close("clickhouse");
  return w.text();
}

std::string DisksDropIn(std::string_view root, const std::vector<StorageDisk>& disks,
                        const std::vector<StorageTier>& tiers) {
  Paths p{std::string(root)};
  std::string out =
      "# Written by `orvanel storage`: the disks ClickHouse may write to besides its data directory.\n[Service]\n";
  for (const auto& d : disks) out += "ReadWritePaths=-" + p.On(d.Dir()) + "\n";
  for (const auto& t : tiers) {
    if (t.Kind == "path") out += "ReadWritePaths=-" + p.On(t.Dir()) + "\n";
  }
  return out;
}

std::string ColdVolume(std::string_view root) {
  auto s = LoadStorage(root);
  return s ? s->ColdVolume() : "";
}

base::Result<dev_t> DeviceOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(fsutil::PathError("stat", path, errno));
  return st.st_dev;
}

}  // namespace orvanel::install
