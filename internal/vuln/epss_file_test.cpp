/*
 * Checks the round trip of EPSS scores through a file-backed state store in a temporary directory.
 * Parsed records are built by hand, kept for a set of advisories, then read back both as the raw
 * document and through storedEPSS. The second test goes through the ways an advisory can name its
 * CVE, writing over the same document each time.
 */
#include "internal/vuln/epss_file.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

TEST(EPSSFileTest, KeepsTheScoresTheAdvisoriesName) {
  testutil::TempDir dir("vuln-epss");
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  // A store without the document gives no scores, not an error.
  EXPECT_TRUE(storedEPSS(**store).empty());

  std::map<std::string, OSV> advisories;
  // One advisory names its CVE by alias, the other by its own id. Nothing names 0002, so its score
  // must be dropped.
  advisories["GHSA-aaaa-bbbb-cccc"].ID = "GHSA-aaaa-bbbb-cccc";
  advisories["GHSA-aaaa-bbbb-cccc"].Aliases = {"CVE-2024-0001"};
  advisories["CVE-2024-0003"].ID = "CVE-2024-0003";
  Parsed p;
  p.Kind = "epss";
  p.Model = "v2025.03.14";
  p.EPSS["CVE-2024-0001"] = EPSS{0.5, 0.9, ""};
  p.EPSS["CVE-2024-0002"] = EPSS{0.1, 0.2, ""};
  // This date must not reach the document or the scores read back.
  p.EPSS["CVE-2024-0003"] = EPSS{0.3, 0.4, "2020-01-01"};
  absl::Time now = absl::FromUnixMillis(1717245296789);  // 2024-06-01T12:34:56.789Z
  auto kept = keepEPSS(**store, now, "epss.csv", advisories, p);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 2);
  auto doc = (*store)->Read(kEPSSDocument);
  ASSERT_TRUE(doc);
  // Compacted first, so the check does not depend on the whitespace the store writes.
  auto compact = json::Compact(doc->data);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, R"({"at":"2024-06-01T12:34:56Z","model":"v2025.03.14","name":"epss.csv","scores":{)"
                       R"("CVE-2024-0001":{"score":0.5,"percentile":0.9},"CVE-2024-0003":{"score":0.3,"percentile":0.4}}})");
  auto stored = storedEPSS(**store);
  ASSERT_EQ(stored.size(), 2u);
  // AsOf is still zero here, so the day comes from the upload time.
  EXPECT_EQ(stored["CVE-2024-0001"].Date, "2024-06-01");
  EXPECT_DOUBLE_EQ(stored["CVE-2024-0001"].Percentile, 0.9);

  // The file's own score date wins over the upload's time.
  p.AsOf = absl::FromUnixSeconds(1714521600);  // 2024-05-01
  ASSERT_TRUE(keepEPSS(**store, now, "epss.csv", advisories, p));
  EXPECT_EQ(storedEPSS(**store)["CVE-2024-0003"].Date, "2024-05-01");

  // JSON cut off inside the list: a damaged document reads as no scores.
  ASSERT_TRUE((*store)->Write(kEPSSDocument, "{\"scores\":[", "*"));
  EXPECT_TRUE(storedEPSS(**store).empty());
}

// The scores kept are the ones findings look up: each advisory's CVE, where
// its id, an alias, an upstream id or a Debian id names it.
TEST(EPSSFileTest, KeepsEachAdvisorysCVE) {
  struct Case {
    std::string id;
    std::vector<std::string> aliases, upstream;
    std::string cve;
  } cases[] = {
      {"CVE-2024-0001", {}, {}, "CVE-2024-0001"},
      {"GHSA-aaaa-bbbb-cccc", {"CVE-2024-0002"}, {}, "CVE-2024-0002"},
      {"DEBIAN-CVE-2024-0003", {}, {"CVE-2024-0003"}, "CVE-2024-0003"},
      {"DSA-5000-1", {}, {"CVE-2024-0004"}, "CVE-2024-0004"},
      {"DEBIAN-CVE-2024-0005", {}, {}, "CVE-2024-0005"},
      {"GO-2024-0001", {"GHSA-dddd-eeee-ffff"}, {}, ""},
  };
  testutil::TempDir dir("vuln-epss");
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  Parsed p;
  p.Kind = "epss";
  // Scores for 0001 to 0009 are on offer each time, so exactly one must be picked, or none.
  for (int n = 1; n <= 9; ++n) p.EPSS[fmt::format("CVE-2024-000{}", n)] = EPSS{0.1 * n, 0.5, ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::map<std::string, OSV> advisories;
    advisories[c.id].ID = c.id;
    advisories[c.id].Aliases = c.aliases;
    advisories[c.id].Upstream = c.upstream;
    // Pins the CVE itself first, so a failure there is not mistaken for one in keeping the scores.
    ASSERT_EQ(advisories[c.id].cve(), c.cve);
    auto kept = keepEPSS(**store, absl::FromUnixSeconds(1717200000), "epss.csv", advisories, p);
    ASSERT_TRUE(kept) << kept.error().message();
    auto stored = storedEPSS(**store);
    std::set<std::string, std::less<>> want;
    if (!c.cve.empty()) want.insert(c.cve);
    EXPECT_EQ(epssNames(advisories), want);
    EXPECT_EQ(*kept, static_cast<int64_t>(want.size()));
    // The document is shared by all cases, so the size also shows that nothing of the case before
    // is left. The last advisory has no CVE: keeping 0 scores succeeds and empties the document.
    ASSERT_EQ(stored.size(), want.size());
    if (!c.cve.empty()) {
      EXPECT_EQ(stored.begin()->first, c.cve);
    }
  }
}

}  // namespace
}  // namespace orvanel::vuln
