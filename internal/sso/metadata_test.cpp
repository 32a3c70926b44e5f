/*
 * Builds small SAML metadata documents from string pieces and PEM fixtures, then checks the
 * description read from them and the exact error texts. The helpers nest: a fixture's base64 body
 * goes into a key, and keys and services go into an entity, which may go into an aggregate. A
 * document generated by pysaml2 is read as well, so the parser is not tried on hand-made XML
 * alone. The last tests cover the certificate text functions on their own.
 */
#include "internal/sso/metadata.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

std::string Fixture(std::string_view name) {
  return fsutil::ReadFile(
             testutil::SourcePath("internal/sso/testdata/" + std::string(name)).string())
      .value();
}

// The base64 body of a PEM file, as metadata carries it.
std::string Body(std::string_view pem_file) {
  // Each line keeps its newline, so the certificates embedded below also check that line breaks
  // inside the base64 are accepted.
  std::string pem = Fixture(pem_file), out;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) out += line + "\n";
  }
  return out;
}

// The first argument is raw attribute text with its leading blank, such as " use='signing'"; an
// empty one gives a key without the attribute.
std::string Key(std::string_view use, std::string_view b64) {
  return "<md:KeyDescriptor" + std::string(use) +
         "><ds:KeyInfo "
         "xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:X509Data><ds:X509Certificate>" +
         std::string(b64) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>";
}

// Spelled out here and not taken from the header, so an accidental change of the header's constant
// makes these tests fail.
const std::string kRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
// A binding the parser does not accept, used for endpoints that have to be passed over.
const std::string kPost = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";

// The id goes into the XML as it is, so it must not hold quotes or markup. With idp false the same
// body sits under a service provider role.
std::string Entity(std::string_view id, std::string_view body, bool idp = true) {
  std::string role = idp ? "IDPSSODescriptor" : "SPSSODescriptor";
  return "<md:EntityDescriptor xmlns:md='urn:oasis:names:tc:SAML:2.0:metadata' entityID='" +
         std::string(id) + "'><md:" + role +
         " protocolSupportEnumeration='urn:oasis:names:tc:SAML:2.0:protocol'>" + std::string(body) +
         "</md:" + role + "></md:EntityDescriptor>";
}

// The order is the point. A POST endpoint stands before the Redirect one for both logout and
// sign-on, so taking the first element by name alone would give the wrong URL. The second Redirect
// sign-on endpoint, sso2, must lose to the first. The blanks around the logout Location check the
// trimming.
std::string Services() {
  return "<md:SingleLogoutService Binding='" + kPost +
         "' Location='https://idp/slo-post'/>"
         "<md:SingleLogoutService Binding='" +
         kRedirect +
         "' Location=' https://idp/slo ' ResponseLocation='https://idp/slo-resp'/>"
         "<md:ArtifactResolutionService Binding='urn:oasis:names:tc:SAML:2.0:bindings:SOAP' "
         "index='0' Location='https://idp/art'/>"
         "<md:SingleSignOnService Binding='" +
         kPost +
         "' Location='https://idp/post'/>"
         "<md:SingleSignOnService Binding='" +
         kRedirect +
         "' Location='https://idp/sso'/>"
         "<md:SingleSignOnService Binding='" +
         kRedirect + "' Location='https://idp/sso2'/>";
}

TEST(ParseIdPMetadata, Full) {
  // Of three keys the encryption one is dropped, while the one without a use and the signing one
  // stay, which gives the two certificates expected below in document order.
  std::string keys = Key(" use='encryption'", Body("idp-encryption.pem")) +
                     Key("", Body("idp-signing.pem")) +
                     Key(" use='signing'", Body("idp-signing2.pem"));
  auto d = ParseIdPMetadata(Entity(" https://idp.example/ ", keys + Services()));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->EntityID, "https://idp.example/");
  EXPECT_EQ(d->SSOURL, "https://idp/sso");
  EXPECT_EQ(d->SLOURL, "https://idp/slo");
  EXPECT_EQ(d->SLOResponseURL, "https://idp/slo-resp");
  EXPECT_EQ(d->ArtifactURL, "https://idp/art");
  ASSERT_EQ(d->Certificates.size(), 2u);
  // An exact comparison, so the fixture files must be wrapped and terminated just as
  // base::PEMEncode writes them.
  EXPECT_EQ(d->Certificates[0], Fixture("idp-signing.pem"));
  EXPECT_EQ(d->Certificates[1], Fixture("idp-signing2.pem"));
}

// Made by pysaml2 (testdata/saml/make.py): signed, with an encryption key.
TEST(ParseIdPMetadata, Pysaml2) {
  auto d = ParseIdPMetadata(Fixture("saml/idp-metadata.xml"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->EntityID, "https://idp.example.org/idp");
  EXPECT_EQ(d->SSOURL, "https://idp.example.org/sso/redirect");
  EXPECT_EQ(d->SLOURL, "https://idp.example.org/slo/redirect");
  // This logout service has no ResponseLocation, which must give an empty string and not an error
  // or a copy of Location.
  EXPECT_EQ(d->SLOResponseURL, "");
  EXPECT_EQ(d->ArtifactURL, "https://idp.example.org/ars");
  // The document also carries an encryption certificate, so a count of one shows that it was left
  // out.
  ASSERT_EQ(d->Certificates.size(), 1u);
  EXPECT_EQ(d->Certificates[0], Fixture("saml/sign.crt"));
}

TEST(ParseIdPMetadata, EntitiesDescriptor) {
  std::string idp_body = Key("", Body("idp-signing.pem")) + Services();
  // The service provider comes first, so a parser that simply took the first entity would fail
  // here.
  auto agg = "<md:EntitiesDescriptor xmlns:md='urn:oasis:names:tc:SAML:2.0:metadata'>" +
             Entity("https://sp/", "", false) + Entity("https://idp2/", idp_body) +
             "</md:EntitiesDescriptor>";
  auto d = ParseIdPMetadata(agg);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->EntityID, "https://idp2/");
}

