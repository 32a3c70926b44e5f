/*
 * Runs verifySignature over signed fixture documents and text edits of them, and compares the
 * sentence it gives with the one expected. parse finds the assertion and its signature, and check
 * turns the outcome into a string that is empty on success. An edit outside SignedInfo can be
 * checked as it stands; one inside it breaks the signature value, so resigned makes a new value
 * with the provider's key where the case is meant to get past that step. The last two cases call
 * verifyWith, signatureHash, digestHash and hashOf directly.
 */
#include "internal/sso/xmldsig.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <re2/re2.h>

#include "internal/sso/c14n.h"
#include "internal/sso/response_fixture_test.h"

namespace orvanel::sso {
namespace {

using fixtures::read;
using fixtures::replaced;

constexpr std::string_view kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";

// The two pointers lead into the tree that root owns, so they are good only while this struct
// lives. Moving the struct is fine, as the nodes stay where they are on the heap.
struct parsed {
  std::unique_ptr<xmlNode> root;
  const xmlNode* assertion = nullptr;
  const xmlNode* sig = nullptr;
};

// A document that does not parse fails the expectation and gives null pointers; one without an
// assertion directly under the root, or without a signature in it, leaves those pointers null
// without failing.
parsed parse(const std::string& doc) {
  parsed p;
  auto r = parseXML(doc);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return p;
  p.root = std::move(*r);
  p.assertion = p.root->child(kAssertionNS, "Assertion");
  if (p.assertion) p.sig = signatureOf(*p.assertion);
  return p;
}

// "" when the assertion's signature verifies, else the sentence.
std::string check(const std::string& doc, const std::vector<egress::Certificate>& certs, bool sha1 = false) {
  auto p = parse(doc);
  // Kept apart from the verifier's sentences, so an edit that loses the signature by accident does
  // not pass for a refusal.
  if (!p.sig) return "no signature";
  auto s = verifySignature(*p.sig, *p.assertion, certs, sha1);
  return s ? "" : s.error().message();
}

// Works on the text, not the tree, so that the result can be searched for and replaced in the same
// document. It takes the first element of that name and needs a start tag without attributes and
// content without markup. When nothing matches, the expectation fails and the result is empty.
std::string textOf(const std::string& doc, const std::string& element) {
  std::string text;
  EXPECT_TRUE(RE2::PartialMatch(doc, RE2("<" + element + ">([^<]*)</" + element + ">"), &text)) << element;
  return text;
}
std::string signatureValueOf(const std::string& doc) { return textOf(doc, "ns2:SignatureValue"); }

// The document with its SignatureValue made anew with the provider's key over
// SignedInfo as it now stands.
std::string resigned(const std::string& doc) {
  auto p = parse(doc);
  const xmlNode* si = p.sig->child(kXMLDSig, "SignedInfo");
  // Exclusive canonicalization with an empty prefix list, to agree with the CanonicalizationMethod
  // the fixture names. Other bytes here would give a signature the verifier could not match.
  std::string bytes = c14n{true, {}}.canonicalize(*si, nullptr).value();
  std::string pem = read("../sign.key");
  // The BIO reads the PEM text in place, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Room for an RSA key of up to 4096 bits. EVP_DigestSign takes n as the space available and sets
  // it to the length written.
  size_t n = 512;
  std::string sig(n, '\0');
  // SHA-256 with an RSA key, as the rsa-sha256 method in the fixture says.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
            1);
  // Cuts the buffer to the real length, since left-over zero bytes would be encoded as part of the
  // signature.
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return replaced(doc, signatureValueOf(doc), base::Base64Encode(sig));
}

// These must match the fixture to the byte, prefix and quotes included, because the edits replace
// text and know nothing of XML.
constexpr std::string_view kEnv = "<ns2:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
constexpr std::string_view kExcTransform = "<ns2:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>";
constexpr std::string_view kXPath =
    "<ns2:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ns2:XPath>1</ns2:XPath></ns2:Transform>";

// Most edits here spoil the signature value as well as the part they aim at. The sentence expected
// is that of the first check to fail, so the table also fixes the order of the checks in
// verifySignature: swapping two of them can change a result.
TEST(VerifySignature, EachStepHasItsSentence) {
  const std::string good = read("signed-assertion.xml");
  const std::string dv = textOf(good, "ns2:DigestValue");
  const std::string sv = signatureValueOf(good);
  // Cuts out the whole Reference element so that it can be doubled or removed. The space in the
  // search text ends the element name, and 16 is the length of the end tag, which the copy must
  // include.
  std::string ref = good.substr(good.find("<ns2:Reference "));
  ref = ref.substr(0, ref.find("</ns2:Reference>") + 16);
  struct Case {
    std::string name;
    // Pairs of text to find and text to put in its place.
    std::vector<std::pair<std::string, std::string>> edits;
    std::string want;
  };
  // The three elements are spelled as in the fixture, each to be dropped or exchanged in the rows
  // below.
  const std::string canon = "<ns2:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>";
  const std::string method = "<ns2:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>";
  const std::string digest = "<ns2:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>";
  // Some rows pass on purpose. White space inside a start tag is gone after canonicalization, and
  // tabs or line breaks in SignatureValue are dropped before decoding. An added empty Signature
  // fails on the digest: the first one is taken as the signature and left out, while the second
  // stays in the bytes. The base64 rows put a bad character at offset 3 or 0, and the message
  // names that offset. "SHA-1 digest alone" keeps the SHA-256 signature method, so it reaches the
  // separate check in digestHash.
  Case cases[] = {
      {"as signed", {}, ""},
      {"prefixed ID", {{"ID=\"_a1\"", "xmlns:p=\"urn:p\" p:ID=\"_a1\""}}, "the signed element has no ID"},
      {"no SignedInfo", {{"<ns2:SignedInfo>", "<ns2:SignedInfoX>"}, {"</ns2:SignedInfo>", "</ns2:SignedInfoX>"}},
       "the signature has no SignedInfo"},
      {"no canonicalization", {{canon, ""}}, "the signature names no canonicalization method"},
      {"canonicalization in another namespace",
       {{canon, "<x:CanonicalizationMethod xmlns:x=\"urn:x\" Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"}},
       "the signature names no canonicalization method"},
      {"unknown canonicalization", {{canon, "<ns2:CanonicalizationMethod Algorithm=\"urn:x\"/>"}},
       "unsupported canonicalization \"urn:x\""},
      {"no signature method", {{method, ""}}, "the signature names no signature method"},
      {"PSS",
       {{method, "<ns2:SignatureMethod Algorithm=\"http://www.w3.org/2007/05/xmldsig-more#sha256-rsa-MGF1\"/>"}},
       "unsupported signature algorithm \"http://www.w3.org/2007/05/xmldsig-more#sha256-rsa-MGF1\" (RSA or ECDSA "
       "with SHA-256, SHA-384 or SHA-512 are)"},
      {"SHA-1 method",
       {{method, "<ns2:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"},
        {digest, "<ns2:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"}},
       std::string(kSHA1Refused)},
      {"SHA-1 digest alone", {{digest, "<ns2:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"}},
       std::string(kSHA1Refused)},
      {"two references", {{ref, ref + ref}}, "the signature has 2 references; SAML signatures have one"},
      {"no reference", {{ref, ""}}, "the signature has 0 references; SAML signatures have one"},
      {"another element", {{"URI=\"#_a1\"", "URI=\"#_r1\""}},
       "the signature's reference \"#_r1\" is not the signed element (#_a1)"},
      {"the whole document", {{"URI=\"#_a1\"", "URI=\"\""}},
       "the signature's reference \"\" is not the signed element (#_a1)"},
      {"no URI", {{"URI=\"#_a1\"", ""}}, "the signature's reference \"\" is not the signed element (#_a1)"},
      {"no Transforms", {{"<ns2:Transforms>", "<ns2:TransformsX>"}, {"</ns2:Transforms>", "</ns2:TransformsX>"}},
       "the reference lacks the enveloped-signature transform"},
      {"canonicalization only", {{std::string(kEnv), ""}}, "the reference lacks the enveloped-signature transform"},
      {"XPath beside enveloped", {{std::string(kExcTransform), std::string(kExcTransform) + std::string(kXPath)}},
       "unsupported transform \"http://www.w3.org/TR/1999/REC-xpath-19991116\""},
      {"two canonicalizations", {{std::string(kExcTransform), std::string(kExcTransform) + std::string(kExcTransform)}},
       "the reference has more than one canonicalization transform"},
      {"no digest method", {{digest, ""}}, "the reference names no digest method"},
      {"unknown digest", {{digest, "<ns2:DigestMethod Algorithm=\"urn:md5\"/>"}},
       "unsupported digest algorithm \"urn:md5\""},
      {"no digest value", {{"<ns2:DigestValue>" + dv + "</ns2:DigestValue>", ""}}, "the reference has no digest value"},
      {"digest value not base64", {{dv, "P4h*" + dv.substr(4)}},
       "the digest value is not base64: illegal base64 data at input byte 3"},
      {"an attribute value changed", {{"SessionIndex=\"_s1\"", "SessionIndex=\"_s2\""}},
       "the digest does not match: the signed content was changed"},
      {"white space inside a start tag", {{"<ns1:Assertion Version=\"2.0\" ID", "<ns1:Assertion \n Version=\"2.0\"\tID"}},
       ""},
      {"a second signature added inside",
       {{"</ns2:Signature><ns1:Subject>", "</ns2:Signature><ns2:Signature/><ns1:Subject>"}},
       "the digest does not match: the signed content was changed"},
      {"no signature value",
       {{"<ns2:SignatureValue>", "<ns2:SignatureValueX>"}, {"</ns2:SignatureValue>", "</ns2:SignatureValueX>"}},
       "the signature has no value"},
      {"signature value not base64", {{sv, "#" + sv.substr(1)}},
       "the signature value is not base64: illegal base64 data at input byte 0"},
      {"signature value over lines with tabs", {{sv, "\t" + sv.substr(0, 7) + "\t \n" + sv.substr(7) + "\n\t"}}, ""},
      {"another signature value", {{sv, (sv[0] == 'A' ? "B" : "A") + sv.substr(1)}},
       "the signature does not verify with the provider's certificate"},
  };
  auto certs = fixtures::idpCerts();
  for (const auto& c : cases) {
    std::string doc = good;
    // The edits build on one another, which is how a start tag and its end tag are renamed
    // together.
    for (const auto& [from, to] : c.edits) doc = replaced(doc, from, to);
    EXPECT_EQ(check(doc, certs), c.want) << c.name;
  }
}

// SignedInfo changed and signed again with the provider's key.
TEST(VerifySignature, TransformsInEitherOrderAndTheEnvelopedOneAlone) {
  auto certs = fixtures::idpCerts();
  std::string good = read("signed-assertion.xml");
  std::string dv = textOf(good, "ns2:DigestValue");
  // Breaks the digest value after 10 and after 30 characters. The white space changes the
  // SignedInfo bytes, hence the new signature, but not the decoded digest.
  EXPECT_EQ(check(resigned(replaced(good, dv, dv.substr(0, 10) + "\n\t  " + dv.substr(10, 20) + " \r\n" + dv.substr(30))),
                  certs),
            "");
  std::string env(kEnv), exc(kExcTransform);
  // The signature is left out when the bytes are written, whichever transform comes first.
  EXPECT_EQ(check(resigned(replaced(good, env + exc, exc + env)), certs), "");
  // Naming the enveloped transform twice is accepted; only a second canonicalization is refused.
  EXPECT_EQ(check(resigned(replaced(good, env + exc, env + env + exc)), certs), "");
  // Signed by xmlsec1 with the enveloped transform only: inclusive canonical bytes.
  EXPECT_EQ(check(read("enveloped-only.xml"), certs), "");
  // The same document read with exclusive bytes would not match.
  std::string swapped = replaced(read("enveloped-only.xml"), env, env + exc);
  EXPECT_EQ(check(resigned(swapped), certs), "the digest does not match: the signed content was changed");
}

// Tries the moved signature with both elements a caller might pass, and neither is accepted.
TEST(VerifySignature, OnlyTheElementItIsInside) {
  // The assertion's signature moved up into the Response, still naming the assertion.
  auto p = parse(read("signature-moved.xml"));
  // Looked up from the root, as the assertion no longer holds it and p.sig would not find it.
  const xmlNode* sig = signatureOf(*p.root);
  ASSERT_TRUE(sig);
  auto certs = fixtures::idpCerts();
  // With the Response the placement is right, so the check goes on to the reference, which names
  // _a1 where the Response has _r1.
  EXPECT_EQ(verifySignature(*sig, *p.root, certs, false).error().message(),
            "the signature's reference \"#_a1\" is not the signed element (#_r1)");
  // With the assertion the ID would agree, but the signature's parent is the Response, and that is
  // checked first.
  EXPECT_EQ(verifySignature(*sig, *p.assertion, certs, false).error().message(),
            "the signature is not inside the element it should sign");
}

// Sets the same documents against different certificate lists, so that the outcome depends on the
// list passed in.
TEST(VerifySignature, KeysComeFromTheConfiguredCertificatesOnly) {
  auto sign = fixtures::idpCerts();
  auto ec = fixtures::certs({"ec.crt"});
  const std::string bad = "the signature does not verify with the provider's certificate";
  struct Case {
    std::string file;
    std::vector<egress::Certificate> certs;
    bool sha1;
    std::string want;
  };
  // rollover.xml fails with the first certificate alone and passes when a second is added, which
  // shows the search going on after a failed key. The keyinfo rows pass or fail by the configured
  // certificates, whatever key the document itself carries. The two small RSA rows lie on either
  // side of the 1024-bit minimum. rsa-sha1.xml appears twice, with just the flag changed.
  // tampered.xml fails on the digest, which is compared before the signature value.
  Case cases[] = {
      {"rsa-sha384.xml", sign, false, ""},
      {"rsa-sha512.xml", sign, false, ""},
      {"rsa-sha1.xml", sign, false, std::string(kSHA1Refused)},
      {"rsa-sha1.xml", sign, true, ""},
      {"ecdsa-sha256.xml", ec, false, ""},
      {"ecdsa-sha256.xml", sign, false, bad},  // an RSA key never checks ECDSA
      {"signed-assertion.xml", ec, false, bad},
      {"rollover.xml", sign, false, bad},
      {"rollover.xml", fixtures::certs({"../sign.crt", "idp2.crt"}), false, ""},
      {"keyinfo-other.xml", sign, false, ""},
      {"keyinfo-attacker.xml", sign, false, bad},
      {"keyinfo-attacker.xml", fixtures::certs({"attacker.crt"}), false, ""},
      {"rsa1024.xml", fixtures::certs({"rsa1024.crt"}), false, ""},
      {"rsa512.xml", fixtures::certs({"rsa512.crt"}), false, bad},  // too weak to trust
      {"comment-nameid.xml", sign, false, ""},
      {"xpath-transform.xml", sign, false, "unsupported transform \"http://www.w3.org/TR/1999/REC-xpath-19991116\""},
      {"tampered.xml", sign, false, "the digest does not match: the signed content was changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(read(c.file), c.certs, c.sha1), c.want) << c.file;
}

// Takes a signature that verifies, writes the same r and s in other forms, and expects those to be
// refused.
TEST(VerifySignature, ECDSAIsRThenSNotDER) {
  std::string doc = read("ecdsa-sha256.xml");
  std::string raw = decodeBase64(signatureValueOf(doc)).value();
  // For P-256 that is 32 bytes of r and 32 of s; the split below relies on it.
  ASSERT_EQ(raw.size(), 64u);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig later frees them too and they must not
  // be freed on their own.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  // Null asks i2d_ECDSA_SIG to allocate the buffer itself. The bytes are copied into derSig before
  // OPENSSL_free returns it.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  std::string derSig(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  auto ec = fixtures::certs({"ec.crt"});
  const std::string bad = "the signature does not verify with the provider's certificate";
  std::string sv = signatureValueOf(doc);
  // The numbers are the same, but read as two halves the DER bytes give other values, or an odd
  // length that is refused at once.
  EXPECT_EQ(check(replaced(doc, sv, base::Base64Encode(derSig)), ec), bad);
  // 65 and then 63 bytes: both lengths are odd and stop before a key is tried.
  EXPECT_EQ(check(replaced(doc, sv, base::Base64Encode(raw + "x")), ec), bad);
  EXPECT_EQ(check(replaced(doc, sv, base::Base64Encode(raw.substr(0, 63))), ec), bad);
  // verifyWith straight, as the redirect binding uses it.
  auto p = parse(doc);
  // verifyWith wants a digest, so the steps verifySignature takes for SignedInfo are repeated by
  // hand: canonicalize, then hash.
  std::string si = c14n{true, {}}.canonicalize(*p.sig->child(kXMLDSig, "SignedInfo"), nullptr).value();
  std::string d = hashOf(digestKind::kSHA256, si);
  EXPECT_TRUE(verifyWith(ec, digestKind::kSHA256, true, d, raw));
  // The signature is good, but the call says RSA, so the EC certificate is passed over and no key
  // remains.
  EXPECT_FALSE(verifyWith(ec, digestKind::kSHA256, false, d, raw));
  EXPECT_FALSE(verifyWith(ec, digestKind::kSHA256, true, d, derSig));
  EXPECT_FALSE(verifyWith(ec, digestKind::kSHA256, true, d, ""));
}

TEST(SignatureAlgorithms, Tables) {
  struct Case {
    std::string uri;
    bool sha1;
    std::string want;  // "digest/ecdsa" or the sentence
  };
  // Prints the digest as its number in digestKind, counted from 0 for SHA-1, and then the ECDSA
  // flag. "1/false" is RSA with SHA-256 and "3/true" is ECDSA with SHA-512. Reordering the enum
  // would change these strings.
  auto name = [](const base::Result<sigAlg>& r) {
    if (!r) return r.error().message();
    return fmt::format("{}/{}", static_cast<int>(r->digest), r->ecdsa);
  };
  // The SHA-224 row allows SHA-1 and is still unsupported: the flag lifts the SHA-1 refusal and
  // does not widen the table.
  Case cases[] = {
      {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", false, "1/false"},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", false, "3/true"},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", false, std::string(kSHA1Refused)},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", true, "0/true"},
      {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha224", true,
       "unsupported signature algorithm \"http://www.w3.org/2001/04/xmldsig-more#rsa-sha224\" (RSA or ECDSA with "
       "SHA-256, SHA-384 or SHA-512 are)"},
  };
  for (const auto& c : cases) EXPECT_EQ(name(signatureHash(c.uri, c.sha1)), c.want) << c.uri;
  // digestHash has a table of its own, so its SHA-384 and SHA-1 entries and its refusal sentence
  // are checked apart from the signature table.
  EXPECT_EQ(digestHash("http://www.w3.org/2001/04/xmldsig-more#sha384", false).value(), digestKind::kSHA384);
  EXPECT_EQ(digestHash("http://www.w3.org/2000/09/xmldsig#sha1", true).value(), digestKind::kSHA1);
  EXPECT_EQ(digestHash("http://www.w3.org/2001/04/xmldsig-more#sha224", true).error().message(),
            "unsupported digest algorithm \"http://www.w3.org/2001/04/xmldsig-more#sha224\"");
  // The lengths are those of the raw digests, 20, 32, 48 and 64 bytes, which tells the four kinds
  // apart and shows that hashOf does not return hex.
  EXPECT_EQ(hashOf(digestKind::kSHA1, "abc").size(), 20u);
  EXPECT_EQ(hashOf(digestKind::kSHA256, "abc").size(), 32u);
  EXPECT_EQ(hashOf(digestKind::kSHA384, "abc").size(), 48u);
  EXPECT_EQ(hashOf(digestKind::kSHA512, "abc").size(), 64u);
  // The well-known SHA-1 value of "abc", which checks the content as well as the length.
  EXPECT_EQ(base::HexEncode(hashOf(digestKind::kSHA1, "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace orvanel::sso
