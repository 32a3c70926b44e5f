/*
 * Checks the inventory code mostly with small made-up inputs, from the single producers up to the
 * folding and sorting in Merge. engineInfo() and kWanted are the inputs that several checks share,
 * and names() turns results into text for comparison. Two tests also look at real data: one holds
 * the carried vendor table against the embedded files and sha256sum, the other compares the host's
 * dpkg database with dpkg-query and skips that step where there is no database.
 */
#include "internal/vuln/component.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "embedded/web.h"
#include "internal/testutil/testutil.h"

namespace orvanel::vuln {
namespace {

// Gives each component as part kind name@version, such as os os-package git@2, so one comparison
// covers number, order and these four fields.
std::vector<std::string> names(const std::vector<Component>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Part + " " + c.Kind + " " + c.Name + "@" + c.Version);
  return out;
}

calls::BuildInfo engineInfo() {
  calls::BuildInfo info;
  info.version = "1.9.0";
  info.toolchain = {"gcc-12", "12.2.0-14+deb12u1"};
  info.os = {"debian", "12"};
  // Each entry is source, version and binary package. The three cover a source whose package has
  // another name, a repeat of the toolchain's source and version, and an entry without a version.
  info.compiled = {{"boost1.81", "1.81.0-5+deb12u1", "libboost1.81-dev"},
                   {"gcc-12", "12.2.0-14+deb12u1", "libgcc-12-dev"},
                   {"nover", "", "nover-dev"}};
  return info;
}

TEST(FromBuildInfo, ExecutableToolchainAndCompiledPackages) {
  auto cs = FromBuildInfo(engineInfo(), "orvanel", "1.9.0", "engine");
  // The four are the executable, the toolchain, boost1.81 and the compiled gcc-12, which is still
  // separate from the toolchain because only Merge folds.
  ASSERT_EQ(cs.size(), 4u);  // the package without a version is left out
  EXPECT_EQ(cs[0].Kind, "application");
  EXPECT_EQ(cs[0].PURL, "pkg:generic/orvanel@1.9.0");
  EXPECT_EQ(cs[0].License, "Apache-2.0");
  EXPECT_EQ(cs[0].Ecosystem, "");
  EXPECT_EQ(cs[1].Name, "gcc-12");
  EXPECT_EQ(cs[1].Display(), "C++ toolchain (gcc-12)");
  EXPECT_EQ(cs[1].Ecosystem, "Debian:12");
  EXPECT_EQ(cs[1].Package, "");
  EXPECT_EQ(cs[1].License, "");
  EXPECT_EQ(cs[2].Name, "boost1.81");
  EXPECT_EQ(cs[2].Package, "libboost1.81-dev");
  // The plus sign is escaped as %2B in the version, and debian-12 comes from splitting Debian:12
  // at its colon.
  EXPECT_EQ(cs[2].PURL, "pkg:deb/debian/libboost1.81-dev@1.81.0-5%2Bdeb12u1?distro=debian-12");
  for (const auto& c : cs) {
    EXPECT_EQ(c.Source, "build info");
    EXPECT_EQ(c.UsedBy, std::vector<std::string>{"engine"});
  }
  EXPECT_TRUE(FromBuildInfo(std::nullopt, "orvanel", "1.9.0", "engine").empty());

  auto agent = FromBuildInfo(engineInfo(), "orvanel-agent linux/amd64", "1.9.0", "agent linux/amd64");
  EXPECT_EQ(agent[0].Part, "agent");
  EXPECT_EQ(agent[0].PURL, "pkg:generic/orvanel-agent%20linux%2Famd64@1.9.0");
  // The engine's and an agent's copy of one library at one version merge;
  // the second compiled gcc-12 entry folds into the toolchain's.
  auto all = engineInfo();
  // Eight components go in, four per executable. The two boost1.81 fold into one and the four
  // gcc-12 into another, while the applications stay apart.
  auto merged = Merge([&] {
    auto v = FromBuildInfo(all, "orvanel", "1.9.0", "engine");
    for (auto& c : agent) v.push_back(c);
    return v;
  }());
  // Folded libraries keep the engine's part because its list went in first.
  EXPECT_EQ(names(merged), (std::vector<std::string>{
                               "engine application orvanel@1.9.0",
                               "engine library boost1.81@1.81.0-5+deb12u1",
                               "engine library gcc-12@12.2.0-14+deb12u1",
                               "agent application orvanel-agent linux/amd64@1.9.0",
                           }));
  EXPECT_EQ(merged[1].UsedBy, (std::vector<std::string>{"engine", "agent linux/amd64"}));
}

TEST(Merge, FoldsByRefAndSortsByPartThenApplicationThenName) {
  auto mk = [](std::string part, std::string kind, std::string name, std::string ver,
               std::vector<std::string> used, std::string source = "x") {
    Component c;
    c.Part = part, c.Kind = kind, c.Name = name, c.Version = ver, c.UsedBy = used, c.Source = source;
    // Only libraries get an ecosystem, so their Ref reads Go/m@1 whatever the part, while the rest
    // use the part, as in os/git@1.
    if (kind == "library") c.Ecosystem = "Go";
    return c;
  };
  std::vector<Component> in{
      mk("os", "os-package", "git", "1", {"host"}),
      mk("agent", "library", "m", "1", {"agent linux/amd64"}, "first"),
      mk("engine", "library", "m", "1", {"engine"}),
      mk("agent", "library", "m", "1", {"agent linux/arm64", "agent linux/amd64"}),
      mk("engine", "library", "m", "2", {"engine"}),
      mk("odd", "application", "z", "1", {}),
      mk("engine", "application", "app", "1", {"engine"}),
      mk("agent", "application", "app", "1", {"x"}),
      mk("ui", "library", "a", "1", {"engine"}),
  };
  auto out = Merge(in);
  // partRank gives the unknown part odd rank 0, the same as engine, and applications come before
  // libraries within a rank, so z stands ahead of m@2.
  EXPECT_EQ(names(out), (std::vector<std::string>{
                            "engine application app@1",
                            "odd application z@1",
                            "engine library m@2",
                            "ui library a@1",
                            "agent application app@1",
                            "agent library m@1",
                            "os os-package git@1",
                        }));
  // The first keeps its part and source; the others add used-by entries.
  EXPECT_EQ(out[5].Source, "first");
  EXPECT_EQ(out[5].UsedBy, (std::vector<std::string>{"agent linux/amd64", "engine", "agent linux/arm64"}));
  EXPECT_EQ(in[1].UsedBy.size(), 1u);  // the input is not changed
}

TEST(FromVendorTable, RowsOfTheTable) {
  std::string text =
      "| file | project | version | licence | SHA-256 |\n"
      "|---|---|---|---|---|\n"
      "| `echarts.min.js` | [Apache ECharts](https://echarts.apache.org) | 6.1.0 | Apache-2.0 | `" +
      std::string(64, 'a') + "` |\n"
      "| `gridstack-all.js` | GridStack | 14.1.0 | MIT | `" + std::string(64, 'b') + "` |\n"
      "| `gridstack.min.css` | GridStack | 14.1.0 | MIT | `" + std::string(64, 'c') + "` |\n"
      "| `world-110m.json` | [world-atlas](x) (Natural Earth) | 2.0.2 | ISC (data) | `" + std::string(64, 'd') +
      "` |\n"
      "| `foo.min.js` | Foo | 1.0 | MIT | `" + std::string(64, 'e') + "` |\n"
      "| `bar.js` | Bar | v1.0 | MIT | `" + std::string(64, 'e') + "` |\n"  // version must start with a digit
      "| `baz.js` | Baz | 1.0 | MIT | `" + std::string(64, 'E') + "` |\n";   // upper-case hex
  auto cs = FromVendorTable(text);
  // Five of the seven data rows match. gridstack.min.css turns into a file because its project
  // gives the name gridstack a second time, and world-atlas is data because of its .json ending.
  ASSERT_EQ(names(cs), (std::vector<std::string>{"ui library echarts@6.1.0", "ui library gridstack@14.1.0",
                                                  "ui file gridstack.min.css@14.1.0", "ui data world-atlas@2.0.2",
                                                  "ui library foo@1.0"}));
  EXPECT_EQ(cs[0].License, "Apache-2.0");
  EXPECT_EQ(cs[1].Source, "vendored gridstack-all.js");
  EXPECT_EQ(cs[1].SHA256, std::string(64, 'b'));
  // The style sheet keeps its own sum; its library is what is checked.
  EXPECT_EQ(cs[2].SHA256, std::string(64, 'c'));
  EXPECT_EQ(cs[2].Source, "vendored gridstack.min.css");
  EXPECT_EQ(cs[2].Ecosystem, "");
  EXPECT_EQ(cs[2].PURL, "");
  EXPECT_EQ(cs[2].License, "MIT");
  EXPECT_EQ(cs[3].License, "ISC");
  EXPECT_EQ(cs[4].PURL, "pkg:npm/foo@1.0");
  EXPECT_EQ(npmName("dir/bar.js", "Bar"), "bar");
  // A line past 64 KiB ends the reading with what was gathered.
  auto cut = FromVendorTable(text.substr(0, text.find("| `gridstack-all")) + std::string(70000, 'x') + "\n" +
                             text.substr(text.find("| `gridstack-all")));
  EXPECT_EQ(cut.size(), 1u);
}

// The carried table lists every file the web interface carries, with the
// file's real SHA-256.
TEST(FromVendorTable, CarriedTableCoversEveryVendorFile) {
  const auto* readme = web::files::Find("vendor/README.md");
  ASSERT_NE(readme, nullptr);
  auto cs = FromVendorTable(readme->data);
  std::map<std::string, std::string> by_name;
  for (const auto& c : cs) by_name[c.Name] = c.Version;
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"echarts", "6.1.0"},
                                                         {"gridstack", "14.1.0"},
                                                         {"gridstack.min.css", "14.1.0"},
                                                         {"world-atlas", "2.0.2"}}));
  std::string table(readme->data);
  for (const auto& f : web::files::All()) {
    std::string_view p = f.path;
    if (!p.starts_with("vendor/")) continue;
    std::string name(p.substr(7));
    if (name == "README.md" || name.starts_with("LICENSE-") || name.starts_with("NOTICE-")) continue;
    EXPECT_NE(table.find("| `" + name + "` |"), std::string::npos) << name << " has no row";
  }
  for (const auto& c : cs) {
    // Name may be the library's name, so the file name is taken back from Source, where
    // FromVendorTable puts it after the word vendored.
    std::string file = c.Source.substr(std::string("vendored ").size());
    const auto* carried = web::files::Find("vendor/" + file);
    ASSERT_NE(carried, nullptr) << file;
    auto path = testutil::SourcePath("internal/web/vendor/" + file);
    std::string cmd = "sha256sum " + path.string();
    FILE* p = popen(cmd.c_str(), "r");
    // A SHA-256 sum is 64 hex digits. The extra byte keeps the text zero-terminated, and the file
    // name that sha256sum prints after the sum is not read.
    char buf[65] = {};
    ASSERT_EQ(fread(buf, 1, 64, p), 64u);
    pclose(p);
    EXPECT_EQ(c.SHA256, std::string(buf, 64)) << file;
  }
}

