/*
 * Checks that a SAML Response is accepted or refused with exactly the expected sentence, working
 * from the whole check down to its parts. Stored fixtures run through verifyResponse with real
 * signatures and ciphertexts; unsigned documents built in place stop at the steps before the
 * signature; assertions built by A skip both and go straight to readAssertion. The record read
 * there is then covered on its own as claims, attribute values and an Identity, and the failure
 * budget is driven through verifyResponse and directly. Clock, provider and flow come from the
 * fixtures, so sentences that quote a time stay the same on every run.
 */
#include "internal/sso/response.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/sso/response_fixture_test.h"
#include "internal/sso/xmlenc.h"

namespace orvanel::sso {
namespace {

using fixtures::read;
using fixtures::replaced;

// What a case expects of a responseResult. The cases fill it by position, so a new field belongs
// at the end, with a default.
struct Want {
  std::string error;  // "" when accepted
  // Stays empty for a refusal before or during the signature step; a refusal after it still names
  // what was signed.
  std::string signed_;
  // Expected true only once the assertion was opened: the fixtures that fail to decrypt leave it
  // false.
  bool encrypted = false;
  // Compared for accepted cases only; a refusal expects no NameID in the details, whatever stands
  // here.
  std::string nameID = "ada@example.org";
};

// Puts the outcome on one line, so a failing comparison shows the sentence and the details
// together. The error is read only when the status is a failure.
std::string describe(const responseResult& r) {
  return fmt::format("error={} signed={} encrypted={} nameid={} session={}", r.status ? "" : r.status.error().message(),
                     r.details.Signed, r.details.Encrypted, r.details.NameID, r.details.SessionIndex);
}
// Must print the same layout as the overload above, since the two texts are compared. An accepted
// case expects session "_s1"; a refused one expects NameID and session to be empty, so neither may
// reach the details before the assertion has passed.
std::string describe(const Want& w) {
  bool ok = w.error.empty();
  return fmt::format("error={} signed={} encrypted={} nameid={} session={}", w.error, w.signed_, w.encrypted,
                     ok ? w.nameID : "", ok ? "_s1" : "");
}

// Shared by the cases where a second assertion stands anywhere in the document, and by one plain
// beside one encrypted: both kinds count.
constexpr std::string_view kCount2 = "the response holds 2 assertions; one, directly inside the response, is expected";
// Appears after a prefix that says whose signature it was, the response's or the assertion's.
constexpr std::string_view kBadCert = "the signature does not verify with the provider's certificate";

// Runs each stored document through the complete check. Some files come back with another setup:
// rsa-sha1.xml is accepted with AllowSHA1 set and refused without it, which shows that the setting
// decides and not the document.
TEST(VerifyResponse, Fixtures) {
  auto sign = fixtures::idpCerts();
  struct Case {
    std::string file;
    Want want;
    // Changes the provider of this case alone; null leaves it as the fixtures make it.
    std::function<void(Provider&)> edit = nullptr;
    // Empty stands for the provider's usual certificate, so a case cannot ask for a check with no
    // certificates at all.
    std::vector<egress::Certificate> certs = {};
  };
  // Want::error is a std::string, and a string_view does not convert to one implicitly, hence the
  // copy here and the explicit conversions in the table.
  const std::string sealed(kSealed);
  // enc-aes128-cbc.xml stands here three times: accepted as it is, then refused with another
  // decryption key and again with another signing certificate. Both refusals expect the same
  // sentence, so a sender cannot tell a failed decryption from a failed signature. The GCM files
  // may name their failure, because that mode authenticates the ciphertext itself.
  Case cases[] = {
      {"signed-assertion.xml", {"", "assertion"}},
      {"signed-response.xml", {"", "response"}},
      {"signed-both.xml", {"", "both"}},
      {"rsa-sha384.xml", {"", "assertion"}},
      {"rsa-sha512.xml", {"", "assertion"}},
      {"rsa-sha1.xml", {"", "assertion"}, [](Provider& p) { p.AllowSHA1 = true; }},
      {"ecdsa-sha256.xml", {"", "assertion"}, nullptr, fixtures::certs({"ec.crt"})},
      {"rollover.xml", {"", "assertion"}, nullptr, fixtures::certs({"../sign.crt", "idp2.crt"})},
      {"transient.xml", {"", "assertion", false, "_9f8e7d"}},
      {"keyinfo-other.xml", {"", "assertion"}},
      // The canonical text, comments and all parts joined, is what was signed and what is read.
      {"comment-nameid.xml", {"", "assertion", false, "admin@example.org.evil.example"}},
      {"enc-aes128-cbc.xml", {"", "assertion", true}},
      {"enc-aes256-cbc.xml", {"", "assertion", true}},
      {"enc-aes128-gcm.xml", {"", "assertion", true}},
      {"enc-aes256-gcm.xml", {"", "assertion", true}},
      {"enc11-sha256-mgf256.xml", {"", "assertion", true}},
      {"enc-cbc-signed-response.xml", {"", "both", true}},
      {"enc-aes128-gcm.xml", {"", "assertion", true}, [](Provider& p) { p.WantEncrypted = true; }},
      // Refused, never read from the unsigned copy.
      {"unsigned.xml", {"neither the response nor the assertion is signed"}},
      {"wrap-extensions.xml", {std::string(kCount2)}},
      {"wrap-advice.xml", {std::string(kCount2)}},
      {"wrap-object.xml", {std::string(kCount2)}},
      {"two-assertions.xml", {std::string(kCount2)}},
      {"signature-moved.xml",
       {"the response's signature: the signature's reference \"#_a1\" is not the signed element (#_r1)"}},
      {"reference-empty.xml",
       {"the response's signature: the signature's reference \"\" is not the signed element (#_r1)"}},
      {"xpath-transform.xml",
       {"the assertion's signature: unsupported transform \"http://www.w3.org/TR/1999/REC-xpath-19991116\""}},
      {"keyinfo-attacker.xml", {"the assertion's signature: " + std::string(kBadCert)}},
      {"tampered.xml", {"the assertion's signature: the digest does not match: the signed content was changed"}},
      {"rsa-sha1.xml", {"the assertion's signature: " + std::string(kSHA1Refused)}},
      {"rsa512.xml", {"the assertion's signature: " + std::string(kBadCert)}, nullptr, fixtures::certs({"rsa512.crt"})},
      {"ecdsa-sha256.xml", {"the assertion's signature: " + std::string(kBadCert)}},
      {"signed-assertion.xml", {"the assertion arrived in the clear, and the provider is set to want it encrypted"},
       [](Provider& p) { p.WantEncrypted = true; }},
      {"enc-aes128-gcm.xml",
       {"the assertion is encrypted, and the engine has no key for this provider: make one (Renew the key on the "
        "provider) and give the provider this engine's metadata"},
       [](Provider& p) { p.SPKey.clear(); }},
      {"enc-rsa15.xml",
       {"the assertion's key is encrypted with RSA PKCS#1 v1.5, which is refused (it is open to padding oracle "
        "attacks); set the provider to RSA-OAEP"}},
      {"enc11-mgf224.xml", {"unsupported mask generation \"http://www.w3.org/2009/xmlenc11#mgf1sha224\""}},
      {"enc-gcm-changed.xml", {"the encrypted assertion does not decrypt"}},
      {"enc-gcm-27.xml", {"the encrypted assertion does not decrypt"}},
      {"enc-two.xml", {"the decrypted content is not one assertion"}},
      {"enc-nested.xml", {"the decrypted assertion holds another assertion"}},
      // CBC in an unsigned response: one sentence whatever failed in the opening.
      {"enc-cbc-31.xml", {sealed}},
      {"enc-cbc-40.xml", {sealed}},
      {"enc-pad-0.xml", {sealed}},
      {"enc-pad-17.xml", {sealed}},
      {"enc-short-key.xml", {sealed}},
      {"enc-unsigned.xml", {sealed}},
      {"enc-aes128-cbc.xml", {sealed}, [](Provider& p) { p.SPKey = read("sp-prev.key"); }},
      {"enc-aes128-cbc.xml", {sealed}, nullptr, fixtures::certs({"idp2.crt"})},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that an edit such as clearing SPKey does not reach the next one.
    Provider p = fixtures::provider();
    if (c.edit) c.edit(p);
    // No guard is passed, so the refused CBC files here do not use up a budget and their order
    // does not matter.
    auto r = verifyResponse(read(c.file), c.certs.empty() ? sign : c.certs, fixtures::now(), fixtures::flow(), p);
    EXPECT_EQ(describe(r), describe(c.want)) << c.file;
    if (r.status) {
      // Shows that the record was taken from the signed assertion, the one with this ID in the
      // fixtures.
      EXPECT_EQ(r.details.AssertionID, "_a1") << c.file;
    }
  }
}

// Covers refusals that come after the signature and the decryption: Signed and Encrypted must
// already be filled in, so that a failed sign-in can still be explained.
TEST(VerifyResponse, DetailsKeptBeforeTheFailingStep) {
  auto certs = fixtures::idpCerts();
  // Differs in the entity id alone. Signature, request id and ACS still match, which leaves the
  // audience as the step that fails.
  samlFlow other = fixtures::flow();
  other.endpoints.EntityID = "https://elsewhere.example.org/sp";
  const std::string audience =
      "the assertion is for https://orvanel.example.org/saml/sp, not for this engine's entity id "
      "https://elsewhere.example.org/sp";
  // Clock and flow vary per case here, because they are what makes a well-signed document fail.
  struct Case {
    std::string file;
    base::Time now;
    samlFlow flow;
    Want want;
  };
  // That is 08:11. The fixtures expire at 08:05 and the allowed skew is three minutes, so they are
  // refused from 08:08 on.
  base::Time late = fixtures::now() + absl::Minutes(10);
  Case cases[] = {
      {"signed-response.xml", fixtures::now(), other, {audience, "response"}},
      {"signed-both.xml", fixtures::now(), other, {audience, "both"}},
      {"enc-aes128-gcm.xml", fixtures::now(), other, {audience, "assertion", true}},
      {"enc-cbc-signed-response.xml", late, fixtures::flow(),
       {"the assertion expired at 2026-12-18T08:05:00Z", "both", true}},
  };
  for (const auto& c : cases) {
    auto r = verifyResponse(read(c.file), certs, c.now, c.flow, fixtures::provider());
    EXPECT_EQ(describe(r), describe(c.want)) << c.file;
  }
  // A parse error comes back as the reader gave it.
  auto r = verifyResponse("<a><b></a>", certs, fixtures::now(), fixtures::flow(), fixtures::provider());
  // Has to stop the test, since the next line reads the error.
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("malformed XML: ")) << r.status.error().message();
}

// An unsigned response around one assertion (or what a case puts there).
std::string response(std::string_view attrs = "ID=\"_r1\" InResponseTo=\"_req1\" "
                                              "Destination=\"https://orvanel.example.org/api/auth/saml/acs\"",
                     std::string_view issuer = "<saml:Issuer>https://idp.example.org/idp</saml:Issuer>",
                     std::string_view status = "<samlp:Status><samlp:StatusCode "
                                               "Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></samlp:Status>",
                     std::string_view body = "<saml:Assertion ID=\"_a1\" Version=\"2.0\"/>") {
  // The parts go in as written, so an empty argument leaves that element or attribute out. The
  // prefixes samlp and saml are declared on the root, and a part can use them without declaring
  // them again.
  return fmt::format(
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" {}>{}{}{}</samlp:Response>",
      attrs, issuer, status, body);
}

// Nothing in these documents is signed, so none can be accepted. A case that gets through the
// steps under test ends at the signature step, and its sentence serves as the sign of having
// passed.
TEST(VerifyResponseNode, StepsInOrder) {
  // The furthest an unsigned document gets with an assertion in the right place.
  const std::string passed = "neither the response nor the assertion is signed";
  // Used alone as the attributes of a response that has a right Destination but no InResponseTo,
  // so the missing request is what gets reported.
  const std::string dest = "Destination=\"https://orvanel.example.org/api/auth/saml/acs\"";
  // A sign-in started at the provider: no request id to answer, and the flag that permits this.
  // With it a response without InResponseTo passes, while one that names any request is refused.
  samlFlow unsolicited = fixtures::flow();
  unsolicited.requestID.clear();
  unsolicited.unsolicited = true;
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
    samlFlow flow = fixtures::flow();
    // The last case sets this on a document that otherwise passes. It gets the sentence about the
    // clear text and not the one about signatures, which fixes the order of those two steps.
    bool wantEncrypted = false;
  };
  Case cases[] = {
      {"an assertion as the root", "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"/>",
       "the message is not a SAML Response"},
      {"a Response of another namespace", "<Response xmlns=\"urn:x\"/>", "the message is not a SAML Response"},
      {"no Status", response(std::string("ID=\"_r1\" InResponseTo=\"_req1\""), "", ""), "the response has no Status"},
      {"the provider refused",
       response("InResponseTo=\"_req1\"", "",
                "<samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Requester\">"
                "<samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:RequestDenied\"/></samlp:StatusCode>"
                "<samlp:StatusMessage>\n  The user is not assigned to this application \n</samlp:StatusMessage>"
                "</samlp:Status>"),
       "the provider answered Requester / RequestDenied: The user is not assigned to this application"},
      {"a Status without code", response("InResponseTo=\"_req1\"", "", "<samlp:Status/>"), passed},
      {"unsolicited with InResponseTo", response("InResponseTo=\"_x\""),
       "the response answers a request no sign-in of this browser is waiting for", unsolicited},
      {"unsolicited", response(""), passed, unsolicited},
      {"another request", response("InResponseTo=\"_req2\""),
       "the response answers another request than this sign-in's"},
      {"no InResponseTo", response(dest),
       "the response answers no request of this engine (sign-ins started at the provider are accepted only when "
       "the provider allows them)"},
      {"a trailing slash",
       response("InResponseTo=\"_req1\" Destination=\"https://orvanel.example.org/api/auth/saml/acs/\""),
       "the response is addressed to https://orvanel.example.org/api/auth/saml/acs/, not to this engine's "
       "https://orvanel.example.org/api/auth/saml/acs"},
      {"no Destination, no Issuer", response("InResponseTo=\"_req1\"", ""), passed},
      {"another issuer", response("InResponseTo=\"_req1\"", "<saml:Issuer> https://evil.example </saml:Issuer>"),
       "the response is from \"https://evil.example\", not from the provider's entity \"https://idp.example.org/idp\""},
      {"no assertion", response("InResponseTo=\"_req1\"", "", "<samlp:Status/>", ""),
       "the response holds 0 assertions; one, directly inside the response, is expected"},
      {"plain and encrypted",
       response("InResponseTo=\"_req1\"", "", "<samlp:Status/>",
                "<saml:Assertion ID=\"_a1\" Version=\"2.0\"/><saml:EncryptedAssertion/>"),
       std::string(kCount2)},
      {"one inside another element",
       response("InResponseTo=\"_req1\"", "", "<samlp:Status/>",
                "<samlp:Extensions><saml:Assertion ID=\"_a1\" Version=\"2.0\"/></samlp:Extensions>"),
       "the assertion is not directly inside the response"},
      {"an encrypted one inside another element",
       response("InResponseTo=\"_req1\"", "", "<samlp:Status/>",
                "<samlp:Extensions><saml:EncryptedAssertion/></samlp:Extensions>"),
       "the encrypted assertion is not directly inside the response"},
      {"in the clear when encryption is wanted", response("InResponseTo=\"_req1\""),
       "the assertion arrived in the clear, and the provider is set to want it encrypted", fixtures::flow(), true},
  };
  for (const auto& c : cases) {
    Provider p = fixtures::provider();
    p.WantEncrypted = c.wantEncrypted;
    auto r = verifyResponse(c.doc, fixtures::idpCerts(), fixtures::now(), c.flow, p);
    // The case name is printed on a mismatch, since many documents here differ by one attribute.
    EXPECT_EQ(r.status ? "accepted" : r.status.error().message(), c.want) << c.name;
  }
}

