/*
 * Checks the SAML provider check against certificates generated on the spot, and the metadata
 * fetch against a web server on this machine. The first test needs no network: it builds one
 * provider that draws a warning of each expected sort and compares the whole list, order included.
 * The fixture starts the server for the tests that fetch, one going through URLs, redirects and
 * sizes, the other through metadata that matches, differs or cannot be had. Both fetching tests
 * read the same metadata file, so a change to it reaches both.
 */
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <absl/strings/str_join.h>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/response_fixture_test.h"
#include "internal/sso/samlcheck.h"
#include "internal/sso/saml_testing.h"

namespace orvanel::sso {
namespace {

// A self-signed certificate named cn with a key of that kind ("rsa1024",
// "rsa2048", "ec" for P-256), valid from an hour before now until notAfter.
std::string certPEM(const std::string& cn, const std::string& kind, base::Time notAfter) {
  // A kind other than "ec" and "rsa1024" gives a 2048-bit RSA key.
  EVP_PKEY* key = kind == "ec" ? EVP_EC_gen("P-256")
                               : EVP_RSA_gen(kind == "rsa1024" ? 1024 : 2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  ASN1_TIME_set(X509_getm_notAfter(x), absl::ToTimeT(notAfter));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the subject, so it has to follow the line that adds the CN; equal subject and issuer
  // make the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // The signature covers the fields set above, so a field set after this line would leave it
  // invalid.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before BIO_free.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Must format as the checker does, in UTC, or the expected warnings differ near midnight.
std::string day(base::Time t) { return absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone()); }

TEST(CheckSAML, CertificatesAndWarnings) {
  const base::Time now = absl::Now();
  // soon falls inside the checker's 30-day window, gone is past, and far lies beyond the window so
  // that "small" is warned about for its key alone.
  const base::Time soon = now + absl::Hours(24 * 10), gone = now - absl::Hours(24), far = now + absl::Hours(24 * 400);
  Provider p;
  p.ID = "okta";
  p.Kind = kSAML;
  p.IdPEntityID = "https://idp.example.org/idp";
  p.IdPSSOURL = "http://idp.example.org/sso";
  p.AllowSHA1 = true;
  // The order matters: the expected bits and warnings below follow it.
  p.IdPCertPEM = certPEM("soon", "rsa2048", soon) + certPEM("gone", "ec", gone) + certPEM("small", "rsa1024", far) +
                 fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/idp-ed25519.pem").string()).value();
  const SAMLEndpoints e{"a", "m", "m", "s"};
  auto got = CheckSAML(base::Context::Background(), p, e);
  ASSERT_TRUE(got.status) << got.status.error().message();
  ASSERT_TRUE(got.check.Certificates);
  std::vector<int64_t> bits;
  for (const auto& c : *got.check.Certificates) bits.push_back(c.KeyBits);
  EXPECT_EQ(bits, (std::vector<int64_t>{2048, 256, 1024, 0}));
  // The subject of the certificate from the file is taken from the result, as this test does not
  // choose it.
  const std::string ed = (*got.check.Certificates)[3].Subject;
  // Comparing the full list also proves what is absent: no key warning for the EC certificate, and
  // no expiry warning for the one from the file, which must therefore stay valid for more than 30
  // days.
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{
                "the certificate CN=soon expires on " + day(soon) + "; take the provider's new one in time",
                "the certificate CN=gone expired on " + day(gone) +
                    "; signatures made with it still verify, but the provider has probably rotated it",
                "the certificate CN=small has an RSA key of only 1024 bits; ask the provider for a key of 2048 bits or "
                "more",
                "the certificate " + ed + " has neither an RSA nor an EC key; signatures made with it will not verify",
                "the single sign-on URL is http: passwords typed at the provider travel in the clear",
                "SHA-1 signatures are allowed for this provider; turn that off once the provider signs with SHA-256",
            }));
  EXPECT_TRUE(got.check.MetadataFresh);
  const std::string js = json::Marshal(got.check).value();
  // No metadata URL: none in the answer, and fresh.
  EXPECT_TRUE(js.ends_with(R"("slo_url":"s"},"name_id_format":"","metadata_fresh":true})")) << js;

