#include "internal/vuln/api/inventory.h"

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/calls/testing_test.h"

namespace orvanel::vuln::api {
namespace {

namespace fs = std::filesystem;
using calls::calltest::Exec;
using calls::calltest::Slurp;
using calls::calltest::Write;

// Flattens components to "part name@version source", for example "os git@1:2.43.0-1ubuntu7 dpkg",
// so that a whole list compares in one expectation with its order intact. An empty part keeps
// every component.
std::vector<std::string> refs(const std::vector<Component>& cs, std::string_view part = "") {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    if (part.empty() || c.Part == part) out.push_back(c.Part + " " + c.Name + "@" + c.Version + " " + c.Source);
  }
  return out;
}

void gzipTo(const std::string& path, std::string_view bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
}

// A missing variable throws, which fails the test; a skip here would let a wrong test setup pass
// unnoticed.
std::string engine() {
  std::string e = testutil::Env("ORVANEL_BINARY");
  if (e.empty()) throw std::runtime_error("ORVANEL_BINARY is not set: run the tests through ctest");
  return e;
}

// The built engine, read as the running engine reads itself.
TEST(VulnBinaries, TheBuiltEngine) {
  vulnBinaries bins;
  bins.Ensure("1.9.0", nullptr, engine());
  bins.Ensure("2.0.0", nullptr, "/nonexistent");  // read once: the second call changes nothing
  EXPECT_EQ(bins.warn, std::vector<std::string>{}) << "this test binary carries no call graph: no warning";
  ASSERT_FALSE(bins.comps.empty());
  EXPECT_EQ(bins.comps[0].Name, "orvanel");
  EXPECT_EQ(bins.comps[0].Version, "1.9.0");
  EXPECT_TRUE(bins.funcs.contains("engine"));
  // A floor and not an exact count, since the number of functions shifts with every change to the
  // engine.
  EXPECT_GT(bins.funcs["engine"].size(), 1000u);
  for (std::string_view p : {"libssl3", "libcurl4"}) {
    EXPECT_NE(std::find(bins.runtime.begin(), bins.runtime.end(), p), bins.runtime.end()) << p;
  }

  vulnBinaries none;
  // read is called directly, without the once-only step of Ensure. /bin/true stands for an
  // executable without build information: that gives one warning, and the "engine" entry in funcs
  // exists all the same.
  none.read("1.9.0", nullptr, "/bin/true");
  EXPECT_EQ(none.warn, std::vector<std::string>{"the engine binary carries no build information"});
  EXPECT_TRUE(none.funcs.contains("engine"));
}

// A folder of agent builds: a good one (gzip), a damaged one, a missing one
// and an uncompressed good one; each failure warns and the next build is read.
TEST(VulnBinaries, AgentBuilds) {
  testutil::TempDir dir("vuln-agents");
  std::string bi =
      R"({"format":"orvanel-buildinfo/1","version":"1.9.0","toolchain":{"source":"gcc-12","version":"12.2.0-14"},)"
      R"("os":{"id":"debian","version_id":"12"},"compiled":[{"source":"zlib","version":"1:1.2.13","package":"zlib1g-dev"}],"runtime":[]})";
  Write(dir / "bi.json", bi);
  // Copies /bin/true to dir/agent with the JSON added as its .orvanel.buildinfo section, which
  // makes a real executable that carries build information without building an agent.
  auto r = Exec({"objcopy", "--add-section", ".orvanel.buildinfo=" + (dir / "bi.json"), "/bin/true", dir / "agent"},
                dir.path());
  ASSERT_EQ(r.status, 0) << r.output;
  gzipTo(dir / "linux-amd64.gz", Slurp(dir / "agent"));
  gzipTo(dir / "broken.gz", "not an executable");
  // The last row names the plain, uncompressed copy and calls it darwin/arm64 although it is the
  // same Linux file. The list expected below still says darwin/arm64, so the platform in a
  // component's name comes from this manifest and not from the executable.
  Write(dir / "manifest.json",
        R"({"builds":[{"os":"linux","arch":"amd64","version":"1.9.0","file":"linux-amd64.gz"},)"
        R"({"os":"linux","arch":"arm64","version":"1.9.0","file":"broken.gz"},)"
        R"({"os":"windows","arch":"amd64","version":"1.9.0","file":"missing.gz"},)"
        R"({"os":"darwin","arch":"arm64","version":"1.9.0","file":"agent"}]})");
  auto builds = LoadAgentBuilds(dir.path());
  ASSERT_TRUE(builds) << builds.error().message();
  vulnBinaries bins;
  bins.read("1.9.0", builds->get(), "/bin/true");
  // Warnings follow the reading order: the engine first, then the builds as the manifest lists
  // them. The broken arm64 build is therefore at 1 and the missing windows one at 2.
  ASSERT_EQ(bins.warn.size(), 3u);
  EXPECT_EQ(bins.warn[0], "the engine binary carries no build information");
  EXPECT_TRUE(bins.warn[1].starts_with("agent linux/arm64: no build information: ")) << bins.warn[1];
  EXPECT_TRUE(bins.warn[2].starts_with("agent windows/amd64: open ")) << bins.warn[2];
  // Each good build gives three components in a fixed order: the agent itself, its toolchain, then
  // what was compiled in. zlib is listed under its source name, not as the package zlib1g-dev.
  EXPECT_EQ(refs(bins.comps), (std::vector<std::string>{
                                  "agent orvanel-agent linux/amd64@1.9.0 build info",
                                  "agent gcc-12@12.2.0-14 build info",
                                  "agent zlib@1:1.2.13 build info",
                                  "agent orvanel-agent darwin/arm64@1.9.0 build info",
                                  "agent gcc-12@12.2.0-14 build info",
                                  "agent zlib@1:1.2.13 build info",
                              }));
  EXPECT_TRUE(bins.funcs.contains("agent linux/amd64"));
  auto merged = Merge(bins.comps);
  // Six components merge to four: the two agents differ by platform in their names and stay apart
  // (2), while gcc-12 and zlib occur twice with equal versions and fold into one each (1 + 1).
  EXPECT_EQ(merged.size(), 4u);

  // An empty folder name is the carried builds, and none are carried.
  auto carried = LoadAgentBuilds("");
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, nullptr);
  // A folder that is named but does not exist is an error, unlike the empty name above, which
  // succeeds with a null result.
  EXPECT_FALSE(LoadAgentBuilds(dir / "nowhere"));
}