// An assertion of the fixtures' shape, each part replaceable.
struct A {
  // Holds the whole attribute and not just its value, so that an empty text removes it; the same
  // goes for the version.
  std::string id = "ID=\"_a1\"";
  std::string version = "Version=\"2.0\"";
  std::string issuer = "<saml:Issuer>https://idp.example.org/idp</saml:Issuer>";
  std::string nameID =
      "<saml:NameID Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\">ada@example.org</saml:NameID>";
  // One or more SubjectConfirmation elements, simply joined. The order counts, because they are
  // tried from first to last.
  std::string confirmations = bearer("Recipient=\"https://orvanel.example.org/api/auth/saml/acs\" "
                                     "InResponseTo=\"_req1\" NotOnOrAfter=\"2026-12-18T08:05:00Z\"");
  // The fixtures' clock of 08:01 lies inside this window, and the audience is the entity id of the
  // fixtures' flow, so an unchanged A is accepted.
  std::string conditions = conditionsWith("NotBefore=\"2026-12-18T08:00:00Z\" NotOnOrAfter=\"2026-12-18T08:05:00Z\"",
                                          "<saml:AudienceRestriction><saml:Audience>https://orvanel.example.org/saml/sp"
                                          "</saml:Audience></saml:AudienceRestriction>");
  std::string subject;  // when set, in place of NameID and confirmations
  // A flag of its own, because an empty subject already means that NameID and confirmations are
  // used.
  bool noSubject = false;
  std::string authn = "<saml:AuthnStatement SessionIndex=\"_s1\"/>";
  // Complete AttributeStatement elements, possibly several; none unless a test adds them.
  std::string attrs;

