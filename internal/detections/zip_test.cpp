/*
 * Checks the extension test and the archive reader against archives that MakeZip builds from JSON
 * specs, and against bytes that are no archive. The archive cases hold either the expected names
 * or the start of an error message. The last test reads an archive with false sizes in a forked
 * child, which sends its result back through a pipe, so that its memory can be measured apart from
 * the test process.
 */
#include "internal/detections/zip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/detections/zips_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::detections {
namespace {

using testing::Entry;
using testing::MakeZip;

const std::string kRule = "title: Zipped\nlogsource: {product: windows}\ndetection:\n  s: {Image: x}\n  condition: s\n";

TEST(RuleZip, RuleFileByExtension) {
  struct Case {
    std::string name;
    bool rule;
  } cases[] = {{"a.yml", true},      {"dir/B.YAML", true}, {"x.Yml", true},   {"a.yml.txt", false},
               {"yml", false},       {"dir.yml/readme", false}, {"README.md", false}, {".yml", true}};
  // ".yml" passes because its dot is at index 0 and the whole name is the extension; "yml" has no
  // dot, and "dir.yml/readme" has its dot before the last slash.
  for (const Case& c : cases) EXPECT_EQ(isRuleFile(c.name), c.rule) << c.name;
}

TEST(RuleZip, ArchivesAndTheirAnswers) {
  struct Case {
    std::string what;
    std::string spec;        // make_zip.py's list; "raw:" gives bytes as they are
    std::vector<std::string> names;  // listed files, or
    std::string err;         // the failure
  } cases[] = {
      {"only the capitalised rule file is read",
       "[" + Entry("__MACOSX/rules/a.yml", kRule) + "," + Entry("rules/.hidden.yml", kRule) + "," +
           Entry("rules/README.md", "# rules") + "," + R"({"name": "rules/sub", "dir": true})" + "," +
           Entry("rules/Upper.YML", kRule) + "]",
       {"r.zip: rules/Upper.YML"},
       ""},
      {"an entry over 1 MiB is listed empty, the rest read",
       R"([{"name": "big.yml", "zeros": 2097152},)" + Entry("small.yml", kRule) + "]",
       {"r.zip: big.yml", "r.zip: small.yml"},
       ""},
      {"names are only text", "[" + Entry("../../etc/x.yml", kRule) + "," + Entry("a\x01\x7f.yml", kRule) + "]",
       {"r.zip: ../../etc/x.yml", "r.zip: a\x01\x7f.yml"},
       ""},
      {"5001 entries", R"([{"name": "r{}.yml", "text": "title: t", "count": 5001}])", {}, "r.zip: more than 5000 files"},
      {"5000 entries", R"([{"name": "r{}.yml", "text": "title: t", "count": 5000}])", {}, ""},
      {"no rule file", "[" + Entry("README.md", "x") + "]", {}, "r.zip: no .yml or .yaml file in it"},
      {"a size that lies", "[" + Entry("a.yml", kRule) + "," + Entry("lie.yml", kRule, R"(, "declare": 3)") + "]", {},
       "r.zip: lie.yml: the entry does not match its declared size"},
      {"a checksum that lies", "[" + Entry("crc.yml", kRule, R"(, "bad_crc": true)") + "]", {}, "r.zip: crc.yml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = MakeZip(c.spec);
    // MakeZip gives an empty string when the Python script fails, so the case stops here rather
    // than mistake that for a refused archive.
    ASSERT_FALSE(bytes.empty());
    auto got = readRuleZip(bytes, "r.zip");
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // Compared as a prefix, because the checksum case ends in the reader's own wording.
      EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // No names and no error means that success is all that is checked, as for the 5000 entries at
    // the limit.
    if (c.names.empty()) continue;
    std::vector<std::string> names;
    for (const previewFile& f : *got) names.push_back(f.Name);
    EXPECT_EQ(names, c.names);
    // big.yml unpacks to 2097152 zeros, twice the 1 MiB limit, so it carries an Error in place of
    // its Text.
    for (const previewFile& f : *got) EXPECT_EQ(f.Text, f.Name == "r.zip: big.yml" ? "" : kRule) << f.Name;
    for (const previewFile& f : *got) {
      EXPECT_EQ(f.Error, f.Name == "r.zip: big.yml" ? "big.yml is larger than 1 MiB, the limit for one file in a zip" : "");
    }
  }
}

TEST(RuleZip, BytesThatAreNoZip) {
  for (std::string bytes : {std::string("not a zip at all"), std::string(""), std::string("PK\x03\x04garbage", 11)}) {
    auto got = readRuleZip(bytes, "x.zip");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("x.zip: not a zip file: ")) << got.error().message();
  }
}

// 5000 entries each declaring one byte and holding 1 MiB of zeros: about
// 5 MiB of archive that would unpack to 5 GiB. Read in a child, so its peak
// memory is its own.
TEST(RuleZip, ALyingArchiveStaysSmall) {
  // 5000 entries is exactly the limit, so the count passes and the reading walk is what has to
  // stop.
  std::string bytes = MakeZip(R"([{"name": "z{}.yml", "zeros": 1048576, "declare": 1, "count": 5000}])");
  ASSERT_FALSE(bytes.empty());
  EXPECT_LT(bytes.size(), size_t(24) << 20);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  pid_t pid = testutil::ForkRun([&] {
    ::close(pipefd[0]);
    auto got = readRuleZip(bytes, "lie.zip");
    std::string msg = got ? "read" : got.error().message();
    (void)!::write(pipefd[1], msg.data(), msg.size());
    return 0;
  });
  ASSERT_GT(pid, 0);
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  // The loop ends at end of file, which can come once the child is done because the parent has
  // closed its own write end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  struct rusage used {};
  // wait4 reports the usage of this one child, with ru_maxrss in KiB on Linux.
  ASSERT_EQ(::wait4(pid, &status, 0, &used), pid);
  // One byte is declared and two are asked for, so the first entry already fails the archive.
  EXPECT_EQ(msg, "lie.zip: z0.yml: the entry does not match its declared size");
  // The child starts as a copy of this process; what it added on top counts.
  long added_kib = used.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(added_kib, 100 * 1024) << "peak " << used.ru_maxrss << " KiB";
}

}  // namespace
}  // namespace orvanel::detections