TEST(ClickHouseAndPinned, Versions) {
  struct Case {
    // vv1 shows that one v is taken off and not all: v1 is left, gets a v back and then the
    // default -lts.
    std::string in, want;
  } cases[] = {{"26.8.34.13", "v26.8.34.13-lts"}, {"v26.8.34.13-lts", "v26.8.34.13-lts"},
               {"25.3.1.2-stable", "v25.3.1.2-stable"}, {"vv1", "vv1-lts"}};
  for (const auto& c : cases) EXPECT_EQ(ClickHouse(c.in, "s", {}).Version, c.want) << c.in;
  auto p = Pinned(kPinnedClickHouse, "v0.61.0");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].PURL, "pkg:github/clickhouse/clickhouse@v26.8.34.13-lts");
  EXPECT_EQ(p[0].Display(), "ClickHouse");
  EXPECT_TRUE(p[0].UsedBy.empty());
  EXPECT_EQ(p[1].PURL, "pkg:github/vectordotdev/vector@v0.61.0");
  EXPECT_EQ(p[1].UsedBy, std::vector<std::string>{"vector"});
  EXPECT_EQ(p[1].Ref(), "GIT/" + std::string(kVectorRepo) + "@v0.61.0");
}

TEST(EcosystemOf, Releases) {
  // The rows cover double and single quotes, padding around a line, a line without an equals sign,
  // a repeated key and a distribution that is not supported. LTS depends on VERSION, which is why
  // 24.10 has no suffix.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\nVERSION=\"24.04.1 LTS (Noble Numbat)\"\n", "Ubuntu:24.04:LTS"},
      {"ID=ubuntu\nVERSION_ID=\"24.10\"\nVERSION=\"24.10 (Oracular)\"\n", "Ubuntu:24.10"},
      {"  ID='debian'  \nVERSION_ID=\"12\"\nnoequals\nID=debian\n", "Debian:12"},
      {"ID=fedora\nVERSION_ID=40\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ecosystemOf(c.text), c.want) << c.text;
}

// The keys are binary package names, so openssh-client is listed and not its source openssh. curl
// is not among them, so its stanza below is passed over.
const WantedPackages kWanted{{"openssh-client", {"host"}}, {"git", {"host"}}, {"systemd", {"host"}},
                             {"libssl3", {"engine"}}};

TEST(ParseDpkg, StatesSourcesAndContinuations) {
  // Seven stanzas give three components: curl is not wanted, both systemd states are ones
  // parseDpkg rejects, and the second git has an empty version. The continuation line holds a
  // colon but begins with a blank, so it sets no field.
  std::string status =
      "Package: openssh-client\nStatus: install ok installed\nSource: openssh (1:9.2p1-2)\n"
      "Version: 1:9.2p1-2+deb12u3\nDescription: x\n continuation: not a field\n\n"
      "Package: git\nStatus: install ok triggers-pending\nVersion: 1:2.39.5-0+deb12u2\n\n"
      "Package: systemd\nStatus: deinstall ok config-files\nVersion: 252\n\n"
      "Package: libssl3\nStatus: install ok half-configured\nSource: openssl\nVersion: 3.0.15-1\n\n"
      "Package: curl\nStatus: install ok installed\nVersion: 7.88\n\n"
      "Package: systemd\nStatus: purge ok not-installed\nVersion: 252\n\n"
      "Package: git\nStatus: install ok unpacked\nVersion:\n";  // no version: nothing, and no final blank line
  std::istringstream in(status);
  auto res = parseDpkg(in, "Ubuntu:24.04:LTS", kWanted);
  EXPECT_FALSE(res.error);
  ASSERT_EQ(names(res.components),
            (std::vector<std::string>{"os os-package git@1:2.39.5-0+deb12u2", "os os-package openssh@1:9.2p1-2+deb12u3",
                                      "os os-package openssl@3.0.15-1"}));
  const auto& ssh = res.components[1];
  EXPECT_EQ(ssh.Package, "openssh-client");
  EXPECT_EQ(ssh.Source, "dpkg");
  EXPECT_EQ(ssh.Ecosystem, "Ubuntu:24.04:LTS");
  // The URL uses the binary name, escapes the colon as %3A and drops :LTS from the release.
  EXPECT_EQ(ssh.PURL, "pkg:deb/ubuntu/openssh-client@1%3A9.2p1-2%2Bdeb12u3?distro=ubuntu-24.04");
  EXPECT_EQ(res.components[0].Package, "");
  EXPECT_EQ(res.components[2].UsedBy, std::vector<std::string>{"engine"});
}

TEST(ParseDpkg, LongLines) {
  // A long (but allowed) line is read; one past 4 MiB breaks the file off with
  // what came before it.
  std::string ok = "Package: git\nStatus: install ok installed\nDescription: " + std::string(1 << 20, 'x') +
                   "\nVersion: 2\n\n";
  // The 1 MiB line spans many 64 KiB chunks, so it is put together in the buffer before it is
  // split off.
  std::istringstream a(ok);
  auto ra = parseDpkg(a, "Debian:12", kWanted);
  EXPECT_FALSE(ra.error);
  EXPECT_EQ(ra.components.size(), 1u);
  // git was completed by its blank line before the 5 MiB line arrived. The systemd stanza is still
  // open when the error comes and is left out.
  std::istringstream b(ok + "Package: systemd\nDescription: " + std::string(5 << 20, 'y') + "\n");
  auto rb = parseDpkg(b, "Debian:12", kWanted);
  ASSERT_TRUE(rb.error);
  EXPECT_EQ(rb.components.size(), 1u);
}

TEST(FromDpkg, RootsAndTheHost) {
  testutil::TempDir root("vuln-dpkg");
  namespace fs = std::filesystem;
  // No os-release: nothing and no error.
  fs::create_directories(root / "var/lib/dpkg");
  // The temporary stream is destroyed at the end of the statement, which writes out its buffer and
  // closes the file before FromDpkg reads it. The missing blank line at the end is covered by the
  // closing step of parseDpkg.
  std::ofstream(root / "var/lib/dpkg/status") << "Package: git\nStatus: install ok installed\nVersion: 2\n";
  auto none = FromDpkg(root.path(), kWanted);
  EXPECT_TRUE(none.components.empty());
  EXPECT_FALSE(none.error);
  fs::create_directories(root / "etc");
  std::ofstream(root / "etc/os-release") << "ID=fedora\n";
  EXPECT_TRUE(FromDpkg(root.path(), kWanted).components.empty());
  std::ofstream(root / "etc/os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
  EXPECT_EQ(names(FromDpkg(root.path(), kWanted).components), std::vector<std::string>{"os os-package git@2"});

  // This host's own database against dpkg-query.
  if (!fs::exists("/var/lib/dpkg/status")) GTEST_SKIP() << "no dpkg here";
  auto host = FromDpkg("/", kWanted);
  ASSERT_FALSE(host.error);
  for (const auto& c : host.components) {
    // dpkg-query is asked for the binary package name, which is in Name when Package is empty.
    std::string pkg = c.Package.empty() ? c.Name : c.Package;
    FILE* p = popen(("dpkg-query -W -f='${Version}' " + pkg).c_str(), "r");
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(c.Version, std::string(buf, n)) << pkg;
  }
}

}  // namespace
}  // namespace orvanel::vuln
