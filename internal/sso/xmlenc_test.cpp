/*
 * Tests decryption end to end and two of its steps alone. Most cases go through open, which folds
 * a success or an error into one string, so that a table can compare both alike. Documents come
 * from fixture files, some changed by text edits, and parseDecrypted gets small literals. The last
 * test compares results with xmlsec1's and runs only when an environment variable names a
 * directory.
 */
#include "internal/sso/xmlenc.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "internal/sso/c14n.h"
#include "internal/sso/response_fixture_test.h"

namespace orvanel::sso {
namespace {

using fixtures::read;
using fixtures::replaced;

// "" and the assertion's ID, or the sentence.
std::string open(const std::string& doc, const std::vector<RSAKey>& keys) {
  auto root = parseXML(doc);
  if (!root) return "parse: " + root.error().message();
  const xmlNode* x = (*root)->child(kSAMLAssertionNS, "EncryptedAssertion");
  if (!x) return "no EncryptedAssertion";
  auto d = decryptAssertion(*x, keys);
  if (!d) return d.error().message();
  // The assertion must hang directly under the rebuilt root, and that root must have no parent:
  // the result is a separate tree, not one joined to the parsed document.
  EXPECT_EQ(d->assertion->parent, d->doc.get());
  EXPECT_EQ(d->doc->parent, nullptr);
  return "opened " + std::string(d->assertion->attr("ID"));
}

std::vector<RSAKey> keys() { return spKeys(fixtures::provider()); }

// Returns the CipherValue element counted from zero, tags included, so a case can swap it out
// whole. Each FindAndConsume moves rest past its match: for 1 the loop runs twice and keeps the
// second. With too few elements the result is empty. The cases below rely on 0 being the wrapped
// key and 1 the content.
std::string cipherValueAt(const std::string& doc, int which) {
  static const RE2 re("(<xenc:CipherValue>[^<]*</xenc:CipherValue>)");
  re2::StringPiece rest(doc);
  std::string v;
  for (int i = 0; i <= which; i++) {
    if (!RE2::FindAndConsume(&rest, re, &v)) return "";
  }
  return v;
}

// Spelled out again because the constant of this name in xmlenc.cpp is local to that file; a new
// wording there has to be repeated here.
constexpr std::string_view kNoDecrypt = "the encrypted assertion does not decrypt";

TEST(DecryptAssertion, Fixtures) {
  struct Case {
    std::string file;
    std::string want;
  };
  // The wanted text is the whole message, so rewording a sentence in xmlenc.cpp breaks a row. The
  // rows follow the stages: the refusals of RSA 1.5, the mask and the label come before any
  // unwrap, the 16-byte key opens and then fails the length check, and the last rows decrypt but
  // fail in parseDecrypted.
  Case cases[] = {
      // pysaml2 through xmlsec1: rsa-oaep-mgf1p, SHA-1 for the digest and the mask.
      {"enc-aes128-cbc.xml", "opened _a1"},
      {"enc-aes256-cbc.xml", "opened _a1"},
      {"enc-aes128-gcm.xml", "opened _a1"},
      {"enc-aes256-gcm.xml", "opened _a1"},
      {"enc11-sha256-mgf256.xml", "opened _a1"},
      {"enc-label.xml", "opened _a1"},
      {"enc-key-beside.xml", "opened _a1"},
      {"enc-comment-around.xml", "opened _a1"},
      {"enc-rsa15.xml",
       "the assertion's key is encrypted with RSA PKCS#1 v1.5, which is refused (it is open to padding oracle "
       "attacks); set the provider to RSA-OAEP"},
      {"enc11-mgf224.xml", "unsupported mask generation \"http://www.w3.org/2009/xmlenc11#mgf1sha224\""},
      {"enc-label-not-base64.xml", "the OAEP parameters: illegal base64 data at input byte 1"},
      {"enc-short-key.xml", "the content key is 16 bytes, //www.w3.org/2001/04/xmlenc#aes256-cbc takes 32"},
      {"enc-cbc-31.xml", std::string(kNoDecrypt)},
      {"enc-cbc-40.xml", std::string(kNoDecrypt)},
      {"enc-pad-0.xml", std::string(kNoDecrypt)},
      {"enc-pad-17.xml", std::string(kNoDecrypt)},
      {"enc-gcm-27.xml", std::string(kNoDecrypt)},
      {"enc-gcm-changed.xml", std::string(kNoDecrypt)},
      {"enc-bad-base64.xml", "the encrypted assertion: illegal base64 data at input byte 3"},
      {"enc-early-close.xml",
       "the decrypted assertion is not XML: the document does not have exactly one root element"},
      {"enc-two.xml", "the decrypted content is not one assertion"},
      {"enc-other-element.xml", "the decrypted content is not one assertion"},
      {"enc-nested.xml", "the decrypted assertion holds another assertion"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(read(c.file), keys()), c.want) << c.file;
}

// Breaks one good document in a different way per case. Renaming an element in both its start and
// end tag keeps the XML well formed, so it is the lookup in decryptAssertion that fails and not
// the parser.
TEST(DecryptAssertion, StructureSentences) {
  const std::string doc = read("enc-label.xml");
  // The edits work on text and not on the tree, so this and km must match the fixture byte for
  // byte.
  const std::string cbc = "<xenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/>";
  const std::string km =
      "<xenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p\">"
      "<xenc:OAEPparams>b3J2YW5lbA==</xenc:OAEPparams></xenc:EncryptionMethod>";
  const std::string ref = "<xenc:CipherReference URI=\"https://idp.example.org/c\"/>";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string want;
  };
  // The order of checks decides which sentence appears. The content by reference, for one, is
  // reported only because the wrapped key opened first.
  Case cases[] = {
      {"no EncryptedData",
       {{"<xenc:EncryptedData ", "<xenc:EncryptedDataX "}, {"</xenc:EncryptedData>", "</xenc:EncryptedDataX>"}},
       "the encrypted assertion has no EncryptedData"},
      {"no method", {{cbc, ""}}, "the encrypted assertion names no encryption method"},
      {"unknown cipher", {{"xmlenc#aes128-cbc\"/>", "xmlenc#tripledes-cbc\"/>"}},
       "unsupported encryption of the assertion \"http://www.w3.org/2001/04/xmlenc#tripledes-cbc\" (AES-128, -192 or "
       "-256 in CBC or GCM are)"},
      {"empty cipher", {{cbc, "<xenc:EncryptionMethod Algorithm=\"\"/>"}},
       "unsupported encryption of the assertion \"\" (AES-128, -192 or -256 in CBC or GCM are)"},
      {"no EncryptedKey",
       {{"<xenc:EncryptedKey ", "<xenc:EncryptedKeyX "}, {"</xenc:EncryptedKey>", "</xenc:EncryptedKeyX>"}},
       "the encrypted assertion carries no EncryptedKey"},
      {"key by reference", {{cipherValueAt(doc, 0), ref}},
       "the encrypted key: no CipherValue (a CipherReference is not followed)"},
      {"key without CipherData",
       {{"<xenc:CipherData>", "<xenc:CipherDataX>"}, {"</xenc:CipherData>", "</xenc:CipherDataX>"}},
       "the encrypted key: no CipherData"},
      {"key not base64", {{cipherValueAt(doc, 0), "<xenc:CipherValue>AAA</xenc:CipherValue>"}},
       "the encrypted key: illegal base64 data at input byte 0"},
      {"content by reference", {{cipherValueAt(doc, 1), ref}},
       "the encrypted assertion: no CipherValue (a CipherReference is not followed)"},
      {"no key method", {{km, ""}}, "the encrypted key names no method"},
      {"other key transport", {{"xmlenc#rsa-oaep-mgf1p\">", "xmlenc#kw-aes128\">"}},
       "unsupported key transport \"http://www.w3.org/2001/04/xmlenc#kw-aes128\" (RSA-OAEP is)"},
      {"OAEP digest", {{"<xenc:OAEPparams>", "<d:DigestMethod xmlns:d=\"http://www.w3.org/2000/09/xmldsig#\" "
                                            "Algorithm=\"urn:md5\"/><xenc:OAEPparams>"}},
       "unsupported digest algorithm \"urn:md5\""},
      // The 1.0 form's MGF child is not read: the mask stays SHA-1 and the key opens.
      {"MGF on the 1.0 form", {{"<xenc:OAEPparams>", "<m:MGF xmlns:m=\"http://www.w3.org/2009/xmlenc11#\" "
                                                    "Algorithm=\"urn:x\"/><xenc:OAEPparams>"}},
       "opened _a1"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, and its edits apply in turn, so no case sees another's
    // changes.
    std::string d = doc;
    for (const auto& [from, to] : c.edits) d = replaced(d, from, to);
    EXPECT_EQ(open(d, keys()), c.want) << c.name;
  }
  // The keys are looked at first, so a malformed one gives the same sentence.
  const std::string none =
      "the assertion is encrypted, and the engine has no key for this provider: make one (Renew the key on the "
      "provider) and give the provider this engine's metadata";
  EXPECT_EQ(open(doc, {}), none);
  EXPECT_EQ(open(replaced(doc, cbc, ""), {}), none);
}

TEST(DecryptAssertion, PKCS1IsRefusedBeforeAnyKeyIsTried) {
  // The counter runs for the whole process and other tests raise it, so only the difference means
  // something.
  uint64_t before = rsaDecryptions.load();
  EXPECT_NE(open(read("enc-rsa15.xml"), keys()).find("PKCS#1 v1.5"), std::string::npos);
  EXPECT_EQ(rsaDecryptions.load(), before);
  open(read("enc-aes128-gcm.xml"), keys());
  // Shows that the counter does move, which gives the unchanged count above its weight. It is one
  // because the first key tried opens the file; a failed try before it would make two.
  EXPECT_EQ(rsaDecryptions.load(), before + 1);
}

// A provider holds one current and one previous key, so a second renewal pushes the oldest out.
// The same document is opened before, after one and after two renewals.
TEST(DecryptAssertion, ThePreviousKeyOpensAfterOneRenewalOnly) {
  const std::string older =
      "the assertion's key does not open with the engine's key for this provider; the provider may have an older "
      "certificate of the engine's: give it the metadata again";
  std::string doc = read("enc-previous-key.xml");
  Provider p = fixtures::provider();
  p.SPKey = read("sp-prev.key");
  p.SPPrevKey.clear();
  EXPECT_EQ(open(doc, spKeys(p)), "opened _a1");
  // Renewed once: the key the provider used is the previous one.
  auto first = newSPKey(p.ID, fixtures::now()).value();
  // The current key has to move over before the next line overwrites it.
  p.SPPrevKey = p.SPKey;
  p.SPKey = first.first;
  // With both keys listed, the loop in decryptAssertion can fail on the new key and go on to the
  // old one.
  ASSERT_EQ(spKeys(p).size(), 2u);
  EXPECT_EQ(open(doc, spKeys(p)), "opened _a1");
  // Renewed again: that key is gone.
  auto second = newSPKey(p.ID, fixtures::now()).value();
  p.SPPrevKey = p.SPKey;
  p.SPKey = second.first;
  EXPECT_EQ(open(doc, spKeys(p)), older);
}

TEST(DecryptContent, LengthsAndPadding) {
  std::string key(16, 'k');
  struct Case {
    std::string name;
    std::string data;
    bool gcm;
  };
  // Without RSA, these reach the length checks directly. GCM needs 12 bytes of nonce and 16 of
  // tag, so 27 is one short, while 28 passes with an empty body and fails on the tag. For CBC, 16
  // is an IV with no content, and 31 and 33 are not whole blocks.
  Case cases[] = {
      {"empty gcm", "", true},          {"gcm of 27", std::string(27, 'x'), true},
      {"gcm of 28 with a wrong tag", std::string(28, 'x'), true},
      {"cbc of 16", std::string(16, 'x'), false}, {"cbc of 31", std::string(31, 'x'), false},
      {"cbc of 33", std::string(33, 'x'), false},
  };
  for (const auto& c : cases) {
    auto r = decryptContent(key, c.data, c.gcm);
    EXPECT_FALSE(r) << c.name;
    // EXPECT_FALSE does not stop the test, so this keeps error() from being called on a result
    // that holds a value.
    if (!r) {
      EXPECT_EQ(r.error().message(), kNoDecrypt) << c.name;
    }
  }
  // The 32 bytes would pass the CBC length check; it is the five-byte key, no AES size, that
  // fails.
  EXPECT_FALSE(decryptContent("short", std::string(32, 'x'), false));
}

TEST(ParseDecrypted, NamespacesInScopeAndOneAssertion) {
  // Four declarations are in scope at x: q on the element itself, and p, s and the default on its
  // parent. The plaintexts below declare none of their own and depend on these.
  auto root = parseXML(
      "<p:Response xmlns:p='urn:oasis:names:tc:SAML:2.0:protocol' xmlns:s='urn:oasis:names:tc:SAML:2.0:assertion' "
      "xmlns='urn:d'><s:EncryptedAssertion xmlns:q='urn:x?a=1&amp;b=2'/></p:Response>");
  ASSERT_TRUE(root) << root.error().message();
  const xmlNode* x = (*root)->child(kSAMLAssertionNS, "EncryptedAssertion");
  struct Case {
    std::string plain;
    std::string want;  // the Assertion's canonical bytes, or the sentence
  };
  // The unprefixed Issuer falls into urn:d, the parent's default, and for the same reason an
  // unprefixed Assertion is refused as another element. An empty plaintext leaves the wrapper
  // without children. The last row closes the wrapper itself and so makes a second root.
  Case cases[] = {
      {"<s:Assertion ID='a'><Issuer/></s:Assertion>",
       "<s:Assertion xmlns:s=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"a\"><Issuer xmlns=\"urn:d\"></Issuer>"
       "</s:Assertion>"},
      {"  <?pi x?><!-- c --><s:Assertion ID='a'/>\n", "<s:Assertion xmlns:s=\"urn:oasis:names:tc:SAML:2.0:assertion\" "
                                                      "ID=\"a\"></s:Assertion>"},
      {"x<s:Assertion ID='a'/>", "the decrypted content is not one assertion"},
      {"<s:Assertion ID='a'/><s:Assertion ID='b'/>", "the decrypted content is not one assertion"},
      {"<s:Assertion ID='a'/><s:EncryptedAssertion/>", "the decrypted content is not one assertion"},
      {"<Assertion ID='a'/>", "the decrypted content is not one assertion"},
      {"", "the decrypted content is not one assertion"},
      {"<s:Assertion ID='a'><s:Advice><s:EncryptedAssertion/></s:Advice></s:Assertion>",
       "the decrypted assertion holds another assertion"},
      {"<s:Assertion ID='a'/></decrypted><decrypted>", "the decrypted assertion is not XML: the document does not have "
                                                        "exactly one root element"},
  };
  for (const auto& c : cases) {
    auto d = parseDecrypted(*x, c.plain);
    // The canonical form writes only the namespaces in use, so p and q from the wrapper don't show
    // in the wanted bytes.
    std::string got = d ? c14n{true, {}}.canonicalize(*d->assertion, nullptr).value() : d.error().message();
    EXPECT_EQ(got, c.want) << c.plain;
  }
  // The escaped URI reads back as it was declared.
  auto q = parseDecrypted(*x, "<s:Assertion><q:x/></s:Assertion>");
  ASSERT_TRUE(q) << q.error().message();
  // The resolved value has a plain ampersand and the canonical bytes below an escaped one, so the
  // URI went through the wrapper escaped exactly once.
  EXPECT_EQ(q->assertion->children[0]->resolve("q").first, "urn:x?a=1&b=2");
  const c14n exc{true, {}};
  EXPECT_EQ(exc.canonicalize(*q->assertion->children[0], nullptr).value(),
            "<q:x xmlns:q=\"urn:x?a=1&amp;b=2\"></q:x>");
}

// Run by testdata/saml/responses/oracle.sh with xmlsec1's decryptions.
TEST(ResponseOracle, OurDecryptionsAreXmlsec1s) {
  std::string dir = testutil::Env("ORVANEL_SAML_ORACLE_DIR");
  // Skipped and not failed, so an ordinary run doesn't need xmlsec1's output.
  if (dir.empty()) GTEST_SKIP() << "run through testdata/saml/responses/oracle.sh";
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    // The stem ties a result to its fixture: enc-aes128-cbc.dec is compared with our reading of
    // enc-aes128-cbc.xml.
    if (f.path().extension() != ".dec") continue;
    std::string name = f.path().stem().string();
    Provider p = fixtures::provider();
    // This document needs the key from sp-prev.key, so the provider gets it as its previous one.
    if (name == "enc-previous-key") p.SPPrevKey = read("sp-prev.key");
    auto ours = parseXML(read(name + ".xml")).value();
    auto d = decryptAssertion(*ours->child(kSAMLAssertionNS, "EncryptedAssertion"), spKeys(p));
    ASSERT_TRUE(d) << name << ": " << d.error().message();
    auto theirs = parseXML(fsutil::ReadFile(f.path().string()).value()).value();
    // xmlsec1 puts the Assertion back inside the EncryptedAssertion.
    const xmlNode* a = nullptr;
    theirs->walk([&](const xmlNode& n) {
      if (!a && n.is(kSAMLAssertionNS, "Assertion")) a = &n;
    });
    ASSERT_TRUE(a) << name;
    c14n exc{true, {}};
    // The two assertions sit in different trees with different namespaces around them, so they are
    // compared in canonical form and not as raw text.
    EXPECT_EQ(exc.canonicalize(*d->assertion, nullptr).value(), exc.canonicalize(*a, nullptr).value()) << name;
    n++;
  }
  // An empty or half-filled directory would otherwise pass with few comparisons or none.
  EXPECT_GE(n, 8);
}

}  // namespace
}  // namespace orvanel::sso
