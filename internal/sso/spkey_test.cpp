#include "internal/sso/spkey.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <absl/time/clock.h>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/provider.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

// The output and exit status of a shell command.
std::pair<std::string, int> Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = p ? ::pclose(p) : -1;
  return {out, rc};
}

TEST(SPKey, CertificateAsOpenSSLReadsIt) {
  base::Time now = absl::FromCivil(absl::CivilSecond(2024, 2, 29, 12, 0, 0), absl::UTCTimeZone());
  auto pair = newSPKey("okta-saml", now);
  ASSERT_TRUE(pair) << pair.error().message();
  testutil::TempDir dir("spkey");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "cert.pem", pair->second, 0600));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "key.pem", pair->first, 0600));
  EXPECT_TRUE(pair->first.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto [text, rc] = Shell("openssl x509 -noout -text -in " + dir / "cert.pem");
  ASSERT_EQ(rc, 0) << text;
  for (std::string want : {"Subject: O = Orvanel, CN = orvanel saml okta-saml", "Issuer: O = Orvanel, CN = orvanel saml okta-saml",
                           "Not Before: Feb 29 11:00:00 2024 GMT", "Not After : Mar  1 12:00:00 2034 GMT",
                           "Public-Key: (2048 bit)", "Digital Signature, Key Encipherment, Data Encipherment",
                           "CA:FALSE", "sha256WithRSAEncryption"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Extended Key Usage"), std::string::npos);
  EXPECT_EQ(text.find("Alternative Name"), std::string::npos);
  auto [verify, vrc] =
      Shell("openssl verify -attime 1709208000 -CAfile " + dir / "cert.pem" + " " + dir / "cert.pem");
  EXPECT_EQ(vrc, 0) << verify;

  Provider p;
  p.SPCert = pair->second;
  auto info = SPCertInfo(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Subject, "CN=orvanel saml okta-saml,O=Orvanel");
  EXPECT_EQ(info->KeyBits, 2048);
  EXPECT_EQ(info->NotBefore, now - absl::Hours(1));
  EXPECT_EQ(info->Fingerprint.size(), 64u);
  auto [fp, frc] = Shell("openssl x509 -noout -fingerprint -sha256 -in " + dir / "cert.pem");
  std::string hex;
  for (char c : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(info->Fingerprint, hex);
  EXPECT_EQ(certBase64(pair->second).find('\n'), std::string::npos);

  // The signed redirect query verifies with openssl over its own bytes.
  auto key = parseSPKey(pair->first);
  ASSERT_TRUE(key) << key.error().message();
  auto q = redirectQuery("SAMLRequest", "ab+/c=", "relay state", key->get());
  ASSERT_TRUE(q) << q.error().message();
  size_t at = q->find("&Signature=");
  ASSERT_NE(at, std::string::npos);
  std::string signedPart = q->substr(0, at);
  EXPECT_EQ(signedPart,
            "SAMLRequest=ab%2B%2Fc%3D&RelayState=relay+state&SigAlg=http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%"
            "23rsa-sha256");
  std::string sig = q->substr(at + 11);
  std::string unescaped;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] == '%') {
      unescaped += static_cast<char>(std::stoi(sig.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      unescaped += sig[i];
    }
  }
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "signed", signedPart, 0600));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "sig", *base::Base64Decode(unescaped), 0600));
  ASSERT_EQ(Shell("openssl x509 -pubkey -noout -in " + dir / "cert.pem" + " > " + dir / "pub.pem").second, 0);
  auto [dg, drc] = Shell("openssl dgst -sha256 -verify " + dir / "pub.pem" + " -signature " + dir / "sig" + " " +
                       dir / "signed");
  EXPECT_EQ(drc, 0) << dg;
}

TEST(SPKey, ReadingAndQueries) {
  auto pair = newSPKey("x", absl::Now());
  ASSERT_TRUE(pair);
  testutil::TempDir dir("spkey");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "key.pem", pair->first, 0600));
  auto pkcs1 = Shell("openssl pkey -in " + dir / "key.pem" + " -traditional");
  auto ec = Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_EQ(pkcs1.second, 0);
  ASSERT_EQ(ec.second, 0);
  auto bad = parseSPKey(pkcs1.first);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the engine's SAML key: ")) << bad.error().message();
  EXPECT_EQ(parseSPKey(ec.first).error().message(), "the engine's SAML key is not RSA");
  EXPECT_EQ(parseSPKey("plain").error().message(), "the engine's SAML key is not PEM");

  Provider p;
  p.SPKey = pkcs1.first;
  p.SPPrevKey = pair->first;
  EXPECT_EQ(spKeys(p).size(), 1u);
  p.SPKey = pair->first;
  EXPECT_EQ(spKeys(p).size(), 2u);
  EXPECT_FALSE(SPCertInfo(Provider{}));

  EXPECT_EQ(*redirectQuery("SAMLRequest", "a+/=", "", nullptr), "SAMLRequest=a%2B%2F%3D");
  EXPECT_EQ(joinQuery("https://idp/sso?x=1", "SAMLRequest=a"), "https://idp/sso?x=1&SAMLRequest=a");
  EXPECT_EQ(joinQuery("https://idp/sso", "SAMLRequest=a"), "https://idp/sso?SAMLRequest=a");
}

}  // namespace
}  // namespace orvanel::sso