// Most documents are complete except for one fault, so that the checks before the one meant all
// pass. Adding a new requirement to the parser may therefore mean extending the pieces used here.
TEST(ParseIdPMetadata, Messages) {
  std::string cert = Key("", Body("idp-signing.pem"));
  std::string sso =
      "<md:SingleSignOnService Binding='" + kRedirect + "' Location='https://idp/sso'/>";
  // A want that ends in ": " is a prefix, because the rest is OpenSSL's own wording and may differ
  // between its releases. Other texts must match in full.
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"<!DOCTYPE x><x/>",
       "the metadata: the document has a DOCTYPE or another directive, which is refused"},
      {"<a>", "the metadata: malformed XML: a is not closed"},
      {"<md:EntitiesDescriptor xmlns:md='urn:oasis:names:tc:SAML:2.0:metadata'>" +
           Entity("https://sp/", "", false) + "</md:EntitiesDescriptor>",
       "the metadata names no identity provider"},
      {"<EntityDescriptor entityID='x'/>", "the metadata is not a SAML EntityDescriptor"},
      {Entity("  ", cert + sso), "the metadata has no entityID"},
      {Entity("https://sp/", cert + sso, false),
       "the metadata describes no identity provider (no IDPSSODescriptor); is it the service "
       "provider's?"},
      {Entity("x", Key("", "MII*") + sso), "a certificate in the metadata is not base64"},
      {Entity("x", Key("", "AAAA") + sso),
       "a certificate in the metadata could not be parsed: "},  // OpenSSL's reason follows
      {Entity("x", Key(" use='encryption'", Body("idp-signing.pem")) + sso),
       "the metadata carries no signing certificate"},
      {Entity("x", cert + "<md:SingleSignOnService Binding='" + kPost +
                       "' Location='https://idp/post'/>"),
       "the metadata offers no HTTP-Redirect single sign-on endpoint"},
      {Entity("x", cert + "<md:SingleSignOnService Binding='" + kRedirect + "' Location=' '/>"),
       "the metadata offers no HTTP-Redirect single sign-on endpoint"},
  };
  for (const auto& c : cases) {
    auto d = ParseIdPMetadata(c.doc);
    ASSERT_FALSE(d) << c.doc;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(d.error().message().starts_with(c.want)) << d.error().message();
      // Being longer than the prefix proves that some reason was added after the colon.
      EXPECT_GT(d.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(d.error().message(), c.want);
    }
  }
}

TEST(ParseCerts, Forms) {
  std::string pem = Fixture("idp-signing.pem");
  // The bare form has no BEGIN line, so this takes the path that decodes the whole text as one
  // certificate.
  auto bare = parseCerts(Body("idp-signing.pem"));
  ASSERT_TRUE(bare) << bare.error().message();
  ASSERT_EQ(bare->size(), 1u);
  // Reading and writing again gives the original file back byte for byte.
  EXPECT_EQ(pemOf(*bare), pem);

  // A private key comes first and loose text stands between the blocks; both are passed over and
  // the two certificates keep their order.
  auto mixed = parseCerts(Fixture("key-only.pem") + "junk\n" + pem + Fixture("idp-signing2.pem"));
  ASSERT_TRUE(mixed) << mixed.error().message();
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ(pemOf(*mixed), pem + Fixture("idp-signing2.pem"));

  struct Case {
    std::string text;
    // The two prefix cases reach the same check by different paths: one is a well-formed PEM block
    // with junk inside, the other valid base64 that is no certificate.
    std::string want;
  } cases[] = {
      {" \n ", "the provider has no signing certificate"},
      {"not base64!", "the certificate is neither PEM nor base64 DER"},
      {Fixture("key-only.pem"), "no certificate in the PEM given"},
      {base::PEMEncode("CERTIFICATE", "junk"), "a certificate could not be parsed: "},
      {"AAAA", "a certificate could not be parsed: "},
  };
  for (const auto& c : cases) {
    auto r = parseCerts(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(PemList, EveryBlock) {
  std::string key = Fixture("key-only.pem"), cert = Fixture("idp-signing.pem");
  // The Proc-Type header has to disappear when the block is written again, leaving just the type
  // and the three bytes.
  std::string headed =
      "-----BEGIN X-TEST-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END X-TEST-----\n";
  auto list = pemList("before\n" + key + "between\n" + headed + cert + "after");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], key);
  // The length is given because the first byte is a NUL, which would otherwise make an empty
  // string.
  EXPECT_EQ(list[1], base::PEMEncode("X-TEST", std::string("\x00\x01\x02", 3)));
  // The order of the text is kept, and the words before, between and after the blocks leave no
  // entries.
  EXPECT_EQ(list[2], cert);
  EXPECT_TRUE(pemList("nothing").empty());
}

}  // namespace
}  // namespace orvanel::sso
