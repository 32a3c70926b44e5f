/*
 * Checks the artifact binding at two levels: the request text by itself, and the whole sign-in
 * over HTTP. The text is held against xmllint and xmlsec1, so canonical form and signature are
 * judged by tools that share no code with the engine. For the sign-in, a fixture begins a flow,
 * may leave a matching Response with a scripted service, and calls CompleteArtifact; the path in
 * IdPArtifactURL picks how the service answers. Tests skip themselves when the outside tools they
 * ask for are missing.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/artifact.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/saml_testing.h"
#include "internal/sso/c14n.h"
#include "internal/server/http.h"
#include "internal/sso/spkey.h"
#include "internal/sso/xmldsig.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

// Runs cmd through the shell and returns its standard output; callers that want error output add
// 2>&1. rc receives the raw wait status of pclose, not the exit code (exit 1 gives 256 on Linux),
// or -1 if popen failed, so compare it only with zero.
std::string run(const std::string& cmd, int* rc) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *rc = p ? ::pclose(p) : -1;
  return out;
}

// Parses xml and writes it back in exclusive canonical form; a text that comes back unchanged was
// canonical already.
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
  // Destination, issuer and artifact hold characters that XML must escape, so the expected text
  // below shows attribute and text escaping: a quote becomes &quot; in Destination, and <1>
  // becomes &lt;1&gt; in Issuer.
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
  // Cuts out the Signature as the enveloped-signature transform does. The 15 above is the length
  // of the end tag, whose closing bracket keeps the search from matching SignatureMethod or
  // SignatureValue.
  const std::string bare = msg.substr(0, s) + msg.substr(e);
  // 16 is the length of the start tag, so d is the first character of the digest.
  const size_t d = msg.find("<ds:DigestValue>") + 16;
  EXPECT_EQ(msg.substr(d, msg.find('<', d) - d), base::Base64Encode(hashOf(digestKind::kSHA256, bare)));

  // Each text is its own exclusive canonical form, by ours and by xmllint's.
  const std::string envelope = soapEnvelope(msg);
  EXPECT_EQ(exclusive(envelope), envelope);
  // Checked apart from the envelope because a verifier canonicalizes the referenced
  // ArtifactResolve alone.
  EXPECT_EQ(exclusive(msg), msg);
  testutil::TempDir dir{"orvanel-artifact"};
  const std::string file = dir.path() + "/resolve.xml", cert = dir.path() + "/sp.crt",
                    other = dir.path() + "/other.crt";
  ASSERT_TRUE(fsutil::WriteAtomic(file, envelope, 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(cert, certPEM, 0644));
  // A certificate for a different key, used for the check that has to fail.
  ASSERT_TRUE(fsutil::WriteAtomic(other, newSPKey("q", now).value().second, 0644));
  int rc = 0;
  // Error output is left out, since stdout must equal the envelope byte for byte.
  EXPECT_EQ(run("xmllint --exc-c14n '" + file + "'", &rc), envelope);
  EXPECT_EQ(rc, 0);

  // xmlsec1 verifies it with the engine's certificate, and not with another.
  const std::string verify = "xmlsec1 --verify --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:ArtifactResolve "
                             "--enabled-reference-uris same-doc --pubkey-cert-pem '";
  // Without a DTD xmlsec1 does not know that ID is an identifier; --id-attr tells it, so that the
  // reference to the element can be resolved.
  const std::string out = run(verify + cert + "' '" + file + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  // Shows that the success above depends on the key and not merely on a well-formed signature.
  run(verify + other + "' '" + file + "' 2>&1", &rc);
  EXPECT_NE(rc, 0);
}

// Sets up a provider with the artifact binding and a fresh SAML engine for each test.
// IdPArtifactURL is left unset, so a test picks the service's behaviour itself.
class Artifact : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (auto why = testing::pysaml2Missing(); !why.empty()) GTEST_SKIP() << why;
    auto [key, cert] = newSPKey("p", absl::Now()).value();
    p.ID = "p";
    p.Kind = kSAML;
    p.Enabled = true;
    p.Binding = "artifact";
    p.IdPEntityID = "https://idp.example.org/idp";
    p.IdPSSOURL = "https://idp.example.org/sso";
    p.IdPCertPEM = fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/saml/sign.crt").string()).value();
    p.SPKey = key;
    spCert = svc.dir.path() + "/sp.crt";
    ASSERT_TRUE(fsutil::WriteAtomic(spCert, cert, 0644));
    // The entity id contains an ampersand, so escaping is exercised in the request really sent.
    e = {"https://engine.test/api/auth/saml/p/acs", "https://engine.test/api/auth/saml/p/metadata",
         "https://engine.test/sp&co", "https://engine.test/api/auth/saml/p/slo"};
  }
  // A flow waiting for an artifact, and the provider's Response to it ready
  // at the service.
  std::string flow(bool withResponse = true) {
    // Begins a sign-in and returns its relay state. With withResponse false it stops there, for
    // tests that fail before a Response matters.
    auto [url, relay] = saml.BeginFrom(e, p, false, "").value();
    if (!withResponse) return relay;
    const size_t at = url.find("SAMLRequest=") + 12;
    // Undoes the redirect encoding from the outside in: URL escapes, base64, then raw deflate. If
    // SAMLRequest is the last parameter, find gives npos and substr takes the rest.
    const std::string xml = testing::inflateRaw(
        base::Base64Decode(*server::Unescape(url.substr(at, url.find('&', at) - at), true)).value());
    // The leading space in the pattern avoids attributes whose names merely end in ID. The
    // Response has to name this ID as the request it answers.
    const size_t id = xml.find(" ID=\"") + 5;
    std::string resp = base::Base64Decode(testing::scriptedResponse({"--acs", e.ACS, "--audience", e.EntityID,
                                                                     "--in-response-to", xml.substr(id, xml.find('"', id) - id)}))
                           .value();
    // An XML declaration may stand only at the start of a document, so it is removed from a
    // Response that will be sent inside an envelope.
    if (resp.starts_with("<?xml")) resp.erase(0, resp.find("?>") + 2);
    EXPECT_TRUE(fsutil::WriteAtomic(svc.dir.path() + "/seen/response.xml", resp, 0644));
    return relay;
  }

  testing::ArtifactService svc;
  Provider p;
  SAMLEndpoints e;
  std::string spCert;
  SAML saml;
};

// Follows one sign-in to its user, then examines the recorded request. The same relay value serves
// as relay state and as cookie.
TEST_F(Artifact, SignInResolvesOverSOAP) {
  p.IdPArtifactURL = svc.url("ok");
  const std::string relay = flow();
  samlOutcome done = saml.CompleteArtifact(base::Context::Background(), relay, relay, testing::artifactFor(p.IdPEntityID), p);
  ASSERT_TRUE(done.status) << done.status.error().message();
  EXPECT_TRUE(done.details.Artifact);
  EXPECT_EQ(done.result.Identity.Username, "ada");

  // What went over the wire: one signed ArtifactResolve the provider can check.
  ASSERT_EQ(svc.requests(), 1u);
  const std::string req = svc.request(0);
  // The service records a request as the Content-Type line, the SOAPAction line and then the body,
  // so the first two newlines split it.
  const size_t a = req.find('\n'), b = req.find('\n', a + 1);
  EXPECT_EQ(req.substr(0, a), "text/xml; charset=utf-8");
  EXPECT_EQ(req.substr(a + 1, b - a - 1), "http://www.oasis-open.org/committees/security");
  const std::string body = req.substr(b + 1);
  EXPECT_NE(body.find("<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://engine.test/sp&amp;co</saml:Issuer>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<samlp:Artifact>" + testing::artifactFor(p.IdPEntityID) + "</samlp:Artifact>"), std::string::npos);
  // Verifies the bytes that were sent, still in their SOAP envelope, with the certificate
  // belonging to p.SPKey.
  ASSERT_TRUE(fsutil::WriteAtomic(svc.dir.path() + "/sent.xml", body, 0644));
  int rc = 0;
  const std::string out = run("xmlsec1 --verify --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:ArtifactResolve "
                              "--enabled-reference-uris same-doc --pubkey-cert-pem '" + spCert + "' '" +
                              svc.dir.path() + "/sent.xml' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  // The flow is used up.
  EXPECT_FALSE(saml.CompleteArtifact(base::Context::Background(), relay, relay, testing::artifactFor(p.IdPEntityID), p).status);
}

TEST_F(Artifact, RefusedArtifactsAndAnswers) {
  // An empty path means a provider without an artifact service. An empty artifact means a valid
  // one is made and the request is expected to go out; a case that must fail before sending
  // therefore spells out its artifact, even a valid one as in "no service". err is only the start
  // of the message, because some errors go on with a wrapped cause.
  struct kase {
    std::string name, path, artifact, err;
  } cases[] = {
      {"45 bytes", "ok", testing::artifactFor(p.IdPEntityID, 45), "SAMLart is not a SAML 2.0 artifact"},
      {"type 5", "ok", testing::artifactFor(p.IdPEntityID, 44, 5), "SAMLart is not a SAML 2.0 artifact"},
      {"not base64", "ok", "*", "SAMLart is not a SAML 2.0 artifact"},
      {"other entity", "ok", testing::artifactFor("https://other.example"), "the artifact is not from the provider's entity id"},
      {"no service", "", testing::artifactFor(p.IdPEntityID), "the provider's metadata offers no artifact resolution service"},
      {"500", "500", "", "the provider's artifact service answered 500 Internal Server Error"},
      {"fault", "fault", "", "the artifact service answered a fault: server busy"},
      {"other id", "other-id", "", "the ArtifactResponse answers another request than this engine's"},
      {"requester", "requester", "", "the artifact service answered Requester"},
      {"no response", "no-response", "", "the artifact resolved to no Response (it may have been used already)"},
      {"bad signature", "bad-signature", "", "the ArtifactResponse's signature: "},
      {"SOAP 1.2", "soap12", "", "the artifact service's answer is not a SOAP envelope"},
      {"1 MiB is read", "exact", "", "the artifact resolved to no Response (it may have been used already)"},
      {"over 1 MiB", "over", "", "the artifact service's answer: "},
  };
  // Counts over all cases, since the service keeps its requests: it is still 0 after "no service"
  // and 1 after "500".
  size_t sent = 0;
  for (const auto& c : cases) {
    p.IdPArtifactURL = c.path.empty() ? "" : svc.url(c.path);
    // Every case fails before the Response inside would be read.
    const std::string relay = flow(false);
    // Built from p.IdPEntityID, so it passes the SourceID check and the failure comes from the
    // service's answer.
    const std::string art = c.artifact.empty() ? testing::artifactFor(p.IdPEntityID) : c.artifact;
    samlOutcome done = saml.CompleteArtifact(base::Context::Background(), relay, relay, art, p);
    ASSERT_FALSE(done.status) << c.name;
    EXPECT_TRUE(done.status.error().message().starts_with(c.err)) << c.name << ": " << done.status.error().message();
    EXPECT_TRUE(done.details.Artifact) << c.name;
    EXPECT_EQ(saml.pending(), 0u) << c.name << ": the flow is used up";
    if (c.artifact.empty()) ++sent;
    EXPECT_EQ(svc.requests(), sent) << c.name;
  }
  // Another binding: nothing is resolved.
  p.Binding.clear();
  // A flow is still begun, because CompleteArtifact takes the flow before it compares the binding.
  const std::string relay = flow(false);
  EXPECT_EQ(saml.CompleteArtifact(base::Context::Background(), relay, relay, testing::artifactFor(p.IdPEntityID), p)
                .status.error()
                .message(),
            "the provider sent an artifact, and it is not set to the artifact binding");
}

}  // namespace
}  // namespace orvanel::sso
