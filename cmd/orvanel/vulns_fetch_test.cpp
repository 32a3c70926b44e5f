// vulns fetch over this host's SBOM as `orvanel sbom --host` writes it,
// against a loopback OSV API; the result file reads back as an upload.
#include "cmd/orvanel/vulns_fetch.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"
#include "internal/release/manifest.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/peer_testing.h"

namespace orvanel::cmd {
namespace {

using vuln::testing::Peer;
using vuln::testing::Reply;
using vuln::testing::Req;

// One Debian record per package asked, none for anything else.
Reply answer(const Req& r) {
  // The batch answer has one result per query, in the order asked, since OSV's clients match
  // results to queries by position. A package without a record therefore gets an empty object and
  // is not left out.
  if (r.target == "/v1/querybatch") {
    auto body = json::Parse(r.body);
    std::string results;
    for (const auto& q : body->Find("queries")->items()) {
      std::string eco = q.Find("package")->Find("ecosystem")->AsString();
      std::string name = q.Find("package")->Find("name")->AsString();
      if (!results.empty()) results += ",";
      results += eco.starts_with("Debian")
                     ? R"({"vulns":[{"id":"DEBIAN-CVE-2099-)" + name + R"(","modified":"2099-01-01T00:00:00Z"}]})"
                     : "{}";
    }
    return Reply{200, R"({"results":[)" + results + "]}"};
  }
  // Any other target is taken as a request for one record, and the id in the path is sent back in
  // it.
  std::string id = r.target.substr(std::string("/v1/vulns/").size());
  return Reply{200, R"({"id":")" + id + R"(","modified":"2099-01-01T00:00:00Z","severity":[{"type":"CVSS_V3",)"
                    R"("score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}]})"};
}

// Runs the built program to write this host's SBOM, then calls vulnsFetch in this process against
// the peer, and reads the result file back with the parser that import uses.
TEST(VulnsFetch, AResultFileForAnOfflineHost) {
  std::string bin = testutil::Env("ORVANEL_BINARY");
  if (bin.empty()) GTEST_SKIP() << "ORVANEL_BINARY is not set";
  testutil::TempDir dir("vulns-fetch");
  testutil::SpawnOptions o;
  o.out = dir / "stdout";
  o.err = dir / "stderr";
  o.env = {{"ORVANEL_AGENT_DIR", ""}};
  // Nothing is expected to listen on port 1, so the SBOM has to be written without ClickHouse.
  pid_t pid = testutil::Spawn({bin, "sbom", "--host", "--dsn", "http://127.0.0.1:1", "-o", dir / "s.json"}, o);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << *fsutil::ReadFile(dir / "stderr");

  Peer osv(answer);
  std::string said;
  // The callback copies the line into a string, as the view need not outlive the call.
  auto done = vulnsFetch(base::Context::Background(), dir / "s.json", dir / "r.json", osv.base(),
                         [&](std::string_view s) { said = s; });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(said.starts_with("Asked about ")) << said;
  EXPECT_NE(said.find(" advisories in " + dir / "r.json" + ". Import it on the host"), std::string::npos) << said;
  EXPECT_EQ(osv.requests()[0].Header("User-Agent"), "orvanel/" + std::string(release::Version()));

  auto bytes = fsutil::ReadFile(dir / "r.json");
  ASSERT_TRUE(bytes);
  fsutil::stream::MemoryReaderAt r(*bytes);
  // nullptr stands where import passes its filter, so the records are not narrowed to a host's
  // components.
  auto parsed = vuln::ParseFile("r.json", r, static_cast<int64_t>(bytes->size()), nullptr);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Kind, "result");
  // Only Debian packages get a record from answer, so a count above zero needs a host that has
  // some.
  EXPECT_GT(parsed->Records, 0);
  auto doc = json::Parse(*bytes);
  EXPECT_EQ(doc->Find("format")->AsString(), "orvanel-osv-result/1");
  EXPECT_EQ(doc->Find("source")->AsString(), osv.base());
}

// The refusals follow the order of the checks in vulnsFetch: a missing argument, an SBOM that
// cannot be read, and an SBOM with nothing to ask about.
TEST(VulnsFetch, Refusals) {
  testutil::TempDir dir("vulns-fetch");
  // s.json does not exist yet; the usage error still comes, because the empty result path is
  // tested before the SBOM is read.
  auto usage = vulnsFetch(base::Context::Background(), dir / "s.json", "", "");
  ASSERT_FALSE(usage);
  EXPECT_TRUE(base::Is(usage.error(), kErrUsage));
  EXPECT_EQ(usage.error().message(), "vulns fetch needs --sbom <file> and -o <result file>");
  auto missing = vulnsFetch(base::Context::Background(), dir / "none.json", dir / "r.json", "http://127.0.0.1:1");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "s.json",
                                  R"({"bomFormat":"CycloneDX","specVersion":"1.6","components":[)"
                                  R"({"type":"library","name":"x","version":""}]})",
                                  0644));
  // The component has an empty version and no package URL, so there is nothing to ask. The message
  // is about the SBOM and not the connection, and no result file is left behind.
  auto none = vulnsFetch(base::Context::Background(), dir / "s.json", dir / "r.json", "http://127.0.0.1:1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the SBOM lists no component OSV knows how to check");
  EXPECT_FALSE(fsutil::ReadFile(dir / "r.json"));
}

}  // namespace
}  // namespace orvanel::cmd
