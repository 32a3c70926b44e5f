/*
 * Runs the advisory file reader end to end: a text is written to a temporary file, read back
 * through ParseFile, and the Parsed value or the error is compared with fixed expectations. Plain
 * texts go through parseText, while the archive tests share one directory that a Python script
 * fills once for the suite. Several cases also compare two routes to the same answer, such as the
 * reader over a file against parseJSON over the whole text. Error messages are mostly matched word
 * for word, so a rewording in the reader fails here. The tests that need zip files run python3
 * through the shell.
 */
#include "internal/vuln/advisory_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/testutil/testutil.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

// The file written and read back through ParseFile, as an upload is.
base::Result<Parsed> parseText(const testutil::TempDir& dir, const std::string& text, const KeepFunc& keep = nullptr,
                               int64_t claimed = -1) {
  // Calls with the same directory reuse this one path, so a test can loop over many texts but
  // never has two uploads on disk at once.
  std::string path = dir / "upload";
  {
    // The inner block closes the stream, and so flushes it, before the file is opened for reading.
    // Binary mode keeps the bytes as given, and trunc drops what a longer earlier case left
    // behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function has one to return.
  EXPECT_GE(fd, 0);
  FileReaderAt r(fd);
  // A negative claim stands for the real size. Zero or more is passed on as it is, which lets a
  // test state a size the file does not have.
  auto p = ParseFile("upload.json", r, claimed >= 0 ? claimed : static_cast<int64_t>(text.size()), keep);
  ::close(fd);
  // The descriptor is closed by now, so the result has to stand without the reader.
  return p;
}

const char* kRecord = R"({"id":"GHSA-aaaa-bbbb-cccc","modified":"2024-03-01T00:00:00Z","aliases":["CVE-2024-0001"],)"
                      R"("affected":[{"package":{"ecosystem":"npm","name":"left-pad"}}]})";
// One month newer than kRecord and in another ecosystem. With an npm filter a list of both keeps
// only kRecord, yet its date is still 2024-04-01, which shows that the date comes from the records
// read and not from those kept.
const char* kOther = R"({"id":"GO-2024-1","modified":"2024-04-01T00:00:00Z",)"
                     R"("affected":[{"package":{"ecosystem":"Go","name":"m"}}]})";

TEST(AdvisoryFileTest, Kinds) {
  testutil::TempDir dir("vuln-files");
  // The size is tested first, so a record with no affected package is turned down before element 0
  // is touched.
  KeepFunc npm_only = [](const OSV& r) { return r.Affected.size() == 1 && r.Affected[0].Package.Ecosystem == "npm"; };
  struct Case {
    std::string name, text;
    std::string kind;
    // Counts what was recognised, before the filter. The list case has three elements and counts
    // 2, because the one with no id is left out; the catalog case has three entries and counts 2,
    // because "X" is left out.
    int64_t records;
    // What is left after the npm filter: 1 of the 2 records in the list and in the result. The
    // catalog and EPSS hold no advisories, so they expect 0.
    size_t kept;
    // Compared as a day. A result file takes it from fetched_at, so it is 2024-05-06 there
    // although the newest record inside was modified on 2024-04-01.
    std::string as_of;
    size_t kev;
  } cases[] = {
      {"one record", kRecord, "osv", 1, 1, "2024-03-01", 0},
      {"a list", std::string("[") + kRecord + "," + kOther + R"(,{"summary":"no id"}])", "osv", 2, 1, "2024-04-01", 0},
      {"a result", std::string(R"({"format":"orvanel-osv-result/1","fetched_at":"2024-05-06T07:08:09Z",)"
                               R"("source":"http://x","components":3,"advisories":[)") + kRecord + "," + kOther +
                       R"(],"kev":["CVE-2024-0001"]})",
       "result", 2, 1, "2024-05-06", 1},
      {"an empty result", R"({"format":"orvanel-osv-result/1","fetched_at":"2024-05-06T07:08:09Z","advisories":[]})",
       "result", 0, 0, "2024-05-06", 0},
      {"the catalog", R"({"title":"CISA","catalogVersion":"2024.06.01","dateReleased":"2024-06-01T12:00:00.000Z",)"
                      R"("vulnerabilities":[{"cveID":"CVE-2024-0001"},{"cveID":"CVE-2024-0002"},{"cveID":"X"}]})",
       "kev", 2, 0, "2024-06-01", 2},
      {"EPSS", "#model_version:v2025.03.14,score_date:2025-06-01T00:00:00+0000\ncve,epss,percentile\nCVE-2024-0001,0.1,0.2\n",
       "epss", 1, 0, "2025-06-01", 0},
  };
  for (const auto& c : cases) {
    auto p = parseText(dir, c.text, npm_only);
    // Stops the test here, since the lines below read through p and a failed result has no value
    // to read.
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->Kind, c.kind) << c.name;
    EXPECT_EQ(p->Records, c.records) << c.name;
    EXPECT_EQ(p->Advisories.size(), c.kept) << c.name;
    EXPECT_EQ(day(p->AsOf), c.as_of) << c.name;
    EXPECT_EQ(p->KEV.size(), c.kev) << c.name;
  }
  // The same two records with no filter: both are kept, where the list case above kept one.
  auto all = parseText(dir, std::string("[") + kRecord + "," + kOther + "]");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Advisories.size(), 2u);
}