TEST(ReadAgent, CountsWhatItReads) {
  std::istringstream small("abc");
  EXPECT_EQ(*readAgent(small), "abc");
  // A stream that never ends stops at the cap.
  struct Endless : std::streambuf {
    char buf[4096] = {};
    // Each refill hands out the same 4096 zero bytes again. Returning 0 and not eof tells the
    // stream that a character is there, so the input has no end and takes no memory of its own.
    int_type underflow() override {
      setg(buf, buf, buf + sizeof buf);
      return 0;
    }
  } endless;
  std::istream in(&endless);
  auto r = readAgent(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the build is larger than 512 MiB");
}

// A host root: Ubuntu LTS, a versions file naming Vector, a dpkg status with
// the host packages and a runtime one; ClickHouse on a port nobody answers.
TEST(HostComponents, FixtureRoot) {
  testutil::TempDir root("vuln-host");
  fs::create_directories(root / "etc");
  fs::create_directories(root / "var/lib/dpkg");
  fs::create_directories(root / "opt/orvanel/bin");
  Write(root / "etc/os-release", "ID=ubuntu\nVERSION_ID=\"24.04\"\nVERSION=\"24.04.2 LTS (Noble Numbat)\"\n");
  // openssh-client names its source with a version in brackets. The expected component takes the
  // name openssh but the version from the Version field, 1:9.6p1-3ubuntu13, not the bracketed
  // 1:9.6p1-3. git has no Source field and goes by its package name.
  Write(root / "var/lib/dpkg/status",
        "Package: openssh-client\nStatus: install ok installed\nSource: openssh (1:9.6p1-3)\nVersion: 1:9.6p1-3ubuntu13\n\n"
        "Package: libssl3t64\nStatus: install ok installed\nSource: openssl\nVersion: 3.0.13-0ubuntu3\n\n"
        "Package: git\nStatus: install ok installed\nVersion: 1:2.43.0-1ubuntu7\n");
  Write(root / "opt/orvanel/bin/versions.json", R"({"vector":"0.60.1","clickhouse":"x"})");
  testutil::HeldPort nobody;
  auto client = ch::Client::Open(fmt::format("http://127.0.0.1:{}", nobody.port()), "orvanel");
  ASSERT_TRUE(client);
  // The last argument lists the runtime packages. libssl3t64 is in it, which is why openssl is
  // expected below as used by the engine, while git is used by the host.
  auto host = hostComponents(base::Context::Background(), {{"local", *client, std::nullopt}}, root.path(),
                             {"libssl3t64"});
  ASSERT_EQ(host.warnings.size(), 1u);
  EXPECT_TRUE(host.warnings[0].starts_with("ClickHouse on local did not say its version: ")) << host.warnings[0];
  auto got = refs(host.components);
  const auto web = std::count_if(host.components.begin(), host.components.end(),
                                 [](const Component& c) { return c.Part == "ui"; });
  EXPECT_EQ(web, 4) << "the carried web files: three libraries and a style sheet";
  // The ui components lead the list, so dropping as many from the front as were counted leaves the
  // others. A ui component further back would leave the wrong ones in got and fail the comparison.
  got.erase(got.begin(), got.begin() + web);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "clickhouse " + std::string(kClickHouseRepo) + "@v26.8.34.13-lts pinned by this release; no server answered",
                     "vector " + std::string(kVectorRepo) + "@v0.60.1 versions.json",
                     "os git@1:2.43.0-1ubuntu7 dpkg",
                     "os openssh@1:9.6p1-3ubuntu13 dpkg",
                     "os openssl@3.0.13-0ubuntu3 dpkg",
                 }));
  // The last entry is openssl. Index 2 + web is the first one after clickhouse and vector, which
  // is git: with four ui components that is index 6.
  const auto& ssl = host.components.back();
  EXPECT_EQ(ssl.UsedBy, std::vector<std::string>{"engine"});
  EXPECT_EQ(ssl.Ecosystem, "Ubuntu:24.04:LTS");
  EXPECT_EQ(host.components[2 + web].UsedBy, std::vector<std::string>{"host"});

  // No versions file, no os-release, no nodes.
  testutil::TempDir bare("vuln-bare");
  auto b = hostComponents(base::Context::Background(), {}, bare.path(), {});
  EXPECT_TRUE(b.warnings.empty());
  // Without a versions file Vector falls back to the version pinned by the release, v0.61.0. The
  // test above got v0.60.1 because its versions.json said so.
  EXPECT_EQ(refs(b.components, "vector"),
            std::vector<std::string>{"vector " + std::string(kVectorRepo) + "@v0.61.0 pinned by this release"});
  EXPECT_TRUE(refs(b.components, "os").empty());
}

