// Recognising an uploaded file, walking its networks, reviewing it.
#include <map>
#include <unordered_map>
#include <algorithm>
#include <cctype>

#include "internal/base/text.h"
#include "internal/geoip/geoip.h"
#include "internal/geoip/stream.h"

namespace orvanel::geoip {
namespace {

using stream::CSV;
using stream::Lines;

// 1 MiB, the buffer of the full walks; Sniff, which needs just the first line, uses 1 << 16
// instead.
constexpr size_t kBuffer = 1 << 20;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Ends the two refusals in Sniff that are about .mmdb editions. The tests compare those messages
// whole, so a change of wording here has to be made there too.
constexpr std::string_view kGetCSV = "download GeoLite2 City in CSV format (a .zip)";

// The result is a view into the argument's own bytes and lives no longer than they do. The casts
// are needed because std::isspace is undefined for negative values, which the bytes of non-ASCII
// UTF-8 text are where char is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Removes one mark at most, and only at the very start, so callers that also trim must do that
// first if blanks can precede it.
std::string_view NoBOM(std::string_view s) {
  if (s.starts_with(kBOM)) s.remove_prefix(kBOM.size());
  return s;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// "(20\d\d)-(0[1-9]|1[0-2])" → "YYYY-MM".
std::string MonthIn(std::string_view s) {
  // The first match wins. In "dbip-city-lite-2024-05.csv.gz" the test holds at i = 15 and gives
  // "2024-05". Writing the bound as i + 7 <= size keeps a short string from wrapping the unsigned
  // subtraction.
  for (size_t i = 0; i + 7 <= s.size(); ++i) {
    if (s[i] != '2' || s[i + 1] != '0' || !Digit(s[i + 2]) || !Digit(s[i + 3]) || s[i + 4] != '-') continue;
    char a = s[i + 5], b = s[i + 6];
    if ((a == '0' && b >= '1' && b <= '9') || (a == '1' && b >= '0' && b <= '2')) {
      return std::string(s.substr(i, 4)) + "-" + std::string(s.substr(i + 5, 2));
    }
  }
  return "";
}

// "_(20\d\d)(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])(?:/|$)" → "YYYY-MM-DD".
std::string DayIn(std::string_view s) {
  for (size_t i = 0; i + 9 <= s.size(); ++i) {
    if (s[i] != '_' || s[i + 1] != '2' || s[i + 2] != '0' || !Digit(s[i + 3]) || !Digit(s[i + 4])) continue;
    char m1 = s[i + 5], m2 = s[i + 6], d1 = s[i + 7], d2 = s[i + 8];
    bool month = (m1 == '0' && m2 >= '1' && m2 <= '9') || (m1 == '1' && m2 >= '0' && m2 <= '2');
    // The day is held to 01 to 31 whatever the month is.
    bool day = (d1 == '0' && d2 >= '1' && d2 <= '9') || ((d1 == '1' || d1 == '2') && Digit(d2)) ||
               (d1 == '3' && (d2 == '0' || d2 == '1'));
    // The eight digits must end the name or a folder: "GeoLite2-City-CSV_20240507/x.csv" gives
    // 2024-05-07, while "_20240507.zip" gives nothing.
    bool end = i + 9 == s.size() || s[i + 9] == '/';
    if (month && day && end) {
      return fmt::format("{}-{}-{}", s.substr(i + 1, 4), s.substr(i + 5, 2), s.substr(i + 7, 2));
    }
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string MemberBase(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  // Trailing slashes are gone by now, so the folder entry "a/b/" yields "b" and not an empty
  // string.
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The sniffing of a text stream.
base::Status Sniff(stream::Stream& in, std::string_view user_name) {
  // The stream arrives already unpacked if it was gzip. Binary formats are looked for first,
  // because a CSV complaint about a tar or an .mmdb would tell the user nothing useful.
  Lines lines(in, 1 << 16);
  auto head = ORV_TRY(lines.Peek(512));
  // A tar header carries "ustar" at offset 257, so 262 bytes are needed to see all of it. The size
  // test must come first, since substr throws when its start lies past the end.
  if (head.size() > 261 && head.substr(257, 5) == "ustar") {
    return base::Failf(
        "this is a tar archive, which is how MaxMind ships its .mmdb editions; Orvanel reads the CSV "
        "editions: {}",
        kGetCSV);
  }
  // "MaxMind.com" is part of the marker that opens an .mmdb file's metadata. That sits near the
  // end of the file, so the peeked head shows it just for small files; the name, in either case,
  // covers the others.
  if (head.find("MaxMind.com") != std::string_view::npos || Lower(user_name).ends_with(".mmdb")) {
    return base::Failf("this is a MaxMind .mmdb file; Orvanel reads the CSV editions: {}", kGetCSV);
  }
  std::string line;
  // The first line, within the 64 KiB buffer.
  bool got = ORV_TRY(lines.Line(line, 1 << 16));
  if (!got) return base::Fail("the file is empty");
  std::string_view l = NoBOM(line);
  // The newline goes before the carriage return, so that a CRLF ending is removed whole.
  if (l.ends_with('\n')) l.remove_suffix(1);
  if (l.ends_with('\r')) l.remove_suffix(1);
  std::vector<std::string> rec;
  if (auto st = CSV::ParseOne(l, true, rec); !st) {
    return base::Wrapf(st.error(), "the first line does not read as CSV");
  }
  // "network" heads the first column of a MaxMind Blocks file. Alone it has ids but no place
  // names, so it is refused with its own advice.
  if (!rec.empty() && Lower(NoBOM(rec[0])) == "network") {
    return base::Fail(
        "this is one file of a MaxMind CSV edition; load the whole zip as MaxMind gives it "
        "(GeoLite2-City-CSV_YYYYMMDD.zip), which carries the locations as well as the networks");
  }
  // Two leading addresses mark a DB-IP range file, and the column count tells which one. Just the
  // first row is judged here; a bad row further down is reported by EachDBIP with its line number.
  if (rec.size() >= 2 && ParseAddr(Trim(rec[0])) && ParseAddr(Trim(rec[1]))) {
    switch (rec.size()) {
      case 8: return base::kOk;
      case 3:
        return base::Fail(
            "this looks like DB-IP's IP to Country file; iplocation needs the IP to City file "
            "(dbip-city-lite-YYYY-MM.csv.gz)");
      case 4:
        return base::Fail(
            "this looks like DB-IP's IP to ASN file; iplocation needs the IP to City file "
            "(dbip-city-lite-YYYY-MM.csv.gz)");
      default:
        return base::Failf(
            "this file has ranges of addresses but {} columns; DB-IP's IP to City Lite file has 8 (first, "
            "last, continent, country, region, city, latitude, longitude)",
            rec.size());
    }
  }
  return base::Fail(
      "this is not a GeoIP database Orvanel reads: load DB-IP's IP to City Lite CSV "
      "(dbip-city-lite-YYYY-MM.csv.gz) or MaxMind's GeoLite2 City CSV zip");
}

// Works from the member names alone and opens no member, so a missing column or a bad row shows up
// later, during the walk. Fills in the member names, Date and Format of src.
base::Status ExamineZip(Source& src) {
  auto zip = stream::Zip::Open(src.path);
  if (!zip) return base::Wrapf(zip.error(), "the file starts as a zip but does not read as one");
  std::string noted;
  for (const auto& name : zip->Names()) {
    std::string base = MemberBase(name);
    // Matching on the ending leaves the folder and the GeoLite2 or GeoIP2 prefix out of it. If two
    // members share an ending, the later one replaces the earlier.
    if (base.ends_with("-City-Blocks-IPv4.csv")) {
      src.blocks4 = name;
    } else if (base.ends_with("-City-Blocks-IPv6.csv")) {
      src.blocks6 = name;
    } else if (base.ends_with("-City-Locations-en.csv")) {
      src.locations = name;
    } else {
      // Names that are no part of a City edition are kept to explain a refusal. The blank between
      // them stops "-Country-" or "-ASN-" from matching across two names.
      if (!noted.empty()) noted += ' ';
      noted += base;
    }
    if (src.Date.empty()) src.Date = DayIn(name);
  }
  // One address family is enough, and EachMaxMind skips the one that is empty.
  bool blocks = !src.blocks4.empty() || !src.blocks6.empty();
  if (!src.locations.empty() && blocks) {
    // The prefix of the locations file decides the format, and with it the license shown; a name
    // without "GeoIP2-" counts as GeoLite2.
    src.Format = MemberBase(src.locations).starts_with("GeoIP2-") ? kGeoIP2City : kGeoLite2City;
    return base::kOk;
  }
  // Reached when the City set is incomplete. The hints run in order, so a zip with both Country
  // and ASN names is called a Country edition.
  if (noted.find("-Country-") != std::string::npos) {
    return base::Fail("this is a MaxMind Country edition; iplocation needs the City edition (GeoLite2 City, CSV)");
  }
  if (noted.find("-ASN-") != std::string::npos) {
    return base::Fail("this is a MaxMind ASN edition; iplocation needs the City edition (GeoLite2 City, CSV)");
  }
  if (blocks) {
    return base::Fail(
        "the zip has MaxMind's City networks but not City-Locations-en.csv, which names their places; load "
        "the zip as MaxMind gives it");
  }
  return base::Fail(
      "this zip holds no GeoIP database Orvanel reads: load MaxMind's GeoLite2 City CSV zip as it comes, or "
      "DB-IP's IP to City Lite CSV");
}

// A CSV header: column name → position.
struct Header {
  // std::less<> lets find take a string_view without building a std::string for every lookup.
  std::map<std::string, size_t, std::less<>> pos;
  // An unknown column and a row too short to reach it both give an empty view, which is what makes
  // columns outside readHeader's need list optional. The view points into rec and is good until
  // the next row is read into it.
  std::string_view get(const std::vector<std::string>& rec, std::string_view name) const {
    auto it = pos.find(name);
    if (it == pos.end() || it->second >= rec.size()) return {};
    return Trim(rec[it->second]);
  }
};

base::Result<Header> readHeader(CSV& csv, const std::string& base, std::initializer_list<std::string_view> need) {
  std::vector<std::string> rec;
  auto got = csv.Next(rec);
  if (!got) return base::Wrapf(got.error(), "{}", base);
  if (!*got) return base::Failf("{}: EOF", base);
  Header h;
  for (size_t i = 0; i < rec.size(); ++i) {
    std::string_view n = Trim(rec[i]);
    if (i == 0) n = NoBOM(n);
    // When a column name is repeated, its last position is the one kept.
    h.pos[std::string(n)] = i;
  }
  for (auto n : need) {
    if (h.pos.find(n) == h.pos.end()) return base::Failf("{} has no {} column", base, n);
  }
  return h;
}

// A zip member through the cap, buffered.
struct MemberReader {
  // Each part reads from the one above it. Members are destroyed in reverse order, so the CSV goes
  // first and the stream last, and the pointers keep the objects in place when the struct is moved
  // out of OpenMember.
  std::unique_ptr<stream::Stream> in;
  std::unique_ptr<Lines> lines;
  std::unique_ptr<CSV> csv;
};

base::Result<MemberReader> OpenMember(const stream::Zip& zip, const std::string& name, const Source& src) {
  MemberReader m;
  auto raw = ORV_TRY(zip.Member(name));
  // Each member gets a Capped of its own, so the cap applies to one member at a time and not to
  // the zip as a whole.
  m.in = std::make_unique<stream::Capped>(std::move(raw), src.cap, src.overError());
  m.lines = std::make_unique<Lines>(*m.in, kBuffer);
  m.csv = std::make_unique<CSV>(*m.lines, false);
  return m;
}

// ::ffff:0:0/96, the place of IPv4 inside the 128-bit space.
const Prefix& MappedBlock() {
  static const Prefix kMapped{u128{0xffff} << 32, 96};
  return kMapped;
}

// The locations are loaded into memory first, then the networks are streamed and joined to them by
// geoname_id. The zip is opened anew on each call, so a walk can be repeated.
base::Status EachMaxMind(const Source& src, const BlockFn& fn) {
  auto zip = ORV_TRY(stream::Zip::Open(src.path));
  std::unordered_map<std::string, Location> places;
  std::string key;
  {
    auto m = ORV_TRY(OpenMember(zip, src.locations, src));
    std::string base = MemberBase(src.locations);
    auto h = ORV_TRY(readHeader(*m.csv, base, {"geoname_id", "country_iso_code", "city_name"}));
    std::vector<std::string> rec;
    for (int64_t line = 2;; ++line) {
      auto got = m.csv->Next(rec);
      if (!got) return base::Wrapf(got.error(), "{} line {}", base, line);
      if (!*got) break;
      if (line - 1 > src.max_places) {
        return base::Failf("the locations file names more than {} places, more than a City edition has",
                           src.max_places);
      }
      Location l;
      l.City = h.get(rec, "city_name");
      l.Region = h.get(rec, "subdivision_1_name");
      l.Country = h.get(rec, "country_name");
      l.CountryCode = h.get(rec, "country_iso_code");
      l.Continent = h.get(rec, "continent_name");
      l.Timezone = h.get(rec, "time_zone");
      l.Metro = h.get(rec, "metro_code");
      places[std::string(h.get(rec, "geoname_id"))] = std::move(l);
    }
  }
  for (const std::string* member : {&src.blocks4, &src.blocks6}) {
    if (member->empty()) continue;
    auto m = ORV_TRY(OpenMember(zip, *member, src));
    std::string base = MemberBase(*member);
    auto h = ORV_TRY(readHeader(*m.csv, base, {"network", "geoname_id"}));
    std::vector<std::string> rec;
    // One Block serves every row of the member, so fn must copy what it wants to keep.
    Block b;
    for (int64_t line = 2;; ++line) {
      auto got = m.csv->Next(rec);
      if (!got) return base::Wrapf(got.error(), "{} line {}", base, line);
      if (!*got) break;
      auto net = ParsePrefix(h.get(rec, "network"));
      if (!net) return base::Wrapf(net.error(), "{} line {}", base, line);
      Prefix p = widePrefix(net->first, net->second);
      if (!net->first.four && p.bits >= 96 && (p.addr >> 32) == (MappedBlock().addr >> 32)) continue;
      std::string_view id = h.get(rec, "geoname_id");
      // A network without a place of its own falls back to the country it is registered in.
      if (id.empty()) id = h.get(rec, "registered_country_geoname_id");
      std::string_view lat = h.get(rec, "latitude");
      // Clears the previous row's place, which would otherwise stay when this row's id is unknown.
      b.location = Location{};
      key.assign(id);
      auto it = places.find(key);
      if (it != places.end()) b.location = it->second;
      // An unknown id with coordinates still gives a usable location. Without either, the location
      // stays empty and Review counts the row as skipped.
      if (it != places.end() || !lat.empty()) {
        b.location.Postal = h.get(rec, "postal_code");
        b.location.Lat = lat;
        b.location.Lon = h.get(rec, "longitude");
      }
      b.prefixes.assign(1, p);
      // The family is taken from the text as written, because after widening IPv4 is 128 bits wide
      // too.
      b.ipv6 = !net->first.four;
      ORV_TRY(fn(b));
    }
  }
  return base::kOk;
}

// Each row carries its own place, so nothing is gathered between rows, and there is no header, so
// lines count from 1.
base::Status EachDBIP(const Source& src, const BlockFn& fn) {
  auto file = ORV_TRY(stream::File::Open(src.path));
  std::unique_ptr<stream::Stream> in = std::move(file);
  if (src.gz) {
    auto g = stream::Gzip::Open(std::move(in));
    if (!g) return base::Wrapf(g.error(), "the file starts as gzip but does not read as gzip");
    in = std::make_unique<stream::Capped>(std::move(*g), src.cap, src.overError());
  }
  Lines lines(*in, kBuffer);
  CSV csv(lines, true);
  std::vector<std::string> rec;
  Block b;
  for (int64_t line = 1;; ++line) {
    auto got = csv.Next(rec);
    if (!got) return base::Wrapf(got.error(), "line {}", line);
    if (!*got) return base::kOk;
    if (rec.size() != 8) return base::Failf("line {}: {} columns, where DB-IP's City file has 8", line, rec.size());
    auto first = ParseAddr(Trim(NoBOM(rec[0])));
    auto last = ParseAddr(Trim(rec[1]));
    if (!first || !last) {
      return base::Failf("line {}: {} to {} is not a range of addresses", line, base::Quote(rec[0]),
                         base::Quote(rec[1]));
    }
    auto prefixes = RangePrefixes(*first, *last);
    if (!prefixes) return base::Wrapf(prefixes.error(), "line {}", line);
    b.prefixes = std::move(*prefixes);
    b.ipv6 = !first->IsFour();
    b.location = Location{};
    std::string_view cc = Trim(rec[3]);
    // Without a country, or with ZZ, the city and coordinates are dropped as well. The row is
    // still passed on, with an empty location.
    if (!cc.empty() && cc != "ZZ") {
      std::string_view cont = Trim(rec[2]);
      b.location.City = Trim(rec[5]);
      b.location.Region = Trim(rec[4]);
      // Codes outside the tables are kept as written, so continent "XX" stays "XX".
      const std::string* country = CountryName(cc);
      b.location.Country = country ? std::string_view(*country) : cc;
      b.location.CountryCode = cc;
      const std::string* continent = ContinentName(cont);
      b.location.Continent = continent ? std::string_view(*continent) : cont;
      b.location.Lat = Trim(rec[6]);
      b.location.Lon = Trim(rec[7]);
    }
    ORV_TRY(fn(b));
  }
}

}  // namespace

// Browsers may send a Windows path, so backslashes count as separators: "C:\dl\a.csv" gives
// "a.csv". A lone "/" gives an empty string.
std::string BaseName(std::string_view user_name) {
  std::string s(user_name);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

base::Result<Source> Open(const std::string& path, std::string_view user_name) {
  return OpenWith(path, user_name, kSizeCap, kMaxPlaces);
}

// A caller's own wording for the cap, given through OpenWith, replaces the stock one.
base::Error Source::overError() const { return over.empty() ? stream::CapError() : base::Error(over); }

// The kind is decided by the first bytes and not by the name. The Source returned keeps the path,
// not an open file, so the file must stay in place for as long as Each or Review may be called.
base::Result<Source> OpenWith(const std::string& path, std::string_view user_name, uint64_t cap,
                              int64_t max_places, std::string over) {
  Source src;
  src.path = path;
  src.cap = cap;
  src.over = std::move(over);
  src.max_places = max_places;
  auto file = ORV_TRY(stream::File::Open(path));
  src.Bytes = file->Size();
  char magic[4];
  size_t got = 0;
  // A read may return fewer bytes than asked. Zero is the end of the file, and a file under 4
  // bytes just leaves m short.
  while (got < 4) {
    size_t r = ORV_TRY(file->Read(magic + got, 4 - got));
    if (r == 0) break;
    got += r;
  }
  std::string_view m(magic, got);
  file.reset();
  if (m.starts_with("PK\x03\x04")) {
    ORV_TRY(ExamineZip(src));
    return src;
  }
  auto again = ORV_TRY(stream::File::Open(path));
  std::unique_ptr<stream::Stream> in = std::move(again);
  if (m.starts_with("\x1f\x8b")) {
    src.gz = true;
    auto g = stream::Gzip::Open(std::move(in));
    if (!g) return base::Wrapf(g.error(), "the file starts as gzip but does not read as gzip");
    // The name stored in the gzip header survives a renamed upload, so it is tried before the
    // user's name. It has to be read before the stream is moved into Capped.
    src.Date = MonthIn((*g)->Name());
    in = std::make_unique<stream::Capped>(std::move(*g), cap, src.overError());
  }
  ORV_TRY(Sniff(*in, user_name));
  src.Format = kDBIPCityLite;
  if (src.Date.empty()) src.Date = MonthIn(BaseName(user_name));
  return src;
}

base::Status Source::Each(const BlockFn& fn) const {
  if (Format == kGeoLite2City || Format == kGeoIP2City) return EachMaxMind(*this, fn);
  if (Format == kDBIPCityLite) return EachDBIP(*this, fn);
  return base::Failf("unknown format {}", base::Quote(Format));
}

// Walks the whole file, so a bad row anywhere is found here, and keeps counts instead of rows.
// Reserved, Networks and Locations are not set by this walk.
base::Result<geoip::Review> Source::Review(std::string_view user_name) const {
  geoip::Review r;
  r.Format = Format;
  r.License = LicenseOf(Format);
  r.File = user_name.empty() ? "" : BaseName(user_name);
  r.Date = Date;
  r.Bytes = Bytes;
  ORV_TRY(Each([&](const Block& b) -> base::Status {
    ++r.counts.Rows;
    ++(b.ipv6 ? r.counts.IPv6 : r.counts.IPv4);
    if (b.location.empty()) ++r.counts.Skipped;
    return base::kOk;
  }));
  if (r.counts.Rows == 0) return base::Fail("the file has no networks");
  return r;
}

// The values are title, attribution, attribution URL, license text and license URL. Empty ones are
// left out of the JSON, and an unknown format gets its own name as title.
License LicenseOf(std::string_view format) {
  if (format == kGeoLite2City) {
    return {"MaxMind GeoLite2 City",
            "This product includes GeoLite2 data created by MaxMind, available from https://www.maxmind.com.",
            "https://www.maxmind.com",
            "MaxMind GeoLite2 End User License Agreement, under the administrator's own MaxMind account",
            "https://www.maxmind.com/en/geolite2/eula"};
  }
  if (format == kGeoIP2City) return {"MaxMind GeoIP2 City", "", "", "the administrator's MaxMind GeoIP2 license", ""};
  if (format == kDBIPCityLite) {
    return {"DB-IP IP to City Lite", "IP Geolocation by DB-IP", "https://db-ip.com",
            "Creative Commons Attribution 4.0 International (CC BY 4.0)",
            "https://creativecommons.org/licenses/by/4.0/"};
  }
  return {std::string(format), "", "", "", ""};
}

void License::AddTo(json::Value& o) const {
  o.Set("title", Title);
  if (!Attribution.empty()) o.Set("attribution", Attribution);
  if (!AttributionURL.empty()) o.Set("attribution_url", AttributionURL);
  o.Set("license", Text);
  if (!URL.empty()) o.Set("license_url", URL);
}

void Counts::AddTo(json::Value& o) const {
  o.Set("rows", Rows);
  o.Set("ipv4", IPv4);
  o.Set("ipv6", IPv6);
  // The first three counts are written even at 0; the rest are left out then, so a reader cannot
  // tell "none" from "not counted".
  auto opt = [&](const char* k, int64_t v) {
    if (v != 0) o.Set(k, v);
  };
  opt("skipped", Skipped);
  opt("reserved", Reserved);
  opt("networks", Networks);
  opt("locations", Locations);
}

// License and counts write their keys straight into this one object, so a new key in either must
// not clash with the others.
json::Value Review::JSON() const {
  json::Value o = json::Value::NewObject();
  if (!ID.empty()) o.Set("id", ID);
  o.Set("format", Format);
  License.AddTo(o);
  if (!File.empty()) o.Set("file", File);
  if (!Date.empty()) o.Set("date", Date);
  o.Set("bytes", Bytes);
  counts.AddTo(o);
  return o;
}

}  // namespace orvanel::geoip
