#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/artifact.h"
#include "internal/sso/c14n.h"
#include "internal/sso/spkey.h"
#include "internal/sso/xmldsig.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

std::string run(const std::string& cmd, int* rc) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *rc = p ? ::pclose(p) : -1;
  return out;
}

std::string exclusive(std::string_view xml) {
  auto root = parseXML(xml).value();
  return c14nFor(kExcC14N, nullptr).value().canonicalize(*root, nullptr).value();
}

TEST(ArtifactResolve, SignedSoThatXmlsecVerifiesAndCanonicalAsWritten) {
  if (std::system("command -v xmlsec1 >/dev/null 2>&1 && command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmlsec1 and xmllint are needed";
  }
  const base::Time now = base::ParseRFC3339("2026-12-18T08:00:00Z").value();
  auto [keyPEM, certPEM] = newSPKey("p", now).value();
  auto key = parseSPKey(keyPEM).value();
  const std::string id = "_0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string msg = signedArtifactResolve(id, "https://idp.example.org/ars?a=1&b=\"2\"", "https://sp/e?x=<1>",
                                                "AAQAAK&<art>", key.get(), now)
                              .value();
  ASSERT_TRUE(msg.starts_with("<samlp:ArtifactResolve xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
                              "Destination=\"https://idp.example.org/ars?a=1&amp;b=&quot;2&quot;\" ID=\"" + id +
                              "\" IssueInstant=\"2026-12-18T08:00:00Z\" Version=\"2.0\"><saml:Issuer "
                              "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://sp/e?x=&lt;1&gt;"
                              "</saml:Issuer><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"))
      << msg;
  EXPECT_TRUE(msg.ends_with("</ds:Signature><samlp:Artifact>AAQAAK&amp;&lt;art&gt;</samlp:Artifact>"
                            "</samlp:ArtifactResolve>"))
      << msg;

  // The digest is of the element without its Signature.
  const size_t s = msg.find("<ds:Signature"), e = msg.find("</ds:Signature>") + 15;
  const std::string bare = msg.substr(0, s) + msg.substr(e);
  const size_t d = msg.find("<ds:DigestValue>") + 16;
  EXPECT_EQ(msg.substr(d, msg.find('<', d) - d), base::Base64Encode(hashOf(digestKind::kSHA256, bare)));

  // Each text is its own exclusive canonical form, by ours and by xmllint's.
  const std::string envelope = soapEnvelope(msg);
  EXPECT_EQ(exclusive(envelope), envelope);
  EXPECT_EQ(exclusive(msg), msg);
  testutil::TempDir dir{"orvanel-artifact"};
  const std::string file = dir.path() + "/resolve.xml", cert = dir.path() + "/sp.crt",
                    other = dir.path() + "/other.crt";
  ASSERT_TRUE(fsutil::WriteAtomic(file, envelope, 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(cert, certPEM, 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(other, newSPKey("q", now).value().second, 0644));
  int rc = 0;
  EXPECT_EQ(run("xmllint --exc-c14n '" + file + "'", &rc), envelope);
  EXPECT_EQ(rc, 0);

  // xmlsec1 verifies it with the engine's certificate, and not with another.
  const std::string verify = "xmlsec1 --verify --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:ArtifactResolve "
                             "--enabled-reference-uris same-doc --pubkey-cert-pem '";
  const std::string out = run(verify + cert + "' '" + file + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  run(verify + other + "' '" + file + "' 2>&1", &rc);
  EXPECT_NE(rc, 0);
}

}  // namespace
}  // namespace orvanel::sso
