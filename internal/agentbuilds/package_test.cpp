/*
 * Packages made-up agent builds into in-memory archives, saves them in a temporary folder and has
 * outside tools (tar, bsdtar, unzip, Python) judge the result, so the writer is not checked by its
 * own reading code. A fixture makes the build folder and loads it as a set; a test then finds a
 * build, opens its stream and passes both to the packager. Failure cases feed streams that
 * disagree with what was announced. The last test compares the generated texts with files kept in
 * the source tree.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "internal/agentbuilds/builds.h"
#include "internal/agentbuilds/testing_test.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentbuilds {
namespace {

// Accepts every write, so a failed WritePackage here comes from the stream or the packager, and
// the bytes written before the failure stay readable in out.
class stringOut : public Writer {
 public:
  base::Status Write(std::string_view b) override {
    out.append(b);
    return base::kOk;
  }
  std::string out;
};

struct Fixture {
  testutil::TempDir dir{"pkg"};
  std::shared_ptr<const Set> set;
  Fixture() {
    testing::MakeDir(dir.path(), {{"linux", "amd64"}, {"windows", "amd64"}, {"darwin", "arm64"}}, 300000);
    set = Load(dir.path()).value();
  }
  std::string Package(std::string_view os, std::string_view arch, const std::string& json = "{\"servers\": []}\n") {
    // The found flag is not looked at: os and arch must be one of the platforms made in the
    // constructor.
    Build b = Find(set.get(), os, arch).first;
    auto r = set->Open(b).value();
    stringOut out;
    // EXPECT, as gtest's ASSERT macros need a function returning void; after a failure the partial
    // archive is still written and its path returned.
    EXPECT_TRUE(WritePackage(out, *r, json, "https://engine.example:8443", b));
    std::string path = dir / PackageName(b);
    testing::WriteFile(path, out.out);
    return path;
  }
};

TEST(Package, LinuxTarHoldsOneFolderInOrder) {
  Fixture f;
  std::string path = f.Package("linux", "amd64");
  EXPECT_TRUE(path.ends_with("orvanel-agent-1.9.0-linux-amd64.tar.gz"));
  int rc = 0;
  testing::RunAll("gzip -t " + path, &rc);
  EXPECT_EQ(rc, 0);
  std::string listing = testing::RunAll("tar tzvf " + path + " --numeric-owner", &rc);
  ASSERT_EQ(rc, 0) << listing;
  std::vector<std::string> lines;
  // Trimming drops the final newline, so no empty line is counted. On the last line nl is npos:
  // substr takes all that is left, and rest becomes empty and ends the loop.
  for (std::string_view rest = base::TrimSpace(listing); !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Must stop the test on a mismatch, since the loop below indexes want by the number of lines.
  ASSERT_EQ(lines.size(), 5u) << listing;
  const char* want[][2] = {{"drwxr-xr-x 0/0", "orvanel-agent-1.9.0-linux-amd64/"},
                           {"-rwxr-xr-x 0/0", "orvanel-agent-1.9.0-linux-amd64/orvanel-agent"},
                           {"-rw------- 0/0", "orvanel-agent-1.9.0-linux-amd64/agent.json"},
                           {"-rw-r--r-- 0/0", "orvanel-agent-1.9.0-linux-amd64/README.txt"},
                           {"-rwxr-xr-x 0/0", "orvanel-agent-1.9.0-linux-amd64/install.sh"}};
  // Only the two ends of each line are compared; the size and time tar prints between them are
  // not.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want[i][0])) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(want[i][1])) << lines[i];
  }
  // No owner names, as a second reader sees them too.
  std::string py = testing::RunAll("python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1]); "
                       "print([(m.uname, m.gname, m.uid) for m in t.getmembers()])\" " + path);
  EXPECT_EQ(base::TrimSpace(py), "[('', '', 0), ('', '', 0), ('', '', 0), ('', '', 0), ('', '', 0)]");
  // The manifest's SHA256 is that of the unpacked program, so it matches what comes out of the
  // archive. sha256sum names standard input "-".
  EXPECT_EQ(testing::RunAll("bsdtar -xOf " + path + " orvanel-agent-1.9.0-linux-amd64/orvanel-agent | sha256sum"),
            Find(f.set.get(), "linux", "amd64").first.SHA256 + "  -\n");
}

TEST(Package, WindowsZipHasNoFolderEntryAndCRLF) {
  Fixture f;
  std::string path = f.Package("windows", "amd64");
  EXPECT_TRUE(path.ends_with("orvanel-agent-1.9.0-windows-amd64.zip"));
  int rc = 0;
  std::string z = testing::RunAll("unzip -Z " + path, &rc);
  ASSERT_EQ(rc, 0) << z;
  std::string py = testing::RunAll(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "print([(i.filename, oct(i.external_attr>>16 & 0o777), i.compress_type) for i in z.infolist()])\" " + path);
  std::string dirname = "orvanel-agent-1.9.0-windows-amd64/";
  // The upper 16 bits of external_attr hold the Unix mode; compression method 8 is deflate.
  EXPECT_EQ(base::TrimSpace(py), "[('" + dirname + "orvanel-agent.exe', '0o644', 8), ('" + dirname +
                                     "agent.json', '0o644', 8), ('" + dirname + "README.txt', '0o644', 8), ('" +
                                     dirname + "install.cmd', '0o644', 8)]");
  std::string readme = testing::RunAll("unzip -p " + path + " " + dirname + "README.txt");
  EXPECT_NE(readme.find("\r\n"), std::string::npos);
  // The first LF has its CR right before it: with CR at 20, find('\n') gives 21, and 21 - 1
  // matches. A bare LF earlier would break this.
  EXPECT_EQ(readme.find("\r\n"), readme.find('\n') - 1);
  // The configuration keeps its bare LF: only the texts for people and cmd get CRLF.
  EXPECT_EQ(testing::RunAll("unzip -p " + path + " " + dirname + "agent.json"), "{\"servers\": []}\n");
  std::string cmd = testing::RunAll("unzip -p " + path + " " + dirname + "install.cmd");
  EXPECT_TRUE(cmd.starts_with("@echo off\r\n"));
  EXPECT_EQ(testing::RunAll("unzip -p " + path + " " + dirname + "orvanel-agent.exe | sha256sum"),
            Find(f.set.get(), "windows", "amd64").first.SHA256 + "  -\n");
}

// An agent stream that fails part-way leaves an archive no reader finishes.
TEST(Package, AFailedStreamLeavesTheArchiveUnfinished) {
  Fixture f;
  for (std::string os : {"linux", "windows"}) {
    Build b = Find(f.set.get(), os, "amd64").first;
    Build wrong = b;
    // Changes one digit to a value it surely did not have. The stream is opened with this digest
    // but packaged as b, so the name and sizes stay right and only the digest disagrees.
    wrong.SHA256[5] = wrong.SHA256[5] == 'a' ? 'b' : 'a';
    auto r = f.set->Open(wrong).value();
    stringOut out;
    auto st = WritePackage(out, *r, "{}\n", "https://e", b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the agent build does not match its manifest");
    std::string path = f.dir / ("broken-" + PackageName(b));
    testing::WriteFile(path, out.out);
    int rc = 0;
    testing::RunAll(os == "linux" ? "tar tzf " + path : "unzip -Z " + path, &rc);
    EXPECT_NE(rc, 0) << os;
    testing::RunAll("bsdtar -tf " + path, &rc);
    EXPECT_NE(rc, 0) << os;
  }
}

TEST(Package, ShortPlainStreamIsNamed) {
  class shortStream : public fsutil::stream::Stream {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      // Zero bytes means the end, not an error, so the shortfall shows only by counting.
      if (left == 0) return size_t{0};
      n = std::min(n, left);
      std::memset(buf, 'x', n);
      left -= n;
      return n;
    }
    size_t left = 10;
  } s;
  stringOut out;
  // Announces 11 bytes where the stream holds 10; the error must name the entry and both counts.
  auto st = writeTarGz(out, "f/", {{.name = "prog", .mode = 0755, .r = &s, .size = 11}}, absl::Now());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "prog: 10 bytes of 11");
}

// ORVANEL_UPDATE_GOLDEN=1 writes the texts instead of comparing them.
void golden(const std::string& name, std::string_view got) {
  std::string path = testutil::SourcePath("internal/agentbuilds/testdata/" + name);
  // Only the variable's presence counts: "0" or an empty value also rewrites the files.
  if (std::getenv("ORVANEL_UPDATE_GOLDEN")) return testing::WriteFile(path, got);
  // A missing file reads as empty, so a new text fails until its golden is written.
  EXPECT_EQ(got, fsutil::ReadFile(path).value_or("")) << name;
}

TEST(Package, Goldens) {
  for (std::string os : {"linux", "darwin", "windows"}) {
    Build b{.OS = os, .Arch = "amd64", .Version = "1.9.0"};
    golden("readme-" + os + ".txt", readme("https://engine.example:8443", b));
  }
  // A system without a golden of its own: only this phrase is held to, not the whole text.
  EXPECT_EQ(readme("https://e", {.OS = "freebsd", .Version = "1"}).find("systemd or OpenRC") != std::string::npos,
            true);
  golden("install.sh", kInstallSh);
  golden("install.cmd", kInstallCmd);
}

}  // namespace
}  // namespace orvanel::agentbuilds