TEST(AdvisoryFileTest, Refusals) {
  testutil::TempDir dir("vuln-files");
  struct Case {
    std::string text;
    // The whole message, including the JSON decoder's own wording and type names, so a change to a
    // decoded struct's name or field type shows up here too.
    std::string msg;
    // Whether AsValidationError finds a validation error in the result. The one case that expects
    // false is well-formed JSON that matches none of the known shapes.
    bool validation;
  } cases[] = {
      {" \n\n\t\n", "the file is empty", true},
      {"[]", "the list holds no OSV records", true},
      {"[{\"summary\":\"x\"}]", "the list holds no OSV records", true},
      {"[1]", "the file is not a list of OSV records: json: cannot unmarshal number into Go value of type vuln.OSV",
       true},
      {R"({"format":"other/2"})", "\"other/2\" is not a format this version reads (it reads orvanel-osv-result/1)",
       true},
      {R"({"format":"orvanel-osv-result/1","components":"many"})",
       "the result file does not read: json: cannot unmarshal string into Go struct field Result.components of type "
       "int64",
       true},
      {"{\"id\":", "the file is not JSON: unexpected end of JSON input", true},
      {R"({"catalogVersion":"1","dateReleased":"soon","vulnerabilities":[]})",
       "the file is not JSON: parsing time \"soon\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"soon\" as "
       "\"2006\"",
       true},
      {R"({"catalogVersion":"1","vulnerabilities":"x"})",
       "the KEV catalog does not read: json: cannot unmarshal string into Go struct field KEVCatalog.vulnerabilities "
       "of type []vuln.KEVEntry",
       true},
      {R"({"id":"x","affected":{}})",
       "the record does not read: json: cannot unmarshal object into Go struct field OSV.affected of type "
       "[]vuln.Affected",
       true},
      {R"({"title":"something else"})", "the file is neither OSV records, a result file nor CISA's KEV catalog",
       false},
      {"CVE,EPSS,PERCENTILE\nCVE-1,0.1,0.1\n", "the file is not JSON: invalid character 'C' looking for beginning of value",
       true},
      {"#model_version:x\nId,Score\n", "the file is not FIRST's EPSS CSV: the first row is not cve,epss,percentile",
       true},
  };
  for (const auto& c : cases) {
    // No filter is passed, so a refusal comes from the text alone and not from a filter that kept
    // nothing.
    auto p = parseText(dir, c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.msg) << c.text;
    EXPECT_EQ(AsValidationError(p.error()) != nullptr, c.validation) << c.text;
  }
  // A size claimed past the limit, and bytes past it whatever the claim.
  auto claimed = parseText(dir, kRecord, nullptr, int64_t{600} << 20);
  // 600 MiB is claimed for a file of less than 1 KiB, so the refusal can only rest on the claimed
  // size.
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(), "upload.json is larger than 512 MiB");
}

