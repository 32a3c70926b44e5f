/*
 * Runs the KEV and EPSS fetchers against a local peer whose handler picks its answer by request
 * target, and feeds the EPSS CSV parser from strings. The fetch tests read the peer's recorded
 * requests afterwards to check what was sent, as well as what came back. Most expectations concern
 * bad input: entries that are dropped one by one, answers that fail as a whole, and which of those
 * failures count as validation errors.
 */
#include "internal/vuln/enrich.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/egress/egress.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/peer_testing.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

using testing::Peer;
using testing::Reply;
using testing::Req;

std::shared_ptr<egress::HttpClient> client() { return egress::Client("vulns", std::chrono::seconds(60)); }

TEST(KEVTest, CatalogIds) {
  Peer peer([](const Req& r) {
    // 33 MiB of padding puts the closing quote and brace past the limit, so the JSON seen by the
    // decoder stops inside a string.
    if (r.target == "/big") {
      // Valid JSON past the 32 MiB limit: the part read must not decode.
      return Reply{200, R"({"vulnerabilities":[{"cveID":"CVE-2024-0001"}],"pad":")" +
                            std::string(33 << 20, 'x') + "\"}"};
    }
    if (r.target == "/missing") return Reply{404, "gone"};
    // Two good entries around an empty id and one without the CVE form; the good id comes twice.
    return Reply{200, R"({"catalogVersion":"2024.01.01","vulnerabilities":[{"cveID":"CVE-2024-0001"},)"
                      R"({"cveID":""},{"cveID":"XYZ-1"},{"cveID":"CVE-2024-0001","vendor":"v"}]})"};
  });
  auto http = client();
  auto ctx = base::Context::Background();
  auto ids = FetchKEV(ctx, *http, "orvanel/test", peer.base() + "/kev.json");
  ASSERT_TRUE(ids) << ids.error().message();
  // The empty id and "XYZ-1" are dropped without failing the fetch, but the repeated id stays: the
  // result is a list in catalog order, not a set.
  EXPECT_EQ(*ids, (std::vector<std::string>{"CVE-2024-0001", "CVE-2024-0001"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "orvanel/test");

  auto big = FetchKEV(ctx, *http, "", peer.base() + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the KEV catalog does not read: unexpected end of JSON input");
  // Content that does not decode is a validation error; the 404 below is not, so callers can tell
  // a bad document from a server that did not deliver one.
  EXPECT_NE(AsValidationError(big.error()), nullptr);

  auto missing = FetchKEV(ctx, *http, "", peer.base() + "/missing");
  ASSERT_FALSE(missing);
  // The message names only host and port, not the path; the port is whatever follows the last
  // colon of the peer's base address.
  EXPECT_EQ(missing.error().message(), "127.0.0.1:" + peer.base().substr(peer.base().rfind(':') + 1) + " answered 404");
  EXPECT_EQ(AsValidationError(missing.error()), nullptr);

  // A well-formed document of the wrong shape: an object where the list belongs. Only the start of
  // the message is pinned.
  auto bad = parseKEV(Body{R"({"vulnerabilities":{}})", false});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the KEV catalog does not read: json: cannot unmarshal object"))
      << bad.error().message();
}

TEST(EPSSTest, FetchInChunksOfFifty) {
  Peer peer([](const Req& r) {
    // The id CVE-2099-0001 gets JSON that stops after a key, so a test can break one chosen chunk.
    if (r.target.find("CVE-2099-") != std::string::npos) return Reply{200, "{\"data\":"};
    // Only the first entry has two usable numbers. The others carry an empty percentile, a NaN and
    // 1e400, which is beyond the range of a double; each is dropped alone.
    std::string body = R"({"status":"OK","data":[)"
                       R"({"cve":"CVE-2024-0000","epss":"0.97","percentile":"0.999"},)"
                       R"({"cve":"CVE-2024-0001","epss":"0.5","percentile":""},)"
                       R"({"cve":"CVE-2024-0002","epss":"NaN","percentile":"0.5"},)"
                       R"({"cve":"CVE-2024-0003","epss":"1e400","percentile":"0.5"}]})";
    return Reply{200, body};
  });
  std::vector<std::string> cves;
  for (int i = 0; i < 120; ++i) cves.push_back(fmt::format("CVE-2024-{:04d}", i));
  auto http = client();
  auto got = FetchEPSS(base::Context::Background(), *http, "a", peer.base() + "/data/v1/epss", cves);
  ASSERT_FALSE(got.err) << got.err->message();
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) {
    ASSERT_TRUE(r.target.starts_with("/data/v1/epss?cve=CVE-2024-")) << r.target;
    size_t n = 1;
    // The ids of a request are joined by an escaped comma, so their count is the separators plus
    // one: 49 of them make a chunk of 50.
    for (size_t at = r.target.find("%2C"); at != std::string::npos; at = r.target.find("%2C", at + 1)) ++n;
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  // Ids 0 to 119 go out in the order given, so the short third chunk ends with the last one.
  EXPECT_TRUE(reqs[2].target.ends_with("CVE-2024-0119"));
  ASSERT_EQ(got.scores.size(), 1u);
  EXPECT_DOUBLE_EQ(got.scores["CVE-2024-0000"].Score, 0.97);
  EXPECT_DOUBLE_EQ(got.scores["CVE-2024-0000"].Percentile, 0.999);
  EXPECT_EQ(got.scores["CVE-2024-0000"].Date, "");

  // A bad answer ends the fetch; what came before stays.
  cves.push_back("CVE-2099-0001");
  // From index 70 on there are 51 ids: a full chunk of 50 that is answered well, then
  // CVE-2099-0001 alone in a second one that breaks. The one score left comes from the first
  // chunk.
  auto part = FetchEPSS(base::Context::Background(), *http, "a", peer.base(), std::vector<std::string>(cves.begin() + 70, cves.end()));
  ASSERT_TRUE(part.err);
  EXPECT_EQ(part.err->message(), "FIRST's EPSS answer does not read: unexpected end of JSON input");
  EXPECT_EQ(part.scores.size(), 1u);
}

// Hands out text in pieces of at most step bytes and 0 at the end. Seven bytes at a time splits
// lines and numbers across reads, which exercises the joining in LineReader. The position sits
// behind a shared pointer, so copies of the reader advance together. The text is held by reference
// and must outlive the reader.
ByteReader stringReader(const std::string& text, size_t step = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [&text, pos, step](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(EPSSTest, ReadCSV) {
  // Only 0001 and 0007 survive. The other rows have a value above one or below zero, a missing
  // column, a lower-case id or a NaN. The last row has no line feed and must still count.
  const std::string good = "\xEF\xBB\xBF#model_version:v2023.03.01,score_date:2024-05-01T00:00:00+0000\n"
                           "cve,epss,percentile\r\n"
                           "CVE-2024-0001,0.1,0.2\n"
                           "\n"
                           "CVE-2024-0002,1.5,0.2\n"
                           "CVE-2024-0003,0.1,-0.1\n"
                           "CVE-2024-0004,0.1\n"
                           "cve-2024-0005,0.1,0.2\n"
                           "#another:comment\n"
                           "CVE-2024-0001,0.3,0.4\n"
                           "CVE-2024-0006,nan,0.4\n"
                           "CVE-2024-0007,0.5,0.6";
  auto p = parseEPSS(stringReader(good));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Kind, "epss");
  EXPECT_EQ(p->Model, "v2023.03.01");
  EXPECT_EQ(day(p->AsOf), "2024-05-01");
  EXPECT_EQ(p->Records, 2);
  // 0001 comes twice: the later row wins, and Records counts it once.
  EXPECT_DOUBLE_EQ(p->EPSS["CVE-2024-0001"].Score, 0.3);
  EXPECT_DOUBLE_EQ(p->EPSS["CVE-2024-0007"].Percentile, 0.6);

  // In order: a wrong header, a right header with no usable row, a line one byte over the limit of
  // 1 MiB, and an empty input, which never reaches the header check and fails for want of scores.
  struct Bad {
    std::string text;
    std::string msg;
  } bads[] = {
      {"Id,Score\nCVE-2024-0001,0.1,0.2\n", "the file is not FIRST's EPSS CSV: the first row is not cve,epss,percentile"},
      {"#model_version:x\ncve,epss,percentile\nCVE-1,1.5,0\nCVE-2,0,-0.1\nCVE-3,0\ncve-2024-1,0,0\n",
       "the EPSS file holds no scores"},
      {"cve,epss,percentile\n" + std::string((1 << 20) + 1, 'x') + "\n",
       "the EPSS file does not read: bufio.Scanner: token too long"},
      {"", "the EPSS file holds no scores"},
  };
  for (const auto& b : bads) {
    auto r = parseEPSS(stringReader(b.text, 65536));
    ASSERT_FALSE(r) << b.msg;
    EXPECT_EQ(r.error().message(), b.msg);
    EXPECT_NE(AsValidationError(r.error()), nullptr);
  }
  // The header matches in any case, and a score_date that does not parse leaves AsOf zero instead
  // of failing the file.
  auto upper = parseEPSS(stringReader("#score_date:nonsense-at-all\nCVE,EPSS,PERCENTILE\nCVE-1,0.1,0.1\n"));
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_TRUE(base::IsZeroTime(upper->AsOf));
}

TEST(EPSSTest, LooksEPSS) {
  EXPECT_TRUE(looksEPSS("\xEF\xBB\xBF \r\n#model_version:v1"));
  EXPECT_TRUE(looksEPSS("\n\ncve,epss,percentile"));
  // Stricter than parseEPSS, which takes this header.
  EXPECT_FALSE(looksEPSS("CVE,EPSS,PERCENTILE\n"));
  EXPECT_FALSE(looksEPSS("{\"id\":\"x\"}"));
  EXPECT_FALSE(looksEPSS(""));
}

}  // namespace
}  // namespace orvanel::vuln