// A data node this engine made no client of: its ClickHouse is not in the
// inventory, and the warnings say so rather than leave it out unsaid.
TEST(HostComponents, ANodeWithoutAClientIsNamed) {
  testutil::TempDir bare("vuln-bare");
  // The node has no client, and its fourth field gives the reason, which has to appear word for
  // word at the end of the warning.
  auto host = hostComponents(
      base::Context::Background(),
      {{"n3", std::nullopt, std::nullopt, "no client of it was made here (no certificate in the CA file)"}},
      bare.path(), {});
  ASSERT_EQ(host.warnings.size(), 1u);
  EXPECT_EQ(host.warnings[0],
            "ClickHouse on n3 was not asked its version: no client of it was made here (no certificate in the CA file)");
}

TEST(HostComponentsIT, StandInAnswers) {
  auto c = testutil::StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  auto version = c->Ping(base::Context::Background());
  ASSERT_TRUE(version);
  testutil::TempDir bare("vuln-bare");
  auto p = PlatformComponents(base::Context::Background(), "1.9.0", nullptr, *c, bare.path(), engine());
  // gtest evaluates the streamed message only when the check fails, that is when there is a
  // warning, so the index 0 is in range whenever it is used.
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  auto chs = refs(p.components, "clickhouse");
  ASSERT_EQ(chs.size(), 1u);
  auto it = std::find_if(p.components.begin(), p.components.end(), [](auto& x) { return x.Part == "clickhouse"; });
  EXPECT_EQ(it->Source, "the server's own answer");
  EXPECT_EQ(it->UsedBy, std::vector<std::string>{"clickhouse local"});
  EXPECT_EQ(it->Version, ClickHouse(*version, "", {}).Version);
}