  Provider broken = p;
  // Text without a certificate fails the status, yet the check still marshals, with null for the
  // list.
  broken.IdPCertPEM = "nothing";
  auto bad = CheckSAML(base::Context::Background(), broken, e);
  EXPECT_FALSE(bad.status);
  EXPECT_NE(json::Marshal(bad.check).value().find("\"certificates\":null"), std::string::npos);
}

class MetadataFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so host_ is not used while it is
    // still null.
    if (std::system("python3 -c 'import http.server' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is needed";
    host_ = std::make_unique<testing::MetadataHost>();
  }
  std::unique_ptr<testing::MetadataHost> host_;
};

TEST_F(MetadataFetch, Table) {
  const std::string md =
      fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/saml/idp-metadata.xml").string()).value();
  const char* clear = "the metadata URL must use https (http is allowed for localhost only); or paste the metadata XML";
  // The rows cover padding, localhost by name, a redirect, the exact size limit and one over it,
  // and an error status. The last three are refused by the URL alone, so their hosts are not
  // contacted.
  struct Case {
    std::string url, want;  // want: the error's start, or "=" and the size of the body
  } cases[] = {
      {host_->url("/md"), "=" + std::to_string(md.size())},
      {" " + host_->url("/md", "localhost") + " ", "=" + std::to_string(md.size())},
      {host_->url("/to-md"), "=" + std::to_string(md.size())},
      {host_->url("/exact"), "=1048576"},
      {host_->url("/over"), "the metadata is larger than 1 MiB"},
      {host_->url("/missing"), "fetching the metadata: the server answered 404 Not Found"},
      {host_->url("/to-clear"), "fetching the metadata: "},
      {host_->url("/md", "metadata.example.org"), clear},
      {"ftp://127.0.0.1/md", "the metadata URL must be https://..."},
      {"https:///md", "the metadata URL must be https://..."},
  };
  for (const auto& k : cases) {
    auto got = FetchIdPMetadata(base::Context::Background(), k.url, std::chrono::seconds(10));
    // Success and failure are folded into one string, a body of 1048576 bytes reading "=1048576",
    // so one comparison serves both.
    const std::string seen = got ? "=" + std::to_string(got->size()) : got.error().message();
    EXPECT_TRUE(seen.starts_with(k.want)) << k.url << ": " << seen;
    // The refusal of the redirect comes wrapped in the fetch error, so its text is looked for
    // anywhere in the message.
    if (k.url.ends_with("/to-clear")) {
      EXPECT_NE(seen.find(clear), std::string::npos) << seen;
    }
  }
}

TEST_F(MetadataFetch, Freshness) {
  const std::string md =
      fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/saml/idp-metadata.xml").string()).value();
  auto idp = ParseIdPMetadata(md).value();
  Provider p;
  p.ID = "okta";
  p.Kind = kSAML;
  p.IdPEntityID = idp.EntityID;
  p.IdPSSOURL = idp.SSOURL;
  // Joined without a separator, as the freshness comparison joins them.
  p.IdPCertPEM = absl::StrJoin(idp.Certificates, "");
  p.IdPMetadataURL = host_->url("/md");
  auto fresh = CheckSAML(base::Context::Background(), p, {});
  ASSERT_TRUE(fresh.status) << fresh.status.error().message();
  EXPECT_TRUE(fresh.check.MetadataFresh);
  // Holds only while the metadata file has an SSO URL that draws no warning, and certificates with
  // strong keys and more than 30 days left.
  EXPECT_TRUE(fresh.warnings.empty());

  // The provider rotated its certificate: the stored one is reported, and stale.
  p.IdPCertPEM = fixtures::read("idp2.crt");
  auto stale = CheckSAML(base::Context::Background(), p, {});
  ASSERT_TRUE(stale.status);
  EXPECT_FALSE(stale.check.MetadataFresh);
  // The freshness warning is added last; the other certificate may draw warnings of its own before
  // it.
  EXPECT_EQ(stale.warnings.back(),
            "the metadata at the URL differs from what is stored (a new certificate or endpoint); save the provider "
            "again to take it");
  ASSERT_EQ(stale.check.Certificates->size(), 1u);

  p.IdPMetadataURL = host_->url("/missing");
  auto down = CheckSAML(base::Context::Background(), p, {});
  EXPECT_FALSE(down.status);
  // The certificates are read before the fetch, so its failure does not lose them.
  EXPECT_EQ(down.check.Certificates->size(), 1u);
}

}  // namespace
}  // namespace orvanel::sso