  // Takes the attributes of SubjectConfirmationData. An empty text still writes the data element,
  // which is accepted; a confirmation without that element is a different case and is written out
  // by hand.
  static std::string bearer(std::string_view data) {
    return fmt::format(
        "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
        "<saml:SubjectConfirmationData {}/></saml:SubjectConfirmation>",
        data);
  }
  // An empty body gives Conditions without an audience restriction, which is not the same as a
  // restriction with an empty audience.
  static std::string conditionsWith(std::string_view attrs, std::string_view body) {
    return fmt::format("<saml:Conditions {}>{}</saml:Conditions>", attrs, body);
  }
  std::string text() const {
    // noSubject wins over the other subject parts, then a set subject wins over NameID and
    // confirmations.
    std::string s = noSubject ? "" : "<saml:Subject>" + (subject.empty() ? nameID + confirmations : subject) +
                                         "</saml:Subject>";
    // The assertion is parsed as a document of its own, so it has to declare the saml namespace
    // itself.
    return fmt::format("<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" {} {}>{}{}{}{}{}"
                       "</saml:Assertion>",
                       id, version, issuer, s, conditions, authn, attrs);
  }
};

// Reads an assertion without the response and signature steps, so a sentence can come only from
// readAssertion. The flow can be replaced; clock and provider are the fixtures'.
base::Result<assertion> readA(const A& a, samlFlow f = fixtures::flow()) {
  // The tree lives until this function returns. The record can outlive it because its texts are
  // std::string members.
  auto root = parseXML(a.text());
  EXPECT_TRUE(root) << root.error().message();
  return readAssertion(**root, fixtures::now(), f, fixtures::provider());
}

