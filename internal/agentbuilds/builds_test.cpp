#include "internal/agentbuilds/builds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "internal/agentbuilds/testing_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentbuilds {
namespace {

using testing::MakeDir;
using testing::WriteFile;
using testing::WriteManifest;

base::Result<std::string> readAll(const Set& s, const Build& b) {
  auto r = s.Open(b);
  if (!r) return base::Fail(r.error());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(AgentBuilds, LoadsInPlatformOrderWithSignatures) {
  testutil::TempDir dir("builds");
  auto m = MakeDir(dir.path(), {{"darwin", "arm64"}, {"linux", "amd64"}, {"windows", "amd64"}});
  WriteFile(dir / "orvanel-agent-windows-amd64.exe.gz.sig", "\n");
  auto s = Load(dir.path());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Source(s->get()), "the directory " + dir.path());
  auto list = List(s->get());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].OS + list[1].OS + list[2].OS, "linuxwindowsdarwin");
  EXPECT_EQ(list[0].Signature, std::string(86, 'A') + "==");
  EXPECT_EQ(list[1].Signature, "");
  EXPECT_TRUE(Find(s->get(), "linux", "amd64").second);
  EXPECT_FALSE(Find(s->get(), "Linux", "x86_64").second);
  EXPECT_FALSE(Find(nullptr, "linux", "amd64").second);
  auto prog = readAll(**s, list[0]);
  ASSERT_TRUE(prog) << prog.error().message();
  EXPECT_EQ(*prog, testing::Program("linux", "amd64"));
  EXPECT_TRUE((*s)->Verify(list[0]));
}

TEST(AgentBuilds, EmptyBuildListAndNoCarriedFolder) {
  testutil::TempDir dir("builds");
  WriteManifest(dir.path(), Manifest{.Version = "1"});
  auto s = Load(dir.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(List(s->get()).empty());
  EXPECT_FALSE(Source(s->get()).empty());
  // A development tree carries no builds: the empty set, no error.
  auto carried = Load("");
  ASSERT_TRUE(carried) << carried.error().message();
  EXPECT_EQ(Source(carried->get()), "");
  EXPECT_TRUE(List(carried->get()).empty());
}

TEST(AgentBuilds, BadFoldersFailTheWholeLoad) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, Manifest& m)> spoil;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no manifest", [](const std::string& dir, Manifest&) { std::remove((dir + "/manifest.json").c_str()); },
       "manifest.json"},
      {"bad json", [](const std::string& dir, Manifest&) { WriteFile(dir + "/manifest.json", "{"); },
       ": manifest.json: "},
      {"freebsd", [](const std::string&, Manifest& m) { m.Builds[0].OS = "freebsd"; },
       ": freebsd/amd64 is not a platform the agent is built for"},
      {"twice", [](const std::string&, Manifest& m) { m.Builds[1] = m.Builds[0]; }, ": linux/amd64 is there twice"},
      {"bad file", [](const std::string&, Manifest& m) { m.Builds[0].File = "../x.gz"; },
       ": the entry for linux/amd64 is not complete"},
      {"no version", [](const std::string&, Manifest& m) { m.Builds[0].Version = ""; },
       ": the entry for linux/amd64 is not complete"},
      {"capital digest",
       [](const std::string&, Manifest& m) { m.Builds[0].SHA256[0] = 'A'; },
       ": the entry for linux/amd64 is not complete"},
      {"one byte longer",
       [](const std::string& dir, Manifest& m) {
         WriteFile(dir + "/" + m.Builds[0].File, std::string(m.Builds[0].Size + 1, 'x'));
       },
       "orvanel-agent-linux-amd64.gz is "},
      {"missing file",
       [](const std::string& dir, Manifest& m) { std::remove((dir + "/" + m.Builds[0].File).c_str()); },
       "file does not exist"},
      {"two-line sig",
       [](const std::string& dir, Manifest& m) { WriteFile(dir + "/" + m.Builds[0].File + ".sig", "AAAA\nBBBB\n"); },
       ": orvanel-agent-linux-amd64.gz.sig is not a signature"},
      {"201-char sig",
       [](const std::string& dir, Manifest& m) {
         WriteFile(dir + "/" + m.Builds[0].File + ".sig", std::string(201, 'A'));
       },
       ": orvanel-agent-linux-amd64.gz.sig is not a signature"},
  };
  for (auto& c : cases) {
    testutil::TempDir dir("builds");
    auto m = MakeDir(dir.path(), {{"linux", "amd64"}, {"linux", "arm64"}});
    c.spoil(dir.path(), m);
    if (c.name != "no manifest" && c.name != "bad json") WriteManifest(dir.path(), m);
    auto s = Load(dir.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with("agent builds in the directory " + dir.path() + ": "))
        << c.name << ": " << s.error().message();
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << c.name << ": " << s.error().message();
  }
  testutil::TempDir dir("builds");
  auto m = MakeDir(dir.path(), {{"linux", "amd64"}});
  WriteFile(dir / m.Builds[0].File, std::string(m.Builds[0].Size + 1, 'x'));
  auto s = Load(dir.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(fmt::format("is {} bytes, the manifest says {}", m.Builds[0].Size + 1,
                                                 m.Builds[0].Size)),
            std::string::npos);
}

TEST(AgentBuilds, ReadsFailWhereTheProgramDiffers) {
  testutil::TempDir dir("builds");
  MakeDir(dir.path(), {{"linux", "amd64"}});
  auto s = Load(dir.path());
  ASSERT_TRUE(s);
  Build good = List(s->get())[0];
  const std::string mismatch = "the agent build does not match its manifest";
  Build shorter = good;
  shorter.RawSize += 1;  // the program ends one byte early
  Build digest = good;
  digest.SHA256[0] = digest.SHA256[0] == '0' ? '1' : '0';
  Build longer = good;
  longer.RawSize -= 1;
  for (const Build& b : {shorter, digest, longer}) {
    auto got = readAll(**s, b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), mismatch);
  }
  // Longer fails at the read that passes raw_size, not at the end.
  auto r = (*s)->Open(longer);
  ASSERT_TRUE(r);
  std::string buf(static_cast<size_t>(good.RawSize), '\0');
  auto n = (*r)->Read(buf.data(), buf.size());
  size_t total = n ? *n : 0;
  while (n && *n > 0 && total < buf.size()) {
    n = (*r)->Read(buf.data() + total, buf.size() - total);
    if (n) total += *n;
  }
  ASSERT_FALSE(n);
  EXPECT_LE(total, static_cast<size_t>(good.RawSize));
}

TEST(AgentBuilds, VerifyRemembersItsVerdict) {
  testutil::TempDir dir("builds");
  auto m = MakeDir(dir.path(), {{"linux", "amd64"}});
  // A build flipped by one byte, same size: a valid load, a failed check.
  std::string gz = fsutil::ReadFile(dir / m.Builds[0].File).value();
  gz[gz.size() / 2] ^= 0x55;
  WriteFile(dir / m.Builds[0].File, gz);
  auto s = Load(dir.path());
  ASSERT_TRUE(s);
  Build b = List(s->get())[0];
  auto first = (*s)->Verify(b);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with(b.File + ": ")) << first.error().message();
  // Mending the file does not help until the engine starts again.
  MakeDir(dir.path(), {{"linux", "amd64"}}, 100000, false);
  EXPECT_FALSE((*s)->Verify(b));
  EXPECT_TRUE(readAll(**s, b));
}

}  // namespace
}  // namespace orvanel::agentbuilds
