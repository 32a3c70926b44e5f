#include "internal/egress/ca.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include <fstream>
#include <sstream>

#include "internal/egress/certs_testing.h"

namespace orvanel::egress {
namespace {

using testing::CertSpec;
using testing::MakeCert;

std::string Err(std::string_view text) {
  auto r = ParseBundle(text, absl::Now());
  return r ? "" : r.error().message();
}

TEST(ParseBundle, RefusesWithTheFirstProblem) {
  std::string root = MakeCert({});
  std::string many;
  for (int i = 0; i < 65; ++i) many += MakeCert({.cn = "Root " + std::to_string(i), .serial = i + 1});
  std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string big(kMaxBundleBytes + 1, ' ');
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"leaf", MakeCert({.cn = "www.example.test", .kind = CertSpec::kLeaf}),
       "www.example.test is not a CA certificate; add the root (or intermediate) CA that issues the certificates, "
       "not a server's own"},
      {"v1 issued by another", MakeCert({.cn = "Old", .v1 = true, .issuer_cn = "Other"}),
       "Old is not a CA certificate; add the root (or intermediate) CA that issues the certificates, not a "
       "server's own"},
      {"v3 without constraints", MakeCert({.cn = "Bare", .kind = CertSpec::kNoExtensions}),
       "Bare is not a CA certificate; add the root (or intermediate) CA that issues the certificates, not a "
       "server's own"},
      {"private key", root + key_block, "the trusted CA bundle holds a PRIVATE KEY block; only certificates belong in it"},
      {"plain text", "hello, this is no certificate\n",
       "the trusted CA bundle is not PEM: paste the -----BEGIN CERTIFICATE----- blocks"},
      {"blank", "  \n\t", "the trusted CA bundle holds no certificate"},
      {"65 roots", many, "the trusted CA bundle holds more than 64 certificates"},
      {"over 256 KiB", big, "the trusted CA bundle is over 256 KiB"},
      {"garbage DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "a certificate in the bundle does not parse: x509: malformed certificate"},
      {"expired duplicate still fails", root + MakeCert({.cn = "Gone", .not_before_s = -86400 * 3, .not_after_s = -86400}) + root,
       ""},
  };
  for (const auto& c : cases) {
    std::string got = Err(c.text);
    if (c.name == "expired duplicate still fails") {
      EXPECT_TRUE(got.starts_with("Gone expired on ")) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseBundle, ExpiryNamesTheDay) {
  std::string pem = MakeCert({.cn = "Yesterday", .not_before_s = -86400 * 30, .not_after_s = -86400});
  std::string day = absl::FormatTime("%Y-%m-%d", absl::Now() - absl::Hours(24), absl::UTCTimeZone());
  EXPECT_EQ(Err(pem), "Yesterday expired on " + day);
}

TEST(ParseBundle, CanonicalFormDropsDuplicatesAndTrailingText) {
  std::string a = MakeCert({.cn = "A"});
  std::string b = MakeCert({.cn = "B", .v1 = true, .serial = 2});  // old-style self-signed root
  auto certs = ParseBundle(a + "\n" + b + a + "# a comment after the last block\n", absl::Now());
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  std::string canon = EncodeBundle(*certs);
  EXPECT_EQ(canon, a + b);  // OpenSSL writes the same RFC 7468 form
  auto again = ParseBundle(canon, absl::Now());
  ASSERT_TRUE(again);
  EXPECT_EQ(EncodeBundle(*again), canon);
  EXPECT_EQ(ParseBundle(std::string(kMaxBundleBytes - a.size() - 1, ' ') + "\n" + a, absl::Now())->size(), 1u);
}

TEST(DescribeBundle, ExpiryAndSystemTrust) {
  std::string soon = MakeCert({.cn = "Soon", .not_after_s = 86400 * 29});
  std::string later = MakeCert({.cn = "Later", .not_after_s = 86400 * 31, .serial = 2});
  std::string gone = MakeCert({.cn = "Gone", .not_before_s = -86400 * 9, .not_after_s = -60, .serial = 3});
  auto cas = DescribeBundle(soon + "junk\n" + later + gone, absl::Now());
  ASSERT_EQ(cas.size(), 3u);
  EXPECT_EQ(cas[0].Subject, "Soon");
  EXPECT_EQ(cas[0].Issuer, "Soon");
  EXPECT_TRUE(cas[0].ExpiresSoon);
  EXPECT_FALSE(cas[1].ExpiresSoon);
  EXPECT_TRUE(cas[2].Expired);
  EXPECT_FALSE(cas[2].ExpiresSoon);
  EXPECT_FALSE(cas[0].InSystem);
  EXPECT_EQ(cas[0].PEM, soon);
  EXPECT_EQ(cas[0].SHA256.size(), 64u);
  EXPECT_TRUE(DescribeBundle("", absl::Now()).empty());

  // A root the system already trusts.
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  if (!in) GTEST_SKIP() << "no system CA file at /etc/ssl/certs/ca-certificates.crt";
  std::stringstream all;
  all << in.rdbuf();
  auto system = DescribeBundle(all.str(), absl::Now());
  ASSERT_FALSE(system.empty());
  bool some = false;
  for (const auto& ca : system) some = some || (ca.InSystem && !ca.Expired);
  EXPECT_TRUE(some);
}

TEST(RemoveCA, TakesTheColonUpperCaseForm) {
  std::string a = MakeCert({.cn = "A"}), b = MakeCert({.cn = "B", .serial = 2});
  auto certs = ParseBundle(a + b, absl::Now());
  ASSERT_TRUE(certs);
  std::string fp = Fingerprint((*certs)[0]);
  std::string shown;
  for (size_t i = 0; i < fp.size(); i += 2) shown += (i ? ":" : "") + fp.substr(i, 2);
  for (auto& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [rest, removed] = RemoveCA(a + b, " " + shown + " ");
  EXPECT_TRUE(removed);
  EXPECT_EQ(rest, b);
  auto [same, none] = RemoveCA(a + b, std::string(64, '0'));
  EXPECT_FALSE(none);
  EXPECT_EQ(same, a + b);
}

}  // namespace
}  // namespace orvanel::egress