// Each case spoils one part of a good assertion. The time cases mark out the skew of three minutes
// around the clock of 08:01: NotBefore 08:03 passes because 08:01 plus 3 is 08:04, and 08:05 does
// not. An expiry of 07:59 holds until 08:02 and passes; one of 07:58 holds until 08:01, which is
// now, and is refused, so the end itself is already too late.
TEST(ReadAssertion, StepsAndTimes) {
  auto at = [](std::string_view t) { return fmt::format("NotOnOrAfter=\"{}\"", t); };
  // Recipient alone, with neither InResponseTo nor NotOnOrAfter: a confirmation may leave those
  // out and still be good.
  const std::string acs = "Recipient=\"https://orvanel.example.org/api/auth/saml/acs\"";
  const std::string sp = "<saml:AudienceRestriction><saml:Audience>https://orvanel.example.org/saml/sp</saml:Audience>"
                         "</saml:AudienceRestriction>";
  struct Case {
    std::string name;
    // Gets a fresh A by reference and replaces the part under test.
    std::function<void(A&)> edit;
    std::string want;  // "accepted" or the sentence
  };
  // One good confirmation is enough, whatever came before it; when none is good, the sentence of
  // the last one tried is reported, as the two cases in opposite order show. A time that cannot be
  // read is different: it ends the reading even though a good confirmation follows. Offsets count
  // in the comparison: 07:58 at -01:00 is 08:58 UTC and still ahead, while 07:58 UTC is over.
  // Sentences quote a time in the offset it was written in, without its fraction.
  Case cases[] = {
      {"as made", [](A&) {}, "accepted"},
      {"no ID", [](A& a) { a.id = ""; }, "the assertion has no ID"},
      {"SAML 2.1", [](A& a) { a.version = "Version=\"2.1\""; }, "the assertion is SAML \"2.1\", not 2.0"},
      {"no Version", [](A& a) { a.version = ""; }, "the assertion is SAML \"\", not 2.0"},
      {"no Issuer", [](A& a) { a.issuer = ""; }, "the assertion's issuer is not the provider's entity id"},
      {"another Issuer", [](A& a) { a.issuer = "<saml:Issuer>https://idp.example.org/</saml:Issuer>"; },
       "the assertion's issuer is not the provider's entity id"},
      {"valid from 2 minutes on", [&](A& a) { a.conditions = A::conditionsWith("NotBefore=\"2026-12-18T08:03:00Z\"", sp); },
       "accepted"},
      {"valid from 4 minutes on", [&](A& a) { a.conditions = A::conditionsWith("NotBefore=\"2026-12-18T08:05:00Z\"", sp); },
       "the assertion is not valid before 2026-12-18T08:05:00Z (the clocks differ?)"},
      {"in the zone written",
       [&](A& a) { a.conditions = A::conditionsWith("NotBefore=\"2026-12-18T10:05:00.5+02:00\"", sp); },
       "the assertion is not valid before 2026-12-18T10:05:00+02:00 (the clocks differ?)"},
      {"expired 2 minutes ago", [&](A& a) { a.conditions = A::conditionsWith(at("2026-12-18T07:59:00Z"), sp); },
       "accepted"},
      {"expired 3 minutes ago", [&](A& a) { a.conditions = A::conditionsWith(at("2026-12-18T07:58:00Z"), sp); },
       "the assertion expired at 2026-12-18T07:58:00Z"},
      {"an unreadable time", [&](A& a) { a.conditions = A::conditionsWith("NotBefore=\"2026-12-18 08:00:00\"", sp); },
       "the assertion carries a time \"2026-12-18 08:00:00\" that could not be read"},
      {"the second restriction names us",
       [&](A& a) {
         a.conditions = A::conditionsWith("", "<saml:AudienceRestriction><saml:Audience>urn:other</saml:Audience>"
                                              "</saml:AudienceRestriction>" + sp);
       },
       "accepted"},
      {"an empty audience",
       [&](A& a) {
         // An empty Audience still restricts the assertion. It is read as an empty name, which is
         // why nothing stands between "for" and the comma in the sentence.
         a.conditions = A::conditionsWith("", "<saml:AudienceRestriction><saml:Audience/></saml:AudienceRestriction>");
       },
       "the assertion is for , not for this engine's entity id https://orvanel.example.org/saml/sp"},
      {"other audiences",
       [&](A& a) {
         // Two audiences in one restriction: both are quoted, trimmed and joined by a comma.
         a.conditions = A::conditionsWith("", "<saml:AudienceRestriction><saml:Audience> urn:a </saml:Audience>"
                                              "<saml:Audience>urn:b</saml:Audience></saml:AudienceRestriction>");
       },
       "the assertion is for urn:a, urn:b, not for this engine's entity id https://orvanel.example.org/saml/sp"},
      {"no Conditions", [](A& a) { a.conditions = ""; }, "accepted"},
      {"no Subject", [](A& a) { a.noSubject = true; }, "the assertion has no Subject"},
      {"first confirmation for elsewhere, second good",
       [&](A& a) { a.confirmations = A::bearer("Recipient=\"https://x.example/acs\"") + A::bearer(acs); }, "accepted"},
      {"both wrong: the second's sentence",
       [&](A& a) { a.confirmations = A::bearer("Recipient=\"https://x.example/acs\"") + A::bearer("InResponseTo=\"_q\""); },
       "the assertion answers another request than this sign-in's"},
      {"both wrong the other way",
       [&](A& a) { a.confirmations = A::bearer("InResponseTo=\"_q\"") + A::bearer("Recipient=\"https://x.example/acs\""); },
       "the assertion was meant for https://x.example/acs, not for this engine's "
       "https://orvanel.example.org/api/auth/saml/acs"},
      {"holder of key only",
       [](A& a) {
         // Another method is passed over and not reported by name, so the sentence is the same as
         // with no confirmation at all.
         a.confirmations = "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:holder-of-key\">"
                           "<saml:SubjectConfirmationData/></saml:SubjectConfirmation>";
       },
       "the assertion has no bearer subject confirmation"},
      {"no confirmation", [](A& a) { a.confirmations = ""; }, "the assertion has no bearer subject confirmation"},
      {"a bearer without data",
       [](A& a) {
         // Written out because A::bearer always adds the data element.
         a.confirmations = "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\"/>";
       },
       "the bearer confirmation carries no data"},
      {"an expired confirmation", [&](A& a) { a.confirmations = A::bearer(at("2026-12-18T07:58:00-01:00") + " " + acs); },
       "accepted"},
      {"an expired confirmation in UTC", [&](A& a) { a.confirmations = A::bearer(at("2026-12-18T07:58:00Z")); },
       "the subject confirmation expired at 2026-12-18T07:58:00Z"},
      {"an unreadable confirmation time ends the reading",
       [&](A& a) { a.confirmations = A::bearer(at("soon")) + A::bearer(acs); },
       "the assertion carries a time \"soon\" that could not be read"},
      {"no AuthnStatement", [](A& a) { a.authn = ""; }, "the assertion has no authentication statement"},
  };
  for (const auto& c : cases) {
    A a;
    c.edit(a);
    auto r = readA(a);
    EXPECT_EQ(r ? "accepted" : r.error().message(), c.want) << c.name;
  }
}

