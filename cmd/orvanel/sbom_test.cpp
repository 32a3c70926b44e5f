// The sbom command as an administrator runs it: the built engine, the
// outside validators, this host's dpkg database.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/vuln/calls/testing_test.h"
#include "internal/vuln/sbom.h"

namespace orvanel::cmd {
namespace {

using vuln::calls::calltest::Exec;
using vuln::calls::calltest::Slurp;
using vuln::calls::calltest::Write;

// The status stays -1 when the engine could not be started or waited for, or ended on a signal, so
// a check for 0 or 2 fails in those cases.
struct Run {
  int status = -1;
  std::string out, err;
};

// Runs the built engine with the given arguments after "sbom" and waits for its end before reading
// the output files. Runs in one directory reuse those two files, and each Run keeps its own copy
// of the text.
Run sbom(const testutil::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {testutil::Env("ORVANEL_BINARY"), "sbom"});
  testutil::SpawnOptions o;
  o.out = dir / "stdout";
  o.err = dir / "stderr";
  // An agent directory set in the tester's shell must not change what the engine lists.
  o.env = {{"ORVANEL_AGENT_DIR", ""}};
  Run r;
  pid_t pid = testutil::Spawn(args, o);
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = Slurp(dir / "stdout");
  r.err = Slurp(dir / "stderr");
  return r;
}

// With ORVANEL_TEST_VENV=/opt/venv this is /opt/venv/bin/python. Without it, the path under HOME
// is used.
std::string python() {
  std::string venv = testutil::Env("ORVANEL_TEST_VENV");
  return (venv.empty() ? testutil::Env("HOME") + "/.cache/orvanel-venv/test" : venv) + "/bin/python";
}

// Returns the command's standard output only. The exit status is dropped, so callers take empty
// output as "not there".
std::string shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Returns the first match as a pointer into the given list, valid only while that list lives and
// is not changed.
const vuln::Component* find(const std::vector<vuln::Component>& cs, std::string_view name) {
  for (const auto& c : cs) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

class SbomCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can rely on the binary being
    // named.
    if (testutil::Env("ORVANEL_BINARY").empty()) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
};

TEST_F(SbomCmd, BuildDocumentsPassTheValidators) {
  testutil::TempDir dir("sbom-cmd");
  auto r = sbom(dir, {"-o", dir / "a.cdx.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "the build's SBOM has no notes";
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.cdx.json").c_str(), &st), 0);
  // A new file is asked for with 0644, so this holds under a umask such as 022 that takes none of
  // those bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string doc = Slurp(dir / "a.cdx.json");
  // The closing brace ends the JSON, and the newline is the one the command adds to every format.
  EXPECT_TRUE(doc.ends_with("}\n"));
  r = sbom(dir, {"--format", "spdx", "-o", dir / "a.spdx.json"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The probe only imports the validators' modules. Where they are missing the two outside checks
  // are left out, and the rest of the test still runs.
  Write(dir / "probe.py", "import cyclonedx, spdx_tools, packageurl\n");
  if (Exec({python(), dir / "probe.py"}, dir.path()).status == 0) {
    std::string check = testutil::SourcePath("internal/vuln/testdata/check_sbom.py");
    auto v = Exec({python(), check, "cyclonedx", dir / "a.cdx.json"}, dir.path());
    EXPECT_EQ(v.status, 0) << v.output;
    v = Exec({python(), check, "spdx", dir / "a.spdx.json"}, dir.path());
    EXPECT_EQ(v.status, 0) << v.output;
  }

  auto parsed = vuln::ParseCycloneDX(doc);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->name, "orvanel");
  std::map<std::string, std::string> web;
  for (const auto& c : parsed->components) {
    EXPECT_NE(c.Part, "os") << c.Name;
    if (c.Part == "ui") web[c.Name] = c.Version;
  }
  // The whole map is compared, so a missing, added or updated web component fails here, and these
  // versions must change along with the carried files.
  EXPECT_EQ(web, (std::map<std::string, std::string>{{"echarts", "6.1.0"},
                                                     {"gridstack", "14.1.0"},
                                                     {"gridstack.min.css", "14.1.0"},
                                                     {"world-atlas", "2.0.2"}}));
  // The carried files' own sums are in the document, the style sheet's too.
  for (std::string_view file : {"echarts.min.js", "gridstack-all.js", "gridstack.min.css", "world-110m.json"}) {
    // sha256sum prints 64 hex digits before the file name, and the cut keeps just those.
    std::string sum = shell("sha256sum " + testutil::SourcePath("internal/web/vendor/" + std::string(file)).string())
                          .substr(0, 64);
    // The match includes the space after the colon, so it depends on how the document's JSON is
    // laid out as well as on the sum.
    EXPECT_NE(doc.find("\"content\": \"" + sum + "\""), std::string::npos) << file;
  }
  const auto* ch = find(parsed->components, vuln::kClickHouseRepo);
  ASSERT_NE(ch, nullptr);
  // These are literal versions, so moving a pin means changing the test too.
  EXPECT_EQ(ch->Version, "v26.8.34.13-lts");
  EXPECT_EQ(ch->Source, "pinned by this release");
  const auto* vec = find(parsed->components, vuln::kVectorRepo);
  ASSERT_NE(vec, nullptr);
  EXPECT_EQ(vec->Version, "v0.61.0");
  EXPECT_EQ(vec->Source, "pinned by this release");
}

// With --host and a ClickHouse nobody answers on: the note for local, the
// pinned ClickHouse, and the host's packages at dpkg-query's versions.
TEST_F(SbomCmd, HostPackagesAndNotes) {
  if (shell("command -v dpkg-query").empty()) GTEST_SKIP() << "no dpkg here";
  testutil::TempDir dir("sbom-host");
  // The port holder must outlive both runs below, since the address names its port.
  testutil::HeldPort nobody;
  std::string dsn = "http://127.0.0.1:" + std::to_string(nobody.port());
  auto r = sbom(dir, {"--host", "--dsn", dsn});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("note: ClickHouse on local did not say its version: ")) << r.err;
  EXPECT_TRUE(r.out.ends_with("}\n"));
  auto parsed = vuln::ParseCycloneDX(r.out);
  ASSERT_TRUE(parsed);
  const auto* ch = find(parsed->components, vuln::kClickHouseRepo);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->Source, "pinned by this release; no server answered");
  // The package is what dpkg calls it when that differs from the component's name. Left empty, the
  // component's name is asked for, and its Package field is expected to be empty too.
  struct Want {
    std::string name, package, used_by;
  } wants[] = {{"openssh", "openssh-client", "host"}, {"git", "", "host"}, {"systemd", "", "host"},
               {"openssl", "libssl3", "engine"}, {"curl", "libcurl4", "engine"}};
  for (const auto& w : wants) {
    std::string pkg = w.package.empty() ? w.name : w.package;
    // The single quotes keep the shell from expanding ${Version}, which is meant for dpkg-query.
    // The message for a missing package is discarded, which leaves empty output for the skip
    // below.
    std::string version = shell("dpkg-query -W -f='${Version}' " + pkg + " 2>/dev/null");
    if (version.empty()) continue;  // not installed on this host
    const auto* c = find(parsed->components, w.name);
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->Part, "os");
    EXPECT_EQ(c->Version, version) << w.name;
    EXPECT_EQ(c->Package, w.package) << w.name;
    EXPECT_EQ(c->UsedBy, std::vector<std::string>{w.used_by}) << w.name;
  }
  auto text = sbom(dir, {"--host", "--format", "text", "--dsn", dsn});
  ASSERT_EQ(text.status, 0);
  // The leading newline ties the match to the start of a row, and the spaces fix the column width
  // after "os".
  EXPECT_NE(text.out.find("\nos          openssh "), std::string::npos) << text.out;
}

TEST_F(SbomCmd, UnknownFormatAfterTheNotes) {
  testutil::TempDir dir("sbom-xml");
  testutil::HeldPort nobody;
  auto r = sbom(dir, {"--format", "xml", "--host", "--dsn", "http://127.0.0.1:" + std::to_string(nobody.port())});
  // A wrong format is a usage error with exit status 2, and no part of a document may reach
  // standard output.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  auto note = r.err.find("note: ClickHouse on local");
  auto err = r.err.find("--format is cyclonedx, spdx or text");
  ASSERT_NE(note, std::string::npos) << r.err;
  ASSERT_NE(err, std::string::npos) << r.err;
  // The notes are printed before the format is checked, so the smaller offset has to be the
  // note's.
  EXPECT_LT(note, err);
}

}  // namespace
}  // namespace orvanel::cmd
