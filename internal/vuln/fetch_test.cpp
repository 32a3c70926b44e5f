/*
 * Runs fetchAdvisories against a local peer that plays the OSV service, with answer choosing each
 * reply from the request path. One test follows a successful fetch from the requests sent to the
 * file read back through ParseFile; the other covers the three ways a fetch can fall short:
 * nothing to ask, a failed rating fetch and an unreachable service.
 */
#include "internal/vuln/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/peer_testing.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

using testing::Peer;
using testing::Reply;
using testing::Req;

// One hit per query: the Debian record for openssl, a GHSA record with a
// severity for anything else. The Debian record names its CVE upstream and
// a GHSA alias already asked; CVE-2099-0001 is missing.
Reply answer(const Req& r) {
  if (r.target == "/v1/querybatch") {
    auto body = json::Parse(r.body);
    std::string results;
    // One result is added per query, in query order, as a batch reply is matched to its queries by
    // position.
    for (const auto& q : body->Find("queries")->items()) {
      std::string name = q.Find("package")->Find("name")->AsString();
      std::string id = name == "openssl" ? "DEBIAN-CVE-2024-13176" : name == "gone" ? "DEBIAN-CVE-2099-0001"
                                                                                    : "GHSA-aaaa-bbbb-cccc";
      if (!results.empty()) results += ",";
      results += R"({"vulns":[{"id":")" + id + R"(","modified":"2024-01-01T00:00:00Z"}]})";
    }
    return Reply{200, "{\"results\":[" + results + "]}"};
  }
  std::string id = r.target.substr(std::string("/v1/vulns/").size());
  if (id == "DEBIAN-CVE-2024-13176") {
    return Reply{200, R"({"id":"DEBIAN-CVE-2024-13176","modified":"2025-01-20T10:00:00Z",)"
                      R"("upstream":["CVE-2024-13176"],"aliases":["GHSA-aaaa-bbbb-cccc"]})"};
  }
  if (id == "DEBIAN-CVE-2099-0001") {
    return Reply{200, R"({"id":"DEBIAN-CVE-2099-0001","upstream":["CVE-2099-0001"]})"};
  }
  if (id == "CVE-2099-0001") return Reply{404, "not found"};
  // Any other id gets a severity, CVE-2024-13176 included, so these records lead to no further
  // lookups.
  return Reply{200, R"({"id":")" + id + R"(","modified":"2024-02-01T00:00:00Z",)"
                    R"("severity":[{"type":"CVSS_V3","score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}]})"};
}

std::vector<std::string> targets(Peer& p) {
  std::vector<std::string> out;
  for (const auto& r : p.requests()) out.push_back(r.target);
  // Sorted so that the comparison does not depend on the order in which the fetches reach the
  // peer.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FetchTest, WritesAResultFileThatReadsBack) {
  Peer peer(answer);
  testutil::TempDir dir("vuln-fetch");
  std::string out = dir / "r.json";
  // The third component has no version and is left out, hence 2 components in the message. The 3
  // advisories are the Debian record, the GHSA record and the CVE fetched for its rating.
  std::vector<PackageVersion> comps = {
      {"Debian:12", "openssl", "3.0.15-1~deb12u1"}, {"npm", "left-pad", "1.0.0"}, {"npm", "noversion", ""}};
  Client c{.Base = peer.base()};
  // A fixed time, 2024-06-10 06:13:20 UTC, which the AsOf check at the end expects to find as the
  // day of the file.
  absl::Time now = absl::FromUnixSeconds(1718000000);
  auto said = fetchAdvisories(base::Context::Background(), comps, c, out, now);
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(*said, "Asked about 2 components: 3 advisories in " + out +
                       ". Import it on the host with orvanel vulns import, or upload it on its Vulnerabilities "
                       "page.\n");
  // The GHSA alias was asked already; only the upstream CVE goes out again.
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/v1/querybatch", "/v1/vulns/CVE-2024-13176",
                                                     "/v1/vulns/DEBIAN-CVE-2024-13176", "/v1/vulns/GHSA-aaaa-bbbb-cccc"}));
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  FileReaderAt r(fd);
  auto p = ParseFile("r.json", r, st.st_size, nullptr);
  ::close(fd);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Kind, "result");
  EXPECT_EQ(p->Records, 3);
  EXPECT_EQ(day(p->AsOf), "2024-06-10");
}

TEST(FetchTest, Failures) {
  Peer peer(answer);
  testutil::TempDir dir("vuln-fetch");
  Client c{.Base = peer.base()};
  // Each component lacks one half of what a query needs: the first its version, the second its
  // ecosystem.
  auto none = fetchAdvisories(base::Context::Background(), {{"npm", "x", ""}, {"", "y", "1"}}, c, dir / "a.json",
                              absl::Now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the SBOM lists no component OSV knows how to check");

  // A second fetch that fails leaves its records out and fails nothing.
  auto partial = fetchAdvisories(base::Context::Background(), {{"Debian:12", "gone", "1"}}, c, dir / "b.json",
                                 absl::Now());
  ASSERT_TRUE(partial) << partial.error().message();
  // The Debian record has no severity and its upstream CVE answers 404, so the count stays at 1
  // and the call still succeeds.
  EXPECT_TRUE(partial->starts_with("Asked about 1 components: 1 advisories in "));

  // A failing first fetch writes nothing.
  Client down{.Base = "http://127.0.0.1:1"};
  auto failed = fetchAdvisories(base::Context::Background(), {{"npm", "x", "1"}}, down, dir / "c.json", absl::Now());
  ASSERT_FALSE(failed);
  EXPECT_NE(::access((dir / "c.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvanel::vuln