// Three replicas: two on the stand-in, one a loopback peer that answers
// SELECT version() with another release. One component per version, in byte
// order, each used by the nodes that answered it.
TEST(HostComponentsIT, ReplicasOfTwoVersions) {
  auto c = testutil::StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  testutil::TempDir dir("vuln-peer");
  testutil::HeldPort port;
  // The peer answers every request with three JSON lines, the column names, the types and one row,
  // which is how ClickHouse writes JSONCompactEachRowWithNamesAndTypes. It reads the request body
  // first, then replies with the fixed version 25.3.1.1.
  Write(dir / "peer.py",
        "import http.server, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_POST(self):\n"
        "        self.rfile.read(int(self.headers.get('Content-Length') or 0))\n"
        "        body = b'[\"version()\"]\\n[\"String\"]\\n[\"25.3.1.1\"]\\n'\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "    do_GET = do_POST\n"
        "class S(http.server.HTTPServer):\n"
        "    allow_reuse_address = True\n"
        "S(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  pid_t peer = testutil::Spawn({"python3", dir / "peer.py", std::to_string(port.port())}, {.out = dir / "peer.log"});
  ASSERT_GT(peer, 0);
  // Python needs a moment to start listening. Asking earlier would be refused and turn r2 into a
  // warning instead of a version.
  ASSERT_TRUE(testutil::WaitPort(port.port()));
  auto other = ch::Client::Open(fmt::format("http://127.0.0.1:{}", port.port()), "");
  ASSERT_TRUE(other);
  auto own = c->Ping(base::Context::Background());
  ASSERT_TRUE(own);
  testutil::TempDir bare("vuln-bare");
  auto host = hostComponents(base::Context::Background(),
                             {{"r1", *c, std::nullopt}, {"r2", *other, std::nullopt}, {"r3", *c, std::nullopt}},
                             bare.path(), {});
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  // The peer has been stopped and reaped by now, so a failed ASSERT from here on returns without
  // leaving it running.
  EXPECT_TRUE(host.warnings.empty()) << host.warnings[0];
  std::vector<Component> chs;
  for (const auto& x : host.components) {
    if (x.Part == "clickhouse") chs.push_back(x);
  }
  ASSERT_EQ(chs.size(), 2u);
  EXPECT_EQ(chs[0].Version, "v25.3.1.1-lts");
  EXPECT_EQ(chs[0].UsedBy, std::vector<std::string>{"clickhouse r2"});
  EXPECT_EQ(chs[1].Version, ClickHouse(*own, "", {}).Version);
  EXPECT_EQ(chs[1].UsedBy, (std::vector<std::string>{"clickhouse r1", "clickhouse r3"}));
}

}  // namespace
}  // namespace orvanel::vuln::api