TEST(AdvisoryFileTest, CutBodiesDoNotDecode) {
  testutil::TempDir dir("vuln-files");
  // A list cut anywhere inside is no list.
  std::string list = std::string("[") + kRecord + "," + kOther + "]";
  // Three depths of damage: only the closing bracket gone, a cut near the middle, and a lone
  // opening bracket.
  for (size_t cut : {list.size() - 1, list.size() / 2, size_t{1}}) {
    auto p = parseText(dir, list.substr(0, cut));
    ASSERT_FALSE(p) << cut;
    EXPECT_NE(AsValidationError(p.error()), nullptr);
  }
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one, so the summary is not valid
  // UTF-8 although the JSON around it is complete.
  std::string bad_utf8 = R"({"id":"GO-1","summary":"caf)" + std::string("\xC3\x28") + "\"}";
  auto p = parseText(dir, bad_utf8);
  // Both outcomes pass. What is fixed is the kind of error: if the text is refused, it must be as
  // a validation error.
  if (!p) {
    EXPECT_NE(AsValidationError(p.error()), nullptr) << p.error().message();
  }
}

// Records about other packages stay out, except those a kept record with no
// rating of its own names (aliases, upstream ids): a live check fetches
// them to rate it, so an offline file keeps them, in every form it comes in.
TEST(AdvisoryFileTest, KeepsTheRecordsAnUnratedOneIsRatedFrom) {
  testutil::TempDir dir("vuln-files");
  // With no privileges, no user interaction and only availability hit, this vector has a base
  // score of 7.5, the number expected from rate below.
  const std::string cvss = R"("severity":[{"type":"CVSS_V3","score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H"}])";
  const std::string left_pad = R"("affected":[{"package":{"ecosystem":"npm","name":"left-pad"}}])";
  // Of these five, three are to be kept: the two that affect left-pad, and CVE-2024-1, which the
  // unrated Debian record names upstream. CVE-2024-2 is named only by a record with its own
  // severity, and CVE-2024-3 is named by none, so both stay out.
  const std::vector<std::string> records = {
      // Debian's shape: no severity, its CVE upstream, a GHSA alias not in the file.
      R"({"id":"DEBIAN-CVE-2024-1","modified":"2024-01-01T00:00:00Z","upstream":["CVE-2024-1"],)"
      R"("aliases":["GHSA-none-none-none"],)" + left_pad + "}",
      R"({"id":"CVE-2024-1","modified":"2024-01-02T00:00:00Z","details":"long",)" + cvss +
          R"(,"affected":[{"ranges":[{"type":"GIT","repo":"x","events":[{"introduced":"0"}]}]}]})",
      // Rated by itself: the CVE it names stays out.
      R"({"id":"GHSA-rate-rate-rate","modified":"2024-01-03T00:00:00Z","aliases":["CVE-2024-2"],)" + cvss + "," +
          left_pad + "}",
      R"({"id":"CVE-2024-2","modified":"2024-01-04T00:00:00Z",)" + cvss + "}",
      R"({"id":"CVE-2024-3","modified":"2024-01-05T00:00:00Z",)" + cvss + "}",
  };
  // The same list text feeds all three forms: bare, inside a result file, and split by the script
  // into one zip entry per record. Any difference between the outcomes is then due to the form.
  const std::string list = "[" + absl::StrJoin(records, ",") + "]";
  const std::string result = R"({"format":"orvanel-osv-result/1","fetched_at":"2024-05-06T07:08:09Z",)"
                             R"("source":"http://x","components":1,"advisories":)" + list + "}";
  std::string zip = dir / "records.zip";
  {
    std::string script = dir / "zip.py";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python3 opens it. The list file below depends on the same thing.
    std::ofstream(script) << "import sys, json, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    for r in json.load(open(sys.argv[2])):\n"
                             "        z.writestr(r['id'] + '.json', json.dumps(r))\n";
    std::ofstream(dir / "list.json") << list;
    std::string cmd = "python3 " + script + " " + zip + " " + (dir / "list.json");
    // A missing python3 or a failing script stops the test here with the command in the message,
    // before the archive is opened.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The filter is built from an installed component, as Keep does it, instead of a hand-written
  // lambda: the pulling in of named records is part of what is tested.
  KeepFunc npm = Keep({Component{.Part = "ui", .Kind = "library", .Name = "left-pad", .Version = "1.0.0",
                                 .Ecosystem = "npm"}});
  std::vector<base::Result<Parsed>> parsed = {parseText(dir, list, npm), parseText(dir, result, npm)};
  {
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    FileReaderAt r(fd);
    parsed.push_back(ParseFile("records.zip", r, static_cast<int64_t>(::lseek(fd, 0, SEEK_END)), npm));
    ::close(fd);
  }
  for (const auto& p : parsed) {
    ASSERT_TRUE(p) << p.error().message();
    // All five count as read, kept or not, in each of the three forms.
    EXPECT_EQ(p->Records, 5) << p->Kind;
    std::vector<std::string> ids;
    for (const auto& rec : p->Advisories) ids.push_back(rec.ID);
    // Sorted because the order of the kept records is not part of the expectation.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"CVE-2024-1", "DEBIAN-CVE-2024-1", "GHSA-rate-rate-rate"})) << p->Kind;
    for (const auto& rec : p->Advisories) {
      if (rec.ID != "CVE-2024-1") continue;
      EXPECT_EQ(rate(rec, nullptr).score, 7.5) << p->Kind;
      // The source record has both a details text and an affected range, so finding them empty
      // shows that a record held only for its rating is cut down.
      EXPECT_TRUE(rec.Affected.empty() && rec.Details.empty()) << "only what a rating reads";
    }
  }
  // Without a filter nothing is left out, nor added twice.
  auto all = parseText(dir, list);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Advisories.size(), 5u);
}

