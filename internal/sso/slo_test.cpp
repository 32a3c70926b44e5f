/*
 * Drives single logout from both ends with a fixed clock: the fixture holds the engine's provider
 * settings and also the key with which the provider would sign. Messages the engine sends are
 * unpacked and compared as exact XML; messages to it are written by hand, signed with the
 * provider's key and passed to HandleSLO as a query. The tests share no state, as the fixture
 * builds a new SAML object for each, but within one test the pending logouts add up and the order
 * of calls counts. The last test measures the memory that a message of huge inflated size costs.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

#include "internal/fsutil/fsutil.h"
#include "internal/server/http.h"
#include "internal/sso/c14n.h"
#include "internal/sso/metadata.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/saml_testing.h"
#include "internal/sso/slo.h"
#include "internal/sso/xmldsig.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

// Goes into the hand-written requests as Destination and into e.SLO; the two must agree for a
// message to be accepted.
constexpr std::string_view kSLO = "https://engine.test/api/auth/saml/p/slo";
constexpr std::string_view kIdP = "https://idp.example.org/idp";

std::string source(const std::string& rel) { return fsutil::ReadFile(testutil::SourcePath(rel).string()).value(); }

// The query parameters of a URL's query, as written.
std::vector<std::string> pieces(std::string_view q) {
  std::vector<std::string> out;
  // The "<=" lets a trailing "&" give a last empty piece, so that joining the pieces with "&"
  // restores the query.
  for (size_t at = 0; at <= q.size();) {
    const size_t amp = q.find('&', at);
    out.emplace_back(q.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return out;
}

// Undoes the redirect packing in reverse order: URL escape, base64, DEFLATE. It inflates with the
// helper from the testing namespace, not with the function under test.
std::string decodedMessage(std::string_view url, std::string_view param) {
  const std::string q(url.substr(url.find('?') + 1));
  auto [raw, ok] = rawParam(q, param);
  EXPECT_TRUE(ok);
  return testing::inflateRaw(base::Base64Decode(*server::Unescape(raw, true)).value());
}

class SLO : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pair is new for each test, and p.SPCert verifies what the engine signs with p.SPKey.
    auto [key, cert] = newSPKey("p", now).value();
    p.ID = "p";
    p.Kind = kSAML;
    p.Enabled = true;
    p.SingleLogout = true;
    p.IdPEntityID = std::string(kIdP);
    // Has a query already, so the tests see the message joined with "&".
    p.IdPSLOURL = "https://idp.example.org/slo?x=1";
    // Pairs with sign.key loaded below; replacing one without the other makes the signed messages
    // fail.
    p.IdPCertPEM = source("internal/sso/testdata/saml/sign.crt");
    p.SPKey = key;
    p.SPCert = cert;
    e.EntityID = "https://engine.test/sp";
    e.SLO = std::string(kSLO);
    idpKey = parseSPKey(source("internal/sso/testdata/saml/sign.key")).value();
    // Reads the member at each call, so a test moves the engine's clock by changing now.
    saml.Now = [this] { return now; };
  }

  // A LogoutRequest of the provider, as it would write one.
  std::string request(std::string_view extraAttrs = "", std::string_view body = "", std::string_view issuer = kIdP) {
    // The default body has a padded, an empty and a plain SessionIndex, to show the trimming and
    // skipping.
    std::string b = body.empty() ? "<saml:NameID>alice@example.org</saml:NameID><samlp:SessionIndex> s1 "
                                   "</samlp:SessionIndex><samlp:SessionIndex/><samlp:SessionIndex>s2</samlp:SessionIndex>"
                                 : std::string(body);
    // extraAttrs is put straight after the Destination value, so it has to begin with a space.
    return "<samlp:LogoutRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
           "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_r1\" Version=\"2.0\" "
           "Destination=\"" + std::string(kSLO) + "\"" + std::string(extraAttrs) + "><saml:Issuer>" +
           std::string(issuer) + "</saml:Issuer>" + b + "</samlp:LogoutRequest>";
  }
  // Written without a Destination and, unless one is passed, without a Status, so the accepted
  // cases also cover their absence.
  std::string response(std::string_view inResponseTo, std::string_view status = "") {
    return "<samlp:LogoutResponse xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
           "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_a1\" InResponseTo=\"" +
           std::string(inResponseTo) + "\" Version=\"2.0\"><saml:Issuer>" + std::string(kIdP) + "</saml:Issuer>" +
           std::string(status) + "</samlp:LogoutResponse>";
  }
  // Signed by the provider's key for the redirect binding.
  std::string signedQuery(std::string_view param, std::string_view xml, std::string_view relay = "") {
    // Uses the engine's own signing code, but with the provider's key.
    return redirectMessageWith(param, xml, relay, idpKey.get()).value();
  }
  base::Result<SLOMessage> handle(const std::string& query) { return saml.HandleSLO(p, query, nullptr, e); }
  // The ID of the LogoutRequest the engine sent, now pending.
  std::string begun(const Provider& with) {
    const std::string url = saml.BeginLogout(with, e, "alice", "", "").value();
    const std::string xml = decodedMessage(url, "SAMLRequest");
    // Skips the five characters of ' ID="', and the id then runs to the next quote.
    const size_t at = xml.find(" ID=\"") + 5;
    return xml.substr(at, xml.find('"', at) - at);
  }

  base::Time now = absl::FromUnixSeconds(1797580800);  // 2026-12-18T08:00:00Z
  Provider p;
  SAMLEndpoints e;
  RSAKey idpKey;
  SAML saml;
};

TEST_F(SLO, BeginLogoutWritesASignedRequestAndRemembersIt) {
  // The name holds "&", "<" and a quote: in element text the first two are escaped and the quote
  // stays as it is.
  const std::string url = saml.BeginLogout(p, e, "a&b<\"c", "urn:f", "idx-1").value();
  ASSERT_TRUE(url.starts_with("https://idp.example.org/slo?x=1&SAMLRequest=")) << url;
  const std::string xml = decodedMessage(url, "SAMLRequest");
  // An id is the underscore and 48 characters from random(); another length there would break this
  // and the later comparison.
  const std::string id = xml.substr(xml.find(" ID=\"") + 5, 49);
  EXPECT_EQ(xml,
            "<samlp:LogoutRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
            "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + id +
                "\" Version=\"2.0\" IssueInstant=\"2026-12-18T08:00:00Z\" "
                "Destination=\"https://idp.example.org/slo?x=1\"><saml:Issuer>https://engine.test/sp</saml:Issuer>"
                "<saml:NameID Format=\"urn:f\">a&amp;b&lt;\"c</saml:NameID><samlp:SessionIndex>idx-1</samlp:SessionIndex>"
                "</samlp:LogoutRequest>");
  EXPECT_TRUE(id.starts_with("_"));
  // Signed with the engine's key whatever sign_requests says.
  EXPECT_FALSE(p.SignRequests);
  const std::string q = url.substr(url.find("SAMLRequest="));
  // The engine is the signer here, so the signature is verified with its own certificate and not
  // the provider's.
  EXPECT_TRUE(verifyRedirectSignature(q, "SAMLRequest", parseCerts(p.SPCert).value(), false));
  EXPECT_EQ(saml.pendingLogouts(), 1u);

  // No format and no session index: neither is written.
  const std::string bare = decodedMessage(saml.BeginLogout(p, e, "alice", "", "").value(), "SAMLRequest");
  EXPECT_NE(bare.find("<saml:NameID>alice</saml:NameID></samlp:LogoutRequest>"), std::string::npos) << bare;

  Provider off = p;
  off.IdPSLOURL.clear();
  Provider noKey = p;
  noKey.SPKey = "not a key";
  EXPECT_EQ(saml.BeginLogout(off, e, "alice", "", "").error().message(), "the provider has no single logout");
  EXPECT_TRUE(saml.BeginLogout(noKey, e, "alice", "", "").error().message().starts_with("signing the logout request: "));
  // The first and the bare request are pending; the two refused calls added nothing.
  EXPECT_EQ(saml.pendingLogouts(), 2u);
}

TEST_F(SLO, LogoutResponseURLAnswersSigned) {
  // Differs from IdPSLOURL, so both the URL and the Destination prove that the response address is
  // preferred. It has no query, so the message is joined with "?".
  p.IdPSLOResponseURL = "https://idp.example.org/slo-back";
  // The quote in the request id has to come out as &quot; in the InResponseTo attribute.
  const std::string url = saml.LogoutResponseURL(p, e, "_r\"1", "relay me").value();
  ASSERT_TRUE(url.starts_with("https://idp.example.org/slo-back?SAMLResponse=")) << url;
  const std::string q = url.substr(url.find('?') + 1);
  // rawParam gives the value as it stands in the URL, where the space is a plus sign.
  EXPECT_EQ(rawParam(q, "RelayState").first, "relay+me");
  EXPECT_TRUE(verifyRedirectSignature(q, "SAMLResponse", parseCerts(p.SPCert).value(), false));
  const std::string xml = decodedMessage(url, "SAMLResponse");
  const std::string id = xml.substr(xml.find(" ID=\"") + 5, 49);
  EXPECT_EQ(xml, "<samlp:LogoutResponse xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
                 "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + id +
                     "\" InResponseTo=\"_r&quot;1\" Version=\"2.0\" IssueInstant=\"2026-12-18T08:00:00Z\" "
                     "Destination=\"https://idp.example.org/slo-back\"><saml:Issuer>https://engine.test/sp</saml:Issuer>"
                     "<samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/>"
                     "</samlp:Status></samlp:LogoutResponse>");
  p.SPKey.clear();
  EXPECT_TRUE(saml.LogoutResponseURL(p, e, "_r1", "").error().message().starts_with("signing the logout response: "));
}

TEST_F(SLO, RequestFromTheProvider) {
  auto m = handle(signedQuery("SAMLRequest", request(), "back here"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->IsRequest);
  EXPECT_FALSE(m->IsResponse);
  EXPECT_EQ(m->RequestID, "_r1");
  EXPECT_EQ(m->NameID, "alice@example.org");
  EXPECT_EQ(m->SessionIndexes, (std::vector<std::string>{"s1", "s2"}));
  // The relay state comes back decoded, with its space.
  EXPECT_EQ(m->RelayState, "back here");
}

TEST_F(SLO, RedirectSignatureIsOverTheParametersAsReceived) {
  const std::string q = signedQuery("SAMLRequest", request(), "r/1");
  auto ps = pieces(q);  // SAMLRequest, RelayState, SigAlg, Signature
  ASSERT_EQ(ps.size(), 4u);
  // Passes because the signed text is rebuilt in a fixed order, whatever order the parameters came
  // in.
  const std::string reordered = ps[3] + "&" + ps[2] + "&" + ps[1] + "&" + ps[0];
  // Makes sure there is an escape for the next step to alter; replace would throw if find came
  // back empty-handed.
  ASSERT_NE(ps[1].find("%2F"), std::string::npos);
  std::string lower = q;
  // Decodes to the same character, but the signature covers the escaped text, so it no longer
  // verifies.
  lower.replace(lower.find("%2F"), 3, "%2f");
  // Puts a second, unsigned message behind the signed query; it is refused for the repeated name
  // before a signature is looked at.
  std::string dup = q + "&SAMLRequest=" + *server::Unescape(rawParam(signedQuery("SAMLRequest", request(
                                                                  "", "<saml:NameID>bob</saml:NameID>")), "SAMLRequest")
                                                                  .first, true);
  const std::string emptyRelay = signedQuery("SAMLRequest", request());
  std::string withEmpty = emptyRelay;
  // A query signed without RelayState does not cover an empty one added later, since its presence
  // alone changes the signed text.
  withEmpty.insert(withEmpty.find("&SigAlg"), "&RelayState=");
  const std::string sigOK = "";
  // The malformed rows follow the order of checks in verifyRedirectSignature, and each gets past
  // the checks before its own. The SHA-1 row has an empty Signature, which decodes without error,
  // so the algorithm is what it is refused for.
  struct kase {
    std::string name, query, err;
  } cases[] = {
      {"reordered", reordered, sigOK},
      {"lower-case escape", lower, "the logout message's signature does not verify with the provider's certificate"},
      {"SAMLRequest twice", dup, "the logout message names SAMLRequest twice"},
      {"RelayState twice", q + "&RelayState=x", "the logout message names RelayState twice"},
      {"Signature twice, escaped name", q + "&Signatur%65=x", "the logout message names Signature twice"},
      {"empty RelayState not signed", withEmpty,
       "the logout message's signature does not verify with the provider's certificate"},
      {"unsigned", ps[0], "the provider's logout message is not signed (no SigAlg and Signature)"},
      {"bad SigAlg escape", ps[0] + "&SigAlg=%zz&Signature=", "the SigAlg is not URL-encoded"},
      {"bad Signature escape", ps[0] + "&" + ps[2] + "&Signature=%", "the Signature is not URL-encoded"},
      {"Signature not base64", ps[0] + "&" + ps[2] + "&Signature=abc", "the Signature is not base64"},
      {"SHA-1", ps[0] + "&SigAlg=" + queryEscape("http://www.w3.org/2000/09/xmldsig#rsa-sha1") + "&Signature=",
       std::string(kSHA1Refused)},
  };
  for (const auto& c : cases) {
    auto m = handle(c.query);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().message();
      if (m) {
        EXPECT_EQ(m->RelayState, "r/1") << c.name;
      }
    } else {
      // An unexpected pass reads "accepted" and so shows up as a mismatch.
      EXPECT_EQ(m ? "accepted" : m.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(SLO, RequestChecks) {
  // Gives the attribute with its leading space, as request() needs it; a negative duration lies in
  // the past.
  const auto at = [&](absl::Duration d) { return " NotOnOrAfter=\"" + base::FormatRFC3339(now + d) + "\""; };
  // The rows at 2 and 4 minutes past expiry hold kSAMLSkew above 2 and to at most 4 minutes. In
  // the "no ID" row, 9 is the length of ' ID="_r1"' with its leading space.
  struct kase {
    std::string name, xml, err;
  } cases[] = {
      {"expired 2 minutes ago", request(at(-absl::Minutes(2))), ""},
      {"issuer padded", request("", "", " \n https://idp.example.org/idp \t"), ""},
      {"expired 4 minutes ago", request(at(-absl::Minutes(4))), "the logout request has expired"},
      {"other issuer", request("", "", "https://evil.example"), "the logout message is not from the provider's entity id"},
      {"encrypted NameID", request("", "<saml:EncryptedID/>"),
       "the logout request's NameID is encrypted, which is not supported"},
      {"empty NameID", request("", "<saml:NameID> </saml:NameID>"), "the logout request names no NameID"},
      {"no NameID", request("", "<samlp:SessionIndex>s</samlp:SessionIndex>"), "the logout request names no NameID"},
      {"no ID", std::string(request()).replace(request().find(" ID=\"_r1\""), 9, ""), "the logout request has no ID"},
      {"other destination", std::string(request()).replace(request().find(kSLO), kSLO.size(), "https://x/slo"),
       "the logout message is addressed to https://x/slo, not to this engine's " + std::string(kSLO)},
      {"other root", "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"><saml:Issuer "
                     "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://idp.example.org/idp</saml:Issuer>"
                     "</samlp:AuthnRequest>",
       "the message is neither a LogoutRequest nor a LogoutResponse"},
  };
  for (const auto& c : cases) {
    // Each message is properly signed, so a refusal comes from the check of its content.
    auto m = handle(signedQuery("SAMLRequest", c.xml));
    EXPECT_EQ(m ? "" : m.error().message(), c.err) << c.name;
  }
  // Both parameters: taken as a request.
  const std::string both = signedQuery("SAMLRequest", request()) + "&SAMLResponse=eA==";
  auto m = handle(both);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->IsRequest);
  // With neither parameter in the query and a null form, the form path reports that there is no
  // message.
  EXPECT_EQ(handle("RelayState=x").error().message(), "no SAMLRequest or SAMLResponse");
  Provider off = p;
  off.SingleLogout = false;
  EXPECT_EQ(saml.HandleSLO(off, signedQuery("SAMLRequest", request()), nullptr, e).error().message(),
            "the provider has no single logout");
  // Not looked at by the check of what arrives.
  Provider noURL = p;
  noURL.IdPSLOURL.clear();
  EXPECT_TRUE(saml.HandleSLO(noURL, signedQuery("SAMLRequest", request()), nullptr, e));
}

TEST_F(SLO, ResponseAnswersOnlyThisProvidersPendingLogout) {
  const std::string mine = begun(p);
  Provider other = p;
  other.ID = "q";
  // Kept in the same map as the others and told apart only by the provider id stored with it.
  const std::string theirs = begun(other);
  const std::string late = begun(p);
  const std::string ontime = begun(p);
  const std::string failed = begun(p);
  EXPECT_EQ(saml.pendingLogouts(), 5u);
  const std::string kNone = "the logout response answers no logout of this engine's";

  auto ok = handle(signedQuery("SAMLResponse", response(mine)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->IsResponse);
  EXPECT_EQ(ok->Status, std::string(kStatusSuccess));
  // The first answer removed the entry, so the same id is now unknown.
  EXPECT_EQ(handle(signedQuery("SAMLResponse", response(mine))).error().message(), kNone) << "twice";
  EXPECT_EQ(handle(signedQuery("SAMLResponse", response(theirs))).error().message(), kNone);
  // Of five, one was answered and one was used up by the refused answer from the wrong provider.
  EXPECT_EQ(saml.pendingLogouts(), 3u) << "the other provider's entry is used up";
  EXPECT_EQ(handle(signedQuery("SAMLResponse", response("_unknown"))).error().message(), kNone);

  const std::string partial =
      "<samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Responder\"/></samlp:Status>";
  auto st = handle(signedQuery("SAMLResponse", response(failed, partial)));
  ASSERT_TRUE(st) << st.error().message();
  // A failure reported by the provider is a result for the caller and not an error of HandleSLO.
  EXPECT_EQ(st->Status, "urn:oasis:names:tc:SAML:2.0:status:Responder");

  // Exactly ten minutes is not over the age limit; one second later, the next answer is.
  now += absl::Minutes(10);
  EXPECT_TRUE(handle(signedQuery("SAMLResponse", response(ontime)))) << "10 minutes passes";
  now += absl::Seconds(1);
  EXPECT_EQ(handle(signedQuery("SAMLResponse", response(late))).error().message(), kNone);
  // The answer that came too late removed its entry as well.
  EXPECT_EQ(saml.pendingLogouts(), 0u);
}

// Reads this process's peak resident size in KiB. stoul skips the blanks after the label and stops
// before the unit; without such a line the result is 0.
size_t residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(SLO, InflatingIsBounded) {
  // Exactly the limit is read; one byte more is refused before any XML.
  const std::string head = request();
  const std::string close = "</samlp:LogoutRequest>";
  // Cuts off the closing tag and opens an XML comment, whose filler can make the message any size
  // while it stays well formed.
  std::string fits = head.substr(0, head.size() - close.size()) + "<!--";
  // The subtraction leaves room for the three characters of "-->" and for the closing tag, so the
  // total comes to exactly kMaxInflated.
  fits += std::string(kMaxInflated - fits.size() - 3 - close.size(), 'x') + "-->" + close;
  ASSERT_EQ(fits.size(), kMaxInflated);
  EXPECT_TRUE(handle(signedQuery("SAMLRequest", fits)));
  std::string over = fits;
  // A blank before the closing tag is still valid XML, so only the size, now 1048577, can cause
  // the refusal.
  over.insert(over.size() - close.size(), " ");
  EXPECT_EQ(handle(signedQuery("SAMLRequest", over)).error().message(), "the SAMLRequest is not deflated");

  // A bomb: 256 MiB of zeros in about 250 KiB, signed, costs no more than the limit.
  z_stream z{};
  // The -15 asks for raw DEFLATE, the form that inflateRaw reads.
  ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string packed, chunk(1 << 16, '\0');
  for (int i = 0; i < 256; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    // A full chunk may mean that more output is waiting, so deflate is called again until it
    // leaves some room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      // Only the last of the 256 rounds finishes the stream; the earlier ones may hold output back
      // inside zlib.
      deflate(&z, i == 255 ? Z_FINISH : Z_NO_FLUSH);
      packed.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // Signed with the provider's key, so the message passes the signature check and reaches the
  // inflater.
  const std::string q = redirectQuery("SAMLRequest", base::Base64Encode(packed), "", idpKey.get()).value();
  // The peak so far is forgotten, so the check sees this call's own.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const size_t before = residentKiB();
  EXPECT_EQ(handle(q).error().message(), "the SAMLRequest is not deflated");
  // The output stops one byte past 1 MiB, so 4 MiB leaves room for the string to grow by copying,
  // while inflating the full 256 MiB would go far beyond it.
  EXPECT_LT(residentKiB() - before, 4096u);
}

}  // namespace
}  // namespace orvanel::sso
