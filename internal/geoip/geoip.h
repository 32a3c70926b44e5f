// GeoIP city databases as administrators upload them: recognising the file
// (MaxMind GeoLite2/GeoIP2 City CSV zips, DB-IP IP to City Lite CSV, plain or
// gzip), refusing every other file in a sentence that says what to fetch
// instead, walking its networks with their places, and the address arithmetic
// the loader needs (IPv4 widened into IPv6 form, ranges cut into prefixes, the
// reserved ranges, the location id).
//
//   auto src = geoip::Open("/data/geoip-uploads/ab12.bin", "GeoLite2-City-CSV_20240507.zip");
//   if (!src) return src.error();             // "this is a MaxMind ASN edition; ..."
//   auto review = src->Review("GeoLite2-City-CSV_20240507.zip");   // counts, licence
//   src->Each([&](const geoip::Block& b) -> base::Status { ...; return base::kOk; });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::geoip {

using u128 = unsigned __int128;

// The three editions read.
inline constexpr std::string_view kGeoLite2City = "geolite2-city";
inline constexpr std::string_view kGeoIP2City = "geoip2-city";
inline constexpr std::string_view kDBIPCityLite = "dbip-city-lite";

// Decompressed bytes allowed per compressed stream (a gzip, each zip member).
inline constexpr uint64_t kSizeCap = uint64_t{1} << 32;
// Records a locations member may hold: a City edition has well under 1 M.
inline constexpr int64_t kMaxPlaces = 5'000'000;

// A network in IPv6 form: IPv4 a.b.c.d/n is ::ffff:a.b.c.d/(n+96).
struct Prefix {
  u128 addr = 0;
  int bits = 0;
  bool operator==(const Prefix&) const = default;
  // "::ffff:1.0.0.0/120", "2a00:1450::/32".
  std::string String() const;
};

// One address as written: its 128-bit IPv6 form and whether it was written
// as IPv4.
struct Addr {
  u128 v = 0;
  bool four = false;  // written as a.b.c.d
  // IPv4, or IPv4-mapped IPv6.
  bool IsFour() const;
};

// "1.2.3.4", "2a00::1", "fe80::1%eth0" (the zone dropped); nullopt when none.
std::optional<Addr> ParseAddr(std::string_view text);
// "1.0.0.0/24", "2a00:1450::/32"; as written, not masked or widened.
base::Result<std::pair<Addr, int>> ParsePrefix(std::string_view text);

// The prefix masked; IPv4 made IPv4-mapped with 96 more bits.
Prefix widePrefix(const Addr& a, int bits);
// The fewest prefixes covering first..last exactly, ascending, IPv6 form.
base::Result<std::vector<Prefix>> RangePrefixes(const Addr& first, const Addr& last);
// p lies inside one of the 25 reserved ranges.
bool isReserved(const Prefix& p);
// The reserved ranges, widened, in their order.
const std::vector<Prefix>& Reserved();
// floor(log2(x + 1)), 128 for all ones.
int floorLog2Plus1(u128 x);

// One place. The empty location (all ten empty) means no place.
struct Location {
  std::string City, Region, Country, CountryCode, Continent, Timezone, Postal, Metro, Lat, Lon;
  bool empty() const;
  std::vector<std::string_view> values() const;
  // FNV-1a 64 over the ten fields, each followed by a zero byte; 0 only for
  // the empty location.
  uint64_t id() const;
};

// One entry of a file: its prefixes (IPv6 form), whether it is IPv6, its place.
struct Block {
  std::vector<Prefix> prefixes;
  bool ipv6 = false;
  Location location;
};

struct Counts {
  int64_t Rows = 0, IPv4 = 0, IPv6 = 0, Skipped = 0, Reserved = 0, Networks = 0, Locations = 0;
  void AddTo(json::Value& o) const;
};

struct License {
  std::string Title, Attribution, AttributionURL, Text, URL;
  void AddTo(json::Value& o) const;
};
License LicenseOf(std::string_view format);

struct Review {
  std::string ID, Format;
  geoip::License License;
  std::string File, Date;
  int64_t Bytes = 0;
  Counts counts;
  json::Value JSON() const;
};

// Continent and country names by code; nullptr when unknown.
const std::string* ContinentName(std::string_view code);
const std::string* CountryName(std::string_view code);
size_t CountryCount();

using BlockFn = std::function<base::Status(const Block&)>;

// One opened file.
class Source {
 public:
  std::string Format, Date;
  int64_t Bytes = 0;

  base::Status Each(const BlockFn& fn) const;
  base::Result<geoip::Review> Review(std::string_view user_name) const;

  // Internal to the package (and its tests).
  std::string path;
  bool gz = false;
  std::string blocks4, blocks6, locations;
  uint64_t cap = kSizeCap;
  std::string over;  // the refusal of a stream past cap; empty: the 4 GiB one
  int64_t max_places = kMaxPlaces;

  base::Error overError() const;
};

// Recognises the file at path (stored), with the user's name for it.
base::Result<Source> Open(const std::string& path, std::string_view user_name);
// The same with other limits (tests).
base::Result<Source> OpenWith(const std::string& path, std::string_view user_name, uint64_t cap,
                              int64_t max_places, std::string over = "");

// Tab-separated escaping of one value: backslash, tab, LF and CR as \\ \t \n \r.
void AppendTSV(std::string& out, std::string_view v);
// The base name of a user's file name (backslashes as slashes).
std::string BaseName(std::string_view user_name);

}  // namespace orvanel::geoip