// A list or result file is read a record at a time, through a window that
// moves over the file; what it gives must be what a parse of the whole text
// gives, wherever the window's edges fall, and every file that reads in no
// such way (other spellings, a key twice, damage, bytes after the end) must
// meet the whole parse's verdict in its words.
TEST(AdvisoryFileTest, StreamedReadsAsTheWholeText) {
  testutil::TempDir dir("vuln-files");
  KeepFunc npm_only = [](const OSV& r) { return r.Affected.size() == 1 && r.Affected[0].Package.Ecosystem == "npm"; };
  // Records spanning the window's 1 MiB edges, one larger than a window.
  std::vector<std::string> recs;
  for (int i = 0; i < 40; ++i) {
    // Record 7 has 3 MiB of details and the others about 60 KB, each one byte longer than the one
    // before, so the window's edges fall at changing places within the records.
    std::string details(i == 7 ? (3 << 20) : 60000 + i, static_cast<char>('a' + i % 26));
    // The month runs from 1 to 9, which keeps the date at two digits after the fixed 0. Every
    // third record is npm: 0, 3 and so on up to 39, which makes 14 of 40.
    recs.push_back(fmt::format(R"({{"id":"GHSA-{}","modified":"2024-0{}-01T00:00:00Z","details":"{}",)"
                               R"("affected":[{{"package":{{"ecosystem":"{}","name":"p{}"}}}}]}})",
                               i, 1 + i % 9, details, i % 3 == 0 ? "npm" : "Go", i));
  }
  // Mixed whitespace around the commas and brackets, so that skipping it is tested at window edges
  // too.
  const std::string list = "[\n  " + absl::StrJoin(recs, " ,\r\n\t") + "\n]\n";
  const std::string head = R"("format":"orvanel-osv-result/1","fetched_at":"2024-05-06T07:08:09Z","source":"s",)"
                           R"("components":3)";
  // The order matters: the loop at the end holds the first four to a single pass over the file. A
  // text that needs the whole parse belongs after them.
  const std::vector<std::string> texts = {
      list,
      "{" + head + R"(,"advisories":)" + list + R"(,"kev":["CVE-1"]})",
      // The list before the members that say what the file is.
      R"( {"advisories" : )" + list + "," + head + "} ",
      R"({"format":"orvanel-osv-result/1","advisories":[]})",
      // Read by the whole parse alone.
      "{" + head + R"(,"Advisories":)" + list + "}",
      "{" + head + R"(,"advisories":[],"advisories":)" + list + "}",
      "{" + head + R"(,"advisories":)" + list + R"(,"ADVISORIES":[]})",
      R"({"format":"other/1","advisories":)" + list + "}",
      R"({"format":"orvanel-osv-result/1","components":"many","advisories":[]})",
      "[" + recs[0] + "]]",
      "[" + recs[0] + ",]",
      "[" + recs[0] + "," + recs[1],
      "[" + recs[0] + R"(,{"id":5}])",
      "[" + recs[0] + ",1]",
      "[]",
      "[" + recs[0] + "] x",
      R"({"id":"x\u0041","modified":"2024-01-01T00:00:00Z"})",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    auto streamed = parseText(dir, texts[i], npm_only);
    // The reference result, from the complete text in memory with the same filter.
    auto whole = parseJSON(texts[i], npm_only);
    // If just one of the two failed, the message shown is taken from that one, as the other has no
    // error to read.
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << i << ": " << (streamed ? whole : streamed).error().message();
    if (!whole) {
      EXPECT_EQ(streamed.error().message(), whole.error().message()) << i;
      EXPECT_EQ(AsValidationError(streamed.error()) != nullptr, AsValidationError(whole.error()) != nullptr) << i;
      // Both failed in the same words and there are no values to compare.
      continue;
    }
    EXPECT_EQ(streamed->Kind, whole->Kind) << i;
    EXPECT_EQ(streamed->Records, whole->Records) << i;
    EXPECT_EQ(streamed->AsOf, whole->AsOf) << i;
    EXPECT_EQ(streamed->KEV, whole->KEV) << i;
    // Compared as JSON text, which covers the order of the records as well as the fields that are
    // written out.
    EXPECT_EQ(json::Marshal(streamed->Advisories).value(), json::Marshal(whole->Advisories).value()) << i;
  }
  auto p = parseText(dir, list, npm_only);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Records, 40);
  EXPECT_EQ(p->Advisories.size(), 14u);
  // The first four are read in one pass: the file once, and its head.
  struct counting : ReaderAt {
    // Holds a view of the text, not a copy as far as the constructor's argument goes, so the
    // string must outlive the reader; texts does.
    fsutil::stream::MemoryReaderAt in;
    uint64_t read = 0;
    explicit counting(std::string_view b) : in(b) {}
    base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
      auto k = in.ReadAt(buf, n, off);
      // Adds up the bytes handed out and not those asked for, so a short read at the end of the
      // text does not inflate the sum.
      if (k) read += *k;
      return k;
    }
  };
  for (size_t i = 0; i < 4; ++i) {
    counting r(texts[i]);
    ASSERT_TRUE(ParseFile("upload.json", r, static_cast<int64_t>(texts[i].size()), npm_only)) << i;
    // One pass plus the head read to tell what the file is. For a text longer than kHeadBytes a
    // second full read would go over this bound.
    EXPECT_LE(r.read, texts[i].size() + kHeadBytes) << i;
  }
}