// Covers what the record keeps from an accepted assertion: the expiry, whether it was addressed to
// this engine, and the attributes.
TEST(ReadAssertion, RecordFields) {
  auto t = [](std::string_view s) { return base::ParseRFC3339(s).value(); };
  A a;
  // Three different expiries: 08:06 here, 08:11 and 08:09 in the confirmations. The record is
  // expected to hold 08:11, so the time in Conditions does not cap it.
  a.conditions = A::conditionsWith("NotOnOrAfter=\"2026-12-18T08:06:00Z\"", "");
  a.confirmations = A::bearer("NotOnOrAfter=\"2026-12-18T08:11:00Z\"") +
                    A::bearer("NotOnOrAfter=\"2026-12-18T08:09:00Z\" Recipient=\"https://orvanel.example.org/api/auth/saml/acs\"");
  auto r = readA(a).value();
  EXPECT_EQ(r.notOnOrAfter, t("2026-12-18T08:11:00Z"));
  EXPECT_FALSE(r.addressed);  // no audience restriction
  EXPECT_EQ(r.id, "_a1");
  EXPECT_EQ(r.sessionIndex, "_s1");
  EXPECT_EQ(r.nameIDFormat, "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
  // Restricted, with a recipient: addressed. Restricted, no recipient: not.
  A b;
  EXPECT_TRUE(readA(b)->addressed);
  EXPECT_EQ(readA(b)->notOnOrAfter, t("2026-12-18T08:05:00Z"));
  // Data without a Recipient or a time: the record is no longer addressed, and its expiry falls
  // back to the 08:05 of Conditions.
  b.confirmations = A::bearer("");
  EXPECT_FALSE(readA(b)->addressed);
  EXPECT_EQ(readA(b)->notOnOrAfter, t("2026-12-18T08:05:00Z"));
  A none;
  none.conditions = "";
  none.confirmations = A::bearer("");
  // With no expiry in Conditions or confirmation the field stays at the zero time, so a user of
  // the record must take zero as "none given" and not as long past.
  EXPECT_TRUE(base::IsZeroTime(readA(none)->notOnOrAfter));
  A attrs;
  // Covers how values are read: " x " is trimmed, a value of spaces is dropped, and the text
  // inside a child element is joined across a comment to "yz". The encrypted attribute is left
  // out, and the attributes of both statements end up in one list.
  attrs.attrs =
      "<saml:AttributeStatement><saml:Attribute Name=\"a\" FriendlyName=\"A\"><saml:AttributeValue> x "
      "</saml:AttributeValue><saml:AttributeValue>  </saml:AttributeValue><saml:AttributeValue><b>y<!-- -->z</b>"
      "</saml:AttributeValue></saml:Attribute><saml:EncryptedAttribute/></saml:AttributeStatement>"
      "<saml:AttributeStatement><saml:Attribute Name=\"c\"/></saml:AttributeStatement>";
  auto got = readA(attrs).value().attrs;
  // Stops the test on a wrong size, because the next lines index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].friendly, "A");
  EXPECT_EQ(got[0].values, (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(got[1].name, "c");
  // An attribute without values is kept with an empty list, so its presence can still be seen.
  EXPECT_TRUE(got[1].values.empty());
}

// Checks both halves of the result, the instant and the offset it was written in, which the
// sentences about validity need for quoting a time as the provider wrote it.
TEST(SAMLTime, Forms) {
  struct Case {
    std::string text;
    std::string want;  // UTC with nanoseconds and the offset, or the sentence
  };
  // For example 03:04:05 at -05:30 is 08:34:05 UTC, with an offset of -(5 * 3600 + 30 * 60) =
  // -19800 seconds. Without a zone the time is UTC, surrounding white space is ignored, and a
  // fraction longer than nine digits is accepted. Refused are a space in place of the T, a day the
  // month does not have, an offset without a colon, a dot without digits, and hour 24.
  Case cases[] = {
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z 0"},
      {"2030-01-02T03:04:05.123+02:00", "2030-01-02T01:04:05.123Z 7200"},
      {"2030-01-02T03:04:05", "2030-01-02T03:04:05Z 0"},
      {" 2030-01-02T03:04:05-05:30\n", "2030-01-02T08:34:05Z -19800"},
      {"2030-01-02T03:04:05.1234567891Z", "2030-01-02T03:04:05.123456789Z 0"},
      {"2030-01-02 03:04:05", "the assertion carries a time \"2030-01-02 03:04:05\" that could not be read"},
      {"2030-02-30T00:00:00Z", "the assertion carries a time \"2030-02-30T00:00:00Z\" that could not be read"},
      {"2030-01-02T03:04:05+0200", "the assertion carries a time \"2030-01-02T03:04:05+0200\" that could not be read"},
      {"2030-01-02T03:04:05.Z", "the assertion carries a time \"2030-01-02T03:04:05.Z\" that could not be read"},
      {"2030-01-02T24:00:00Z", "the assertion carries a time \"2030-01-02T24:00:00Z\" that could not be read"},
      {"", "the assertion carries a time \"\" that could not be read"},
  };
  for (const auto& c : cases) {
    auto r = samlTime(c.text);
    std::string got = r ? base::FormatRFC3339Nano(r->time) + " " + std::to_string(r->offset_seconds)
                        : r.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(shortURN("urn:oasis:names:tc:SAML:2.0:status:Requester"), "Requester");
  EXPECT_EQ(shortURN("plain"), "plain");
  // The last colon is the one after "http", so a URL with a fragment is not shortened to the
  // fragment.
  EXPECT_EQ(shortURN("http://www.w3.org/2001/04/xmlenc#aes256-cbc"), "//www.w3.org/2001/04/xmlenc#aes256-cbc");
}

// A record made to collide: two attributes share a Name but only the first has a FriendlyName, one
// has several values, one has spaces around its value, and one has no value.
assertion sample() {
  assertion a;
  a.nameID = "AbC";
  a.nameIDFormat = "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
  a.attrs = {{"urn:oid:0.9.2342.19200300.100.1.3", "mail", {"ada@example.org"}},
             {"groups", "", {"admins", "dev"}},
             {"urn:oid:0.9.2342.19200300.100.1.3", "", {"second@example.org"}},
             {"uid", "", {" Ops-Admin "}},
             {"empty", "", {}}};
  return a;
}

// In the claims one value becomes a text, and several or none become a list. The first attribute
// is entered under both its names; the second with the same Name is ignored there, though values()
// returns it too.
TEST(AssertionClaims, FirstNameWinsAndValuesGatherAll) {
  assertion a = sample();
  EXPECT_EQ(json::Encode(a.claims()),
            "{\"NameID\":\"AbC\",\"NameID.Format\":\"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent\","
            "\"urn:oid:0.9.2342.19200300.100.1.3\":\"ada@example.org\",\"mail\":\"ada@example.org\","
            "\"groups\":[\"admins\",\"dev\"],\"uid\":\" Ops-Admin \",\"empty\":[]}");
  // The second mail attribute has no FriendlyName, so asking by that name finds one value, while
  // asking by Name finds two.
  EXPECT_EQ(a.values("MAIL"), (std::vector<std::string>{"ada@example.org"}));
  EXPECT_EQ(a.values("URN:OID:0.9.2342.19200300.100.1.3"),
            (std::vector<std::string>{"ada@example.org", "second@example.org"}));
  // Most sample attributes have an empty FriendlyName; an empty question must not match them.
  EXPECT_TRUE(a.values("").empty());
  // The format is still set in the record, yet it is left out of the claims once there is no
  // NameID for it to describe.
  a.nameID.clear();
  EXPECT_EQ(a.claims().Find("NameID.Format"), nullptr);
}

// Covers how the account key is chosen. A lasting NameID is the subject as it stands. A transient
// one cannot be found again, so the subject is built from the username attribute, trimmed and in
// lower case: " Ops-Admin " gives "username:ops-admin", while Username keeps its spaces and
// capitals. A transient NameID without such an attribute leaves the subject empty and still serves
// as the username.
TEST(IdentityFromAssertion, SubjectUsernameAndGroups) {
  const std::string transientWarning =
      "the NameID is transient (a new value every sign-in); the account is found again by its username, so a renamed "
      "user gets a new account";
  struct Case {
    std::string name;
    std::string nameID, format;
    // An empty group attribute means that no groups are wanted and gives no warning; a name that
    // the assertion lacks does give one.
    std::string usernameAttr, groupAttr;
    std::string subject, username;
    std::vector<std::string> groups, warnings;
  };
  const std::string transient(kNameIDTransient);
  Case cases[] = {
      {"persistent", "AbC", "", "uid", "", "AbC", " Ops-Admin ", {}, {}},
      {"transient with a username", "_t1", transient, "uid", "", "username:ops-admin", " Ops-Admin ", {},
       {transientWarning}},
      {"transient alone", "_t1", transient, "", "", "", "_t1", {}, {}},
      {"no NameID", "", "", "", "", "", "", {}, {}},
      {"username attribute missing", "", "", "nickname", "", "", "", {}, {}},
      {"groups", "AbC", "", "", "GROUPS", "AbC", "AbC", {"admins", "dev"}, {}},
      {"no such group attribute", "AbC", "", "", "memberOf", "AbC", "AbC", {},
       {"no \"memberOf\" attribute in the assertion; the account gets the default role"}},
  };
  for (const auto& c : cases) {
    assertion a = sample();
    a.nameID = c.nameID;
    a.nameIDFormat = c.format;
    Provider p = fixtures::provider();
    p.UsernameAttr = c.usernameAttr;
    p.GroupAttr = c.groupAttr;
    // Set the same for every case, so the display name and email must come out alike whatever
    // happens to the subject. "Mail" finds the attribute by its FriendlyName in another case.
    p.DisplayAttr = "uid";
    p.EmailAttr = "Mail";
    // Starts with no warnings, so the list that comes back holds just those added here.
    auto [id, warnings] = identityFromAssertion(p, a, {});
    EXPECT_EQ(id.Provider, "test-saml") << c.name;
    EXPECT_EQ(id.Subject, c.subject) << c.name;
    EXPECT_EQ(id.Username, c.username) << c.name;
    EXPECT_EQ(id.DisplayName, " Ops-Admin ") << c.name;
    EXPECT_EQ(id.Email, "ada@example.org") << c.name;
    EXPECT_EQ(id.Groups, c.groups) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

// The CipherValue of the EncryptedData (the last one) with one byte changed.
std::string altered(const std::string& doc, size_t i) {
  // Accepts both namespace prefixes that may stand before CipherValue in the fixtures.
  static const RE2 re("<(?:ns0|xenc):CipherValue>([^<]*)</(?:ns0|xenc):CipherValue>");
  std::string last;
  re2::StringPiece rest(doc);
  // Each match moves rest past itself, so the loop ends with the value that stands last in the
  // document.
  for (std::string v; RE2::FindAndConsume(&rest, re, &v);) last = v;
  std::string bytes = decodeBase64(last).value();
  // Needs at least one byte of ciphertext, since the remainder by zero is undefined.
  size_t at = i % bytes.size();
  // The mask runs from 1 to 255 and is never 0, so the byte always changes. Once i has gone
  // through all positions the mask grows by one: with 1000 bytes, i = 1393 changes byte 393 with
  // mask 2, so different i give different documents.
  bytes[at] = static_cast<char>(bytes[at] ^ (1 + i / bytes.size() % 255));
  return replaced(doc, last, base::Base64Encode(bytes));
}

// Sends 200 altered ciphertexts as one client, then shows what the used-up budget does and does
// not stop.
TEST(OpenBudget, AlteredCBCCiphertextsFromOneAddress) {
  auto certs = fixtures::idpCerts();
  auto sink = std::make_shared<logx::MemorySink>();
  openBudget budget;
  // Debug level is needed, because the reason of a refusal is logged there and the test looks for
  // it in the sink.
  responseGuard guard{&budget, "203.0.113.7", std::make_shared<logx::Logger>(sink, false, logx::Level::kDebug)};
  Provider p = fixtures::provider();
  const std::string cbc = read("enc-aes128-cbc.xml");
  // Returns the sentence together with the number of RSA decryptions the call made, so a test can
  // tell a refusal before the key was used from one after it.
  auto verify = [&](const std::string& doc, const responseGuard& g, base::Time now = fixtures::now()) {
    // The counter keeps running across calls and tests, hence the difference and not the plain
    // value.
    uint64_t before = rsaDecryptions.load();
    auto r = verifyResponse(doc, certs, now, fixtures::flow(), p, &g);
    return std::pair{r.status ? std::string("accepted") : r.status.error().message(), rsaDecryptions.load() - before};
  };
  int opened = 0, refused = 0;
  for (size_t i = 0; i < 200; i++) {
    auto [msg, rsa] = verify(altered(cbc, i * 7), guard);
    // Ten is openBudget::kMax. Up to there each try costs one decryption and gets the sealed
    // sentence; from the eleventh on the refusal comes without using the key.
    if (i < 10) {
      EXPECT_EQ(msg, kSealed) << i;
      EXPECT_EQ(rsa, 1u) << i;
      opened++;
    } else {
      EXPECT_EQ(msg, kTooManyOpens) << i;
      EXPECT_EQ(rsa, 0u) << i;
      refused++;
    }
  }
  EXPECT_EQ(opened, 10);
  EXPECT_EQ(refused, 190);
  // What failed is told to the log only.
  EXPECT_NE(sink->Text().find("saml: encrypted assertion refused"), std::string::npos);
  EXPECT_NE(sink->Text().find("client=203.0.113.7"), std::string::npos);
  // Even a good CBC response in the clear of a signature waits for the hour to pass.
  EXPECT_EQ(verify(cbc, guard).first, kTooManyOpens);
  // After 61 minutes the failures have left the hour, so the assertion is opened again. Being told
  // that it expired proves this, since the expiry is read from the decrypted text.
  EXPECT_EQ(verify(cbc, guard, fixtures::now() + absl::Minutes(61)).first,
            "the assertion expired at 2026-12-18T08:05:00Z");
  // Another address, GCM, and a signed Response are not limited.
  responseGuard other{&budget, "198.51.100.1", guard.log};
  // Uses the same budget, so this also shows that failures are counted per client and not in
  // total.
  EXPECT_EQ(verify(altered(cbc, 3), other), (std::pair{std::string(kSealed), uint64_t{1}}));
  EXPECT_EQ(verify(read("enc-aes128-gcm.xml"), guard), (std::pair{std::string("accepted"), uint64_t{1}}));
  // GCM detects the change itself, so the failure gets its own sentence even for the client whose
  // budget is used up.
  EXPECT_EQ(verify(altered(read("enc-aes128-gcm.xml"), 40), guard),
            (std::pair{std::string("the encrypted assertion does not decrypt"), uint64_t{1}}));
  // CBC again from the stopped client, but here the Response is signed, so the ciphertext is
  // authenticated before it is opened and the budget does not apply.
  EXPECT_EQ(verify(read("enc-cbc-signed-response.xml"), guard), (std::pair{std::string("accepted"), uint64_t{1}}));
}

// Uses the budget directly with chosen times, which it takes as arguments and so needs no waiting.
TEST(OpenBudget, ForgetsAfterAnHourAndHoldsItsSize) {
  openBudget b;
  base::Time t = fixtures::now();
  // One failure a minute, at t to t + 9 minutes. At t + 59 all ten still count; at t + 60 the
  // first is exactly an hour old and no longer does, which leaves nine, below the limit.
  for (int i = 0; i < openBudget::kMax; i++) b.failed("a", t + absl::Minutes(i));
  EXPECT_TRUE(b.exhausted("a", t + absl::Minutes(59)));
  EXPECT_FALSE(b.exhausted("a", t + absl::Minutes(60)));  // the first failure has left the hour
  EXPECT_FALSE(b.exhausted("b", t));
  // Brings in more clients than kClients, with one failure each, so the map has to make room.
  for (size_t i = 0; i < openBudget::kClients + 10; i++) b.failed("c" + std::to_string(i), t);
  // A client that turns up after the map was filled must still be counted up to the limit;
  // otherwise a flood of other addresses would switch the limit off.
  for (int i = 0; i < openBudget::kMax; i++) b.failed("d", t);
  EXPECT_TRUE(b.exhausted("d", t));
}

}  // namespace
}  // namespace orvanel::sso
