/*
 * Checks the geoip code from address arithmetic up to whole uploads. The Fixtures tests open files
 * that a Python script writes into one shared temporary folder, then walk or review them and
 * compare rows, counts and messages. The range tests compare against fixed cases and against
 * Python's own answers, so python3 must be on the path. The remaining tests build their own long
 * lines and gzip files to meet the size limits. Error sentences are mostly compared in full, so
 * rewording one in the code means changing it here.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "internal/geoip/geoip.h"
#include "internal/geoip/stream.h"
#include "internal/testutil/testutil.h"

namespace orvanel::geoip {
namespace {

// Returns what the command wrote to standard output. Reading to the end before pclose lets the
// command finish writing. A non-zero exit marks the test as failed but still returns the output,
// while a failed popen gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The fixture set, written once for the suite.
class Fixtures : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share the files and must leave them
  // unchanged.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("geoip");
    Shell("python3 " + testutil::SourcePath("internal/geoip/testdata/gen.py").string() + " " + dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string F(std::string_view name) { return *dir_ / name; }
  static testutil::TempDir* dir_;
};
// Null outside the suite's run; F may be called only between set-up and tear-down.
testutil::TempDir* Fixtures::dir_ = nullptr;

// gtest's ASSERT macros need a function returning void, so this uses EXPECT and falls back to a
// default address to let the test go on.
Addr A(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(Addr{});
}

// Keeps the order of the prefixes, so the comparisons check the order as well as the contents.
std::string Joined(const std::vector<Prefix>& ps) {
  std::string out;
  for (const auto& p : ps) {
    if (!out.empty()) out += ' ';
    out += p.String();
  }
  return out;
}

TEST(Ranges, CutIntoPrefixes) {
  struct Case {
    std::string first, last, want;
  } cases[] = {
      {"1.0.0.0", "1.0.0.255", "::ffff:1.0.0.0/120"},
      {"1.0.0.1", "1.0.0.2", "::ffff:1.0.0.1/128 ::ffff:1.0.0.2/128"},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
      {"1.2.3.4", "::ffff:1.2.3.5", "::ffff:1.2.3.4/127"},
      {"1.0.0.0", "1.0.0.0", "::ffff:1.0.0.0/128"},
      {"0.0.0.0", "255.255.255.255", "::ffff:0.0.0.0/96"},
      {"1.0.0.255", "1.0.2.0", "::ffff:1.0.0.255/128 ::ffff:1.0.1.0/120 ::ffff:1.0.2.0/128"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
      {"fe80::1%eth0", "fe80::1", "fe80::1/128"},
  };
  for (const auto& c : cases) {
    auto got = RangePrefixes(A(c.first), A(c.last));
    // gtest evaluates the streamed message only when the assertion fails, so error() is not asked
    // of a good result.
    ASSERT_TRUE(got) << c.first << " " << got.error().message();
    EXPECT_EQ(Joined(*got), c.want) << c.first << " to " << c.last;
  }
  EXPECT_EQ(RangePrefixes(A("1.0.0.5"), A("1.0.0.1")).error().message(), "the range ends before it starts");
  EXPECT_EQ(RangePrefixes(A("1.0.0.5"), A("2a00::1")).error().message(), "the range's ends are of two families");
  EXPECT_FALSE(ParseAddr("nowhere"));
  // A zone is dropped from an IPv6 address, as in the fe80::1%eth0 case, but makes an IPv4 address
  // invalid.
  EXPECT_FALSE(ParseAddr("1.2.3.4%eth0"));
}

// Each line from the script holds the first address, the last address and then the expected
// prefixes, parted by blanks.
TEST(Ranges, AgreeWithPython) {
  std::istringstream lines(
      Shell("python3 " + testutil::SourcePath("internal/geoip/testdata/summarize.py").string() + " 1000 11"));
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    std::istringstream w(line);
    std::string first, last, p, want;
    w >> first >> last;
    while (w >> p) want += (want.empty() ? "" : " ") + p;
    auto got = RangePrefixes(A(first), A(last));
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(Joined(*got), want) << first << " to " << last;
  }
  // Without this count, a script that printed nothing would pass, as the loop would have compared
  // nothing.
  EXPECT_EQ(n, 1000);
}

// The function gives floor(log2(x + 1)): for 2 that is floor(1.58) = 1, and for 3 it is 2. The
// all-ones value is the edge, since x + 1 no longer fits in 128 bits and the answer must still be
// 128.
TEST(Ranges, Log2AndWidening) {
  EXPECT_EQ(floorLog2Plus1(0), 0);
  EXPECT_EQ(floorLog2Plus1(1), 1);
  EXPECT_EQ(floorLog2Plus1(2), 1);
  EXPECT_EQ(floorLog2Plus1(3), 2);
  EXPECT_EQ(floorLog2Plus1(~u128{0}), 128);
  EXPECT_EQ(floorLog2Plus1(~u128{0} >> 1), 127);
  auto p = ParsePrefix("1.2.3.77/24");
  ASSERT_TRUE(p);
  // Widening clears the host bits and adds 96 to an IPv4 length: 24 + 96 = 120.
  EXPECT_EQ(widePrefix(p->first, p->second).String(), "::ffff:1.2.3.0/120");
  p = ParsePrefix("2a00:1450:4001::1/32");
  ASSERT_TRUE(p);
  EXPECT_EQ(widePrefix(p->first, p->second).String(), "2a00:1450::/32");
  // An IPv4 length above 32 is refused, and so is an address without a length.
  EXPECT_FALSE(ParsePrefix("1.2.3.0/33"));
  EXPECT_FALSE(ParsePrefix("1.2.3.0"));
}

TEST(Ranges, PrefixTextIsInetNtops) {
  // IPv4-mapped prefixes are written without inet_ntop; the text must be its.
  auto ntop = [](u128 a, int bits) {
    unsigned char b[16];
    // inet_ntop wants the bytes in network order, so byte 0 takes the top 8 bits, a shift by 120.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(a >> (8 * (15 - i)));
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(bits);
  };
  const u128 mapped = u128{0xffff} << 32;
  for (uint32_t v4 : {0u, 1u, 0x01020304u, 0x0A000000u, 0x7F000001u, 0xC0A80164u, 0xFFFFFFFFu, 0x00FF0A0Bu}) {
    for (int bits : {96, 104, 120, 128}) {
      // The Prefix is built directly and not through widePrefix, so bits past its length remain
      // and must show in the text on both sides.
      EXPECT_EQ((Prefix{mapped | v4, bits}).String(), ntop(mapped | v4, bits)) << v4;
    }
  }
  // Neighbours of the mapped block go through inet_ntop still.
  for (u128 a : {u128{0xfffe} << 32 | 1, u128{0x1ffff} << 32 | 1, u128{1} << 32, u128{0x01020304}}) {
    // 0x1ffff ends in the same 16 bits as the mapped block, so a check of those bits alone would
    // wrongly take the short way here.
    EXPECT_EQ((Prefix{a, 128}).String(), ntop(a, 128));
  }
}

TEST(Ranges, Reserved) {
  ASSERT_EQ(Reserved().size(), 25u);
  EXPECT_EQ(Reserved()[0].String(), "::ffff:0.0.0.0/104");
  EXPECT_EQ(Reserved()[24].String(), "ff00::/8");
  struct Case {
    std::string net;
    bool reserved;
  } cases[] = {
      {"10.1.2.0/24", true},      {"10.0.0.0/8", true},        {"8.0.0.0/6", false},  // holds 10/8, not inside
      {"1.0.0.0/24", false},      {"192.168.4.4/32", true},    {"::1/128", true},
      {"2001:db8:1::/48", true},  {"2a00:1450::/32", false},   {"0.0.0.0/0", false},
      {"100.64.0.0/9", false},    {"100.127.255.0/24", true},  {"fe80::/16", true},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.net);
    ASSERT_TRUE(p) << c.net;
    EXPECT_EQ(isReserved(widePrefix(p->first, p->second)), c.reserved) << c.net;
  }
}

TEST(Locations, IdAndTables) {
  Location empty;
  EXPECT_TRUE(empty.empty());
  // The id 0 stands for the empty location.
  EXPECT_EQ(empty.id(), 0u);
  Location a;
  a.City = "Dublin";
  Location b;
  b.Region = "Dublin";  // same bytes, other field
  EXPECT_NE(a.id(), 0u);
  // The id has to depend on which field holds the text and not just on the bytes.
  EXPECT_NE(a.id(), b.id());
  Location a2 = a;
  EXPECT_EQ(a.id(), a2.id());
  // FNV-1a 64 of "Dublin\0" then nine zero bytes, worked by hand.
  uint64_t h = 14695981039346656037ull;
  // There are ten fields, each followed by a zero byte: one after "Dublin" and nine for the empty
  // fields. Changing the order or number of fields changes every id.
  for (char c : std::string("Dublin") + std::string(10, '\0')) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  EXPECT_EQ(a.id(), h);
  EXPECT_EQ(CountryCount(), 252u);
  EXPECT_EQ(*CountryName("AX"), "Åland Islands");
  EXPECT_EQ(*CountryName("AP"), "Asia/Pacific Region");
  EXPECT_EQ(*ContinentName("OC"), "Oceania");
  // ZZ has no name in the table, and EachDBIP treats it as no country at all.
  EXPECT_EQ(CountryName("ZZ"), nullptr);
  std::string tsv;
  // Backslash, tab, newline and carriage return are escaped, so a value cannot break a row or a
  // column.
  AppendTSV(tsv, "a\\b\tc\nd\re");
  EXPECT_EQ(tsv, "a\\\\b\\tc\\nd\\re");
}

TEST_F(Fixtures, EveryWrongFileHasItsSentence) {
  // Spelled out again because kGetCSV is private to formats.cpp.
  const std::string csv_zip = "download GeoLite2 City in CSV format (a .zip)";
  struct Case {
    std::string file, user_name, want;
  } cases[] = {
      {"GeoLite2-City_20240507.tar.gz", "GeoLite2-City_20240507.tar.gz",
       "this is a tar archive, which is how MaxMind ships its .mmdb editions; Orvanel reads the CSV editions: " +
           csv_zip},
      {"city.mmdb", "upload.bin", "this is a MaxMind .mmdb file; Orvanel reads the CSV editions: " + csv_zip},
      {"city-bin", "C:\\Downloads\\GeoLite2-City.MMDB",
       "this is a MaxMind .mmdb file; Orvanel reads the CSV editions: " + csv_zip},
      {"empty.csv", "empty.csv", "the file is empty"},
      {"blocks-only.csv", "GeoLite2-City-Blocks-IPv4.csv",
       "this is one file of a MaxMind CSV edition; load the whole zip as MaxMind gives it "
       "(GeoLite2-City-CSV_YYYYMMDD.zip), which carries the locations as well as the networks"},
      {"dbip-country.csv", "dbip-country-lite-2024-05.csv",
       "this looks like DB-IP's IP to Country file; iplocation needs the IP to City file "
       "(dbip-city-lite-YYYY-MM.csv.gz)"},
      {"dbip-asn.csv", "x.csv",
       "this looks like DB-IP's IP to ASN file; iplocation needs the IP to City file (dbip-city-lite-YYYY-MM.csv.gz)"},
      {"dbip-nine.csv", "x.csv",
       "this file has ranges of addresses but 9 columns; DB-IP's IP to City Lite file has 8 (first, last, continent, "
       "country, region, city, latitude, longitude)"},
      {"header.csv", "x.csv",
       "this is not a GeoIP database Orvanel reads: load DB-IP's IP to City Lite CSV (dbip-city-lite-YYYY-MM.csv.gz) "
       "or MaxMind's GeoLite2 City CSV zip"},
      {"ab", "ab",
       "this is not a GeoIP database Orvanel reads: load DB-IP's IP to City Lite CSV (dbip-city-lite-YYYY-MM.csv.gz) "
       "or MaxMind's GeoLite2 City CSV zip"},
      {"GeoLite2-Country-CSV_20240507.zip", "c.zip",
       "this is a MaxMind Country edition; iplocation needs the City edition (GeoLite2 City, CSV)"},
      {"GeoLite2-ASN-CSV_20240507.zip", "a.zip",
       "this is a MaxMind ASN edition; iplocation needs the City edition (GeoLite2 City, CSV)"},
      {"city-no-locations.zip", "z.zip",
       "the zip has MaxMind's City networks but not City-Locations-en.csv, which names their places; load the zip "
       "as MaxMind gives it"},
      {"other.zip", "o.zip",
       "this zip holds no GeoIP database Orvanel reads: load MaxMind's GeoLite2 City CSV zip as it comes, or "
       "DB-IP's IP to City Lite CSV"},
  };
  // Each of these files must be refused by Open itself, before any walk. The name matters in some
  // cases: "city-bin" is known only by its upper-case .MMDB ending, while "city.mmdb" is uploaded
  // as "upload.bin" and so must be known by its bytes.
  for (const auto& c : cases) {
    auto got = Open(F(c.file), c.user_name);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message(), c.want) << c.file;
  }
  auto gz = Open(F("broken.gz"), "broken.gz");
  ASSERT_FALSE(gz);
  // Only the opening is compared, because the rest is the underlying reader's own reason.
  EXPECT_TRUE(gz.error().message().starts_with("the file starts as gzip but does not read as gzip: "))
      << gz.error().message();
  auto zip = Open(F("broken.zip"), "broken.zip");
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().message().starts_with("the file starts as a zip but does not read as one: "))
      << zip.error().message();
  EXPECT_FALSE(Open(F("missing"), "missing"));
}

// Covers the sources of a date in turn: the folder inside a zip, the name stored in a gzip header
// despite the upload being called renamed.gz, the user's file name, and none of them, which leaves
// it empty.
TEST_F(Fixtures, EditionsAndDates) {
  struct Case {
    std::string file, user_name, format, date;
  } cases[] = {
      {"GeoLite2-City-CSV_20240507.zip", "upload.zip", "geolite2-city", "2024-05-07"},
      {"GeoIP2-City-CSV_20240507.zip", "x", "geoip2-city", "2024-05-07"},
      {"dbip-city-lite-2024-05.csv.gz", "renamed.gz", "dbip-city-lite", "2024-05"},
      {"dbip-city.csv", "C:\\dl\\dbip-city-lite-2023-11.csv", "dbip-city-lite", "2023-11"},
      {"dbip-city.csv", "dbip-city-lite.csv", "dbip-city-lite", ""},
  };
  for (const auto& c : cases) {
    auto src = Open(F(c.file), c.user_name);
    ASSERT_TRUE(src) << c.file << ": " << src.error().message();
    EXPECT_EQ(src->Format, c.format) << c.file;
    EXPECT_EQ(src->Date, c.date) << c.file;
    EXPECT_GT(src->Bytes, 0);
  }
}

// A copy of one Block in a form easy to compare; copies are needed because the walks reuse their
// Block.
struct Walked {
  std::string prefixes;
  bool ipv6;
  Location loc;
};

// If the walk fails, the rows seen up to then are returned and the failure is recorded, so callers
// check the size before indexing.
std::vector<Walked> Walk(const Source& src) {
  std::vector<Walked> out;
  auto st = src.Each([&](const Block& b) -> base::Status {
    out.push_back({Joined(b.prefixes), b.ipv6, b.location});
    return base::kOk;
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST_F(Fixtures, WalksMaxMind) {
  auto src = Open(F("GeoLite2-City-CSV_20240507.zip"), "GeoLite2-City-CSV_20240507.zip");
  ASSERT_TRUE(src) << src.error().message();
  auto w = Walk(*src);
  ASSERT_EQ(w.size(), 6u);  // five IPv4, one IPv6; the mapped ::ffff:1.2.3.0/120 is passed over
  EXPECT_EQ(w[0].prefixes, "::ffff:0.0.0.0/96");
  EXPECT_EQ(w[0].loc.City, "Mountain View");
  EXPECT_EQ(w[0].loc.Metro, "807");
  EXPECT_EQ(w[1].prefixes, "::ffff:1.0.0.0/120");
  EXPECT_FALSE(w[1].ipv6);
  const Location& l = w[1].loc;
  auto vals = l.values();
  // The order of values(): city, region, country, country code, continent, time zone, postal code,
  // metro, latitude, longitude. The metro code is the empty one here.
  EXPECT_EQ(std::vector<std::string>(vals.begin(), vals.end()),
            (std::vector<std::string>{"South Brisbane", "Queensland", "Australia", "AU", "Oceania",
                                      "Australia/Brisbane", "4101", "", "-27.4748", "153.017"}));
  // registered_country_geoname_id stands in for an empty geoname_id.
  EXPECT_EQ(w[2].loc.Country, "Germany");
  EXPECT_EQ(w[2].loc.Lat, "51.3");
  // An id not among the locations: postal code, latitude and longitude only.
  Location only;
  only.Postal = "12345";
  only.Lat = "10.5";
  only.Lon = "20.5";
  EXPECT_EQ(w[3].loc.values(), only.values());
  // Neither a known id nor a latitude, so this is the one row Review counts as skipped below.
  EXPECT_TRUE(w[4].loc.empty());
  EXPECT_EQ(w[5].prefixes, "2a00:1450::/32");
  EXPECT_TRUE(w[5].ipv6);
  // Holds a comma and quotes, so it comes out right only if CSV quoting is undone.
  EXPECT_EQ(w[5].loc.City, "Dublin, \"Docklands\"");

  auto r = src->Review("C:\\Users\\me\\GeoLite2-City-CSV_20240507.zip");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->File, "GeoLite2-City-CSV_20240507.zip");
  EXPECT_EQ(r->counts.Rows, 6);
  EXPECT_EQ(r->counts.IPv4, 5);
  EXPECT_EQ(r->counts.IPv6, 1);
  EXPECT_EQ(r->counts.Skipped, 1);
  json::Value j = r->JSON();
  EXPECT_EQ(j.Find("title")->AsString(), "MaxMind GeoLite2 City");
  EXPECT_EQ(j.Find("date")->AsString(), "2024-05-07");
  EXPECT_EQ(j.Find("skipped")->AsInt64(), 1);
  EXPECT_EQ(j.Find("networks"), nullptr);  // 0 is left out
  EXPECT_EQ(j.Find("id"), nullptr);
  // The walk starts again each time.
  EXPECT_EQ(Walk(*src).size(), 6u);
}

TEST_F(Fixtures, WalksDBIP) {
  // The compressed and the plain file must give the same rows, which holds the two ways of opening
  // in EachDBIP together.
  for (const char* file : {"dbip-city-lite-2024-05.csv.gz", "dbip-city.csv"}) {
    auto src = Open(F(file), file);
    ASSERT_TRUE(src) << src.error().message();
    auto w = Walk(*src);
    ASSERT_EQ(w.size(), 5u) << file;
    EXPECT_EQ(w[0].prefixes, "::ffff:1.0.0.0/120");
    EXPECT_EQ(w[0].loc.Country, "Australia");
    EXPECT_EQ(w[0].loc.Continent, "Oceania");
    EXPECT_EQ(w[0].loc.Timezone, "");
    // Three addresses take two prefixes but remain one row.
    EXPECT_EQ(w[1].prefixes, "::ffff:1.0.1.0/127 ::ffff:1.0.1.2/128");
    EXPECT_EQ(w[1].loc.Country, "Kosovo");
    EXPECT_EQ(w[1].loc.Continent, "XX");  // not in the table: kept as written
    EXPECT_TRUE(w[2].loc.empty());        // ZZ
    EXPECT_TRUE(w[3].loc.empty());        // no country
    EXPECT_EQ(w[4].prefixes, "2a00:1450::/32");
    EXPECT_TRUE(w[4].ipv6);
    auto r = src->Review(file);
    ASSERT_TRUE(r);
    // The ZZ row and the row without a country.
    EXPECT_EQ(r->counts.Skipped, 2);
    EXPECT_EQ(r->License.Attribution, "IP Geolocation by DB-IP");
  }
}

TEST_F(Fixtures, BadRowsAreNumbered) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"dbip-seven.csv", "line 2: 7 columns, where DB-IP's City file has 8"},
      {"dbip-reversed.csv", "line 2: the range ends before it starts"},
      {"dbip-mixed.csv", "line 2: the range's ends are of two families"},
      {"dbip-notaddr.csv", "line 2: \"1.0.0.5\" to \"nowhere\" is not a range of addresses"},
      {"city-no-city-column.zip", "GeoLite2-City-Locations-en.csv has no city_name column"},
  };
  for (const auto& c : cases) {
    auto src = Open(F(c.file), c.file);
    // Open has to succeed: it looks at the first line, or at the names in the zip, and these files
    // go wrong later. Row errors count from 1 and carry the line; a missing column names the
    // member instead.
    ASSERT_TRUE(src) << c.file << ": " << src.error().message();
    auto r = src->Review(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A walk's own error comes back unchanged and stops it.
  auto src = Open(F("dbip-city.csv"), "dbip-city.csv");
  int calls = 0;
  auto st = src->Each([&](const Block&) -> base::Status {
    ++calls;
    return base::Fail("stop here");
  });
  EXPECT_EQ(st.error().message(), "stop here");
  // One call shows that the walk ended at the first error and did not go on to the next row.
  EXPECT_EQ(calls, 1);
}

TEST_F(Fixtures, PlacesAreCapped) {
  // The fixture names four places: three allowed is one too few.
  auto src = OpenWith(F("GeoLite2-City-CSV_20240507.zip"), "g.zip", kSizeCap, 3);
  ASSERT_TRUE(src);
  auto r = src->Review("g.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the locations file names more than 3 places, more than a City edition has");
  // Four allowed for four places: the limit itself is still accepted.
  src = OpenWith(F("GeoLite2-City-CSV_20240507.zip"), "g.zip", kSizeCap, 4);
  EXPECT_TRUE(src->Review("g.zip"));
  EXPECT_EQ(kMaxPlaces, 5'000'000);
}

TEST(Lines, AHugeLineIsRefusedNotHeld) {
  testutil::TempDir dir("geoip-line");
  std::string path = dir / "long.csv";
  {
    std::ofstream out(path, std::ios::binary);
    // The first row is good, so Open accepts the file; the second is 10 bytes over 16 MiB, so the
    // walk must refuse it.
    out << "1.0.0.0,1.0.0.255,OC,AU,Q,S,1,2\n" << std::string((16 << 20) + 10, 'x') << "\n";
  }
  auto src = Open(path, "long.csv");
  ASSERT_TRUE(src) << src.error().message();
  auto r = src->Review("long.csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "line 2: a line longer than 16 MiB, more than a GeoIP database has");
  // A first line past the 64 KiB sniffed is taken as far as it was read.
  std::string one = dir / "one.csv";
  {
    std::ofstream out(one, std::ios::binary);
    // 1 MiB without a newline. Sniff judges the part it read, and the answer is the ordinary
    // refusal, not an error about length.
    out << std::string(1 << 20, 'x');
  }
  auto o = Open(one, "one.csv");
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("this is not a GeoIP database Orvanel reads")) << o.error().message();
}

// A gzip of n zero bytes and then the given tail, written in pieces.
void WriteGzip(const std::string& path, uint64_t zeros, std::string_view tail) {
  // Level 1 is zlib's fastest, which matters when tens of MiB of zeros are written.
  gzFile g = gzopen(path.c_str(), "wb1");
  std::string chunk(1 << 20, '\0');
  while (zeros > 0) {
    // gzwrite takes an unsigned int, so the 64-bit count is cut into pieces of at most 1 MiB
    // before the cast.
    unsigned n = static_cast<unsigned>(std::min<uint64_t>(zeros, chunk.size()));
    gzwrite(g, chunk.data(), n);
    zeros -= n;
  }
  if (!tail.empty()) gzwrite(g, tail.data(), static_cast<unsigned>(tail.size()));
  gzclose(g);
}

TEST(Cap, ExactlyTheCapPassesOneMoreByteFails) {
  testutil::TempDir dir("geoip-cap");
  std::string row;
  // A row is 32 bytes, so twenty make 640.
  for (int i = 0; i < 20; ++i) row += "1.0.0.0,1.0.0.255,OC,AU,Q,S,1,2\n";  // past the 512 sniffed
  // The cap made small: the rows are exactly the cap, then one byte more.
  std::string exact = dir / "exact.gz", over = dir / "over.gz";
  WriteGzip(exact, 0, row);
  WriteGzip(over, 0, row + "\n");
  auto src = OpenWith(exact, "exact.gz", row.size(), kMaxPlaces);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_TRUE(src->Review("exact.gz"));
  src = OpenWith(over, "over.gz", row.size(), kMaxPlaces);
  ASSERT_TRUE(src) << src.error().message();
  auto r = src->Review("over.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "line 21: the file decompresses to more than 4 GiB, more than a GeoIP database is");
}

// A gzip of `members` copies of one member holding 64 MiB of zero bytes,
// then a member holding tail: cheap to write, as large as wanted to read.
std::string Bomb(const testutil::TempDir& dir, const std::string& name, int members, std::string_view tail) {
  std::string one = dir / "one.gz";
  // 64 MiB of zeros shrinks to a small member that can be written many times over.
  WriteGzip(one, uint64_t{64} << 20, "");
  std::ifstream in(one, std::ios::binary);
  std::string member((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string path = dir / name;
  std::ofstream out(path, std::ios::binary);
  // Gzip allows members to be joined end to end, and they unpack to their contents in sequence.
  for (int i = 0; i < members; ++i) out.write(member.data(), static_cast<std::streamsize>(member.size()));
  if (!tail.empty()) {
    std::string t = dir / "tail.gz";
    WriteGzip(t, 0, tail);
    std::ifstream tin(t, std::ios::binary);
    out << tin.rdbuf();
  }
  // The output stream is flushed and closed when the function returns, so the file is complete
  // before the caller opens it.
  return path;
}

// Counts the unpacked bytes through the stock cap and reuses one 1 MiB buffer, so gigabytes can be
// read without being held in memory.
base::Result<uint64_t> ReadAll(const std::string& path) {
  auto f = ORV_TRY(stream::File::Open(path));
  auto g = ORV_TRY(stream::Gzip::Open(std::move(f)));
  stream::Capped capped(std::move(g), kSizeCap);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    size_t n = ORV_TRY(capped.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    total += n;
  }
}

TEST(Cap, GzipBombStopsAtFourGiB) {
  testutil::TempDir dir("geoip-bomb");
  // 64 members of 64 MiB: exactly 4 GiB passes.
  auto exact = ReadAll(Bomb(dir, "exact.gz", 64, ""));
  ASSERT_TRUE(exact) << exact.error().message();
  // 64 × 64 MiB = 4096 MiB, so this also pins kSizeCap at 4 GiB.
  EXPECT_EQ(*exact, kSizeCap);
  // One byte more is the cap's error, after reading no more than the cap.
  auto over = ReadAll(Bomb(dir, "over.gz", 64, "x"));
  // The extra byte is in a member of its own, so the cap must count across members and not start
  // again at each one.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the file decompresses to more than 4 GiB, more than a GeoIP database is");
}

}  // namespace
}  // namespace orvanel::geoip