// An EPSS file's scores are counted whole, but only those asked for are held.
TEST(AdvisoryFileTest, EPSSKeepsTheScoresAskedFor) {
  testutil::TempDir dir("vuln-files");
  std::string csv = "#model_version:v1,score_date:2025-06-01T00:00:00+0000\ncve,epss,percentile\n";
  // Gives CVE-2024-0000 to CVE-2024-2999, with scores that repeat every thousand. CVE-2024-0001
  // gets 0.001 here, which the row appended below replaces with 0.9.
  for (int i = 0; i < 3000; ++i) csv += fmt::format("CVE-2024-{:04d},0.{:03d},0.5\n", i, i % 1000);
  // Three extra rows but two new ids, since the first repeats one from the loop: 3000 + 2 = 3002.
  csv += "CVE-2024-0001,0.9,0.9\nCVE-2024-00001,0.8,0.8\nCVE-odd-one,0.7,0.7\n";
  // Asks for one id of the usual form and one whose tail is not a number, so both must be found by
  // their full text.
  ScoredFunc scored = [](std::string_view id) { return id == "CVE-2024-0001" || id == "CVE-odd-one"; };
  std::string path = dir / "epss.csv";
  std::ofstream(path, std::ios::binary) << csv;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileReaderAt r(fd);
  auto p = ParseFile("epss.csv", r, static_cast<int64_t>(csv.size()), nullptr, scored);
  // The same reader a second time without the score filter, to show that the count is the same
  // while all the scores are held.
  auto all = ParseFile("epss.csv", r, static_cast<int64_t>(csv.size()), nullptr);
  ::close(fd);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(p->Records, 3002);  // a CVE given twice counts once; a wider number is another CVE
  EXPECT_EQ(all->Records, 3002);
  EXPECT_EQ(all->EPSS.size(), 3002u);
  ASSERT_EQ(p->EPSS.size(), 2u);
  // The later of the two rows for this id wins: 0.9 and not 0.001.
  EXPECT_DOUBLE_EQ(p->EPSS.at("CVE-2024-0001").Score, 0.9);
  EXPECT_DOUBLE_EQ(p->EPSS.at("CVE-odd-one").Score, 0.7);
}

// The archives are only read by the tests, so they are built once for the suite and shared through
// a static pointer instead of being made anew for each test.
class AdvisoryArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("vuln-archives");
    std::string cmd = "python3 " + testutil::SourcePath("internal/vuln/testdata/make_archives.py").string() + " " +
                      dir_->path();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { delete dir_; }

  // Owns the descriptor. It must not be copied, as each copy would close the same number; open
  // below returns a braced list, which builds the caller's object in place, so the destructor runs
  // once.
  struct Open {
    int fd;
    int64_t size;
    ~Open() { ::close(fd); }
  };
  static Open open(const std::string& name) {
    int fd = ::open((*dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    // Seeking to the end returns the offset there, which is the file's size.
    return {fd, static_cast<int64_t>(::lseek(fd, 0, SEEK_END))};
  }
  static base::Result<Parsed> parse(const std::string& name, const ZipLimits& limits = {}) {
    Open f = open(name);
    FileReaderAt r(f.fd);
    // The total decides the route: one that differs from the default goes straight to parseZip
    // with the given limits, and anything else takes the ordinary way through ParseFile. Changing
    // entry alone has no effect here.
    if (limits.total != ZipLimits{}.total) return parseZip(r, f.size, nullptr, limits);
    return ParseFile(name, r, f.size, nullptr);
  }
  static testutil::TempDir* dir_;
};
testutil::TempDir* AdvisoryArchiveTest::dir_ = nullptr;

TEST_F(AdvisoryArchiveTest, Archives) {
  struct Case {
    std::string file;
    std::string kind;
    int64_t records;
    std::string as_of;
  } cases[] = {
      {"osv.zip", "osv", 2, "2024-02-01"},
      {"zip64.zip", "osv", 1, "2024-03-01"},
      {"liar-big.zip", "osv", 1, "2024-04-01"},
      {"epss.csv.gz", "epss", 2000, "2025-06-01"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.file);
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    EXPECT_EQ(p->Kind, c.kind) << c.file;
    EXPECT_EQ(p->Records, c.records) << c.file;
    EXPECT_EQ(day(p->AsOf), c.as_of) << c.file;
  }
}

TEST_F(AdvisoryArchiveTest, Refusals) {
  struct Case {
    std::string file;
    std::string msg;
  } cases[] = {
      {"big.zip", "the archive holds no OSV records"},
      {"liar-small.zip",
       "the archive's entry liar.json is damaged: ZIP uncompressed data is wrong size (read 128, expected 5000)"},
      {"osv.json.gz", "osv.json.gz is gzipped but not FIRST's EPSS CSV; OSV exports are zip archives"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.file);
    ASSERT_FALSE(p) << c.file;
    EXPECT_EQ(p.error().message(), c.msg) << c.file;
    // Each of these counts as a validation error, unlike the one exception among the plain texts.
    EXPECT_NE(AsValidationError(p.error()), nullptr) << c.file;
  }
  auto garbage = parse("garbage.zip");
  ASSERT_FALSE(garbage);
  // Only the start is compared, as what follows the colon is the detail of why the archive did not
  // open.
  EXPECT_TRUE(garbage.error().message().starts_with("the file is not a zip archive OSV writes: "))
      << garbage.error().message();

  // The entry limit is 32 MiB and the total is 1 GiB, the figure the expected message names.
  auto bomb = parse("bomb.zip", ZipLimits{.entry = int64_t{32} << 20, .total = int64_t{1} << 30});
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message(), "the archive unpacks to more than 1 GiB");

  Open f = open("epss.csv.gz");
  FileReaderAt r(f.fd);
  // The compared prefix is 14 characters long. substr from 0 does not throw on a shorter string,
  // so an empty head fails the comparison instead of ending the test with an exception.
  EXPECT_EQ(gunzipHead(r, f.size).substr(0, 14), "#model_version");
  // With a cap of 0 any unpacked byte is too much, so a small file is enough to reach the limit.
  auto capped = gunzipEPSS("epss.csv.gz", r, 0);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "epss.csv.gz unpacks to more than 0 MiB");
  Open plain = open("osv.zip");
  FileReaderAt pr(plain.fd);
  // A file that is not gzipped gives an empty head, not an error, so a caller can try this on any
  // file.
  EXPECT_EQ(gunzipHead(pr, plain.size), "");
}

}  // namespace
}  // namespace orvanel::vuln
