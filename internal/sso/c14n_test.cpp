/*
 * Checks canonicalization against hand-written strings, against the digests in signed SAML
 * fixtures and, when a folder is named in the environment, against the output of other tools.
 * Parse and Canon carry nearly every case: one builds the tree, the other gives the bytes or the
 * error as a single string. SignedElement repeats the steps of a signature check up to the digest,
 * so the fixture tests also cover how c14nFor reads a real Transform element.
 */
#include "internal/sso/c14n.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

// A parse failure is recorded but does not stop the test; the caller gets null and must not
// dereference it.
std::unique_ptr<xmlNode> Parse(std::string_view doc) {
  auto r = parseXML(doc);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// Folding the error into the string lets one EXPECT_EQ cover both outcomes.
std::string Canon(const c14n& m, const xmlNode& e, const xmlNode* omit = nullptr) {
  auto r = m.canonicalize(e, omit);
  return r ? *r : "error: " + r.error().message();
}

const c14n kExc{true, {}};
const c14n kInc{false, {}};

TEST(Canonicalize, ExclusiveOrdersDeclarationsAndAttributes) {
  // The child repeats a binding its parent already wrote, so its xmlns:s must vanish. Attributes a
  // and b have no namespace and come before u:a, although the source has u:a between them.
  auto r = Parse(
      "<s:r xmlns:s='urn:s' xmlns:u='urn:u' b='2' u:a='3' a='1'>"
      "<s:c xmlns:s='urn:s'>a &amp; b<!-- gone --></s:c></s:r>");
  EXPECT_EQ(Canon(kExc, *r),
            "<s:r xmlns:s=\"urn:s\" xmlns:u=\"urn:u\" a=\"1\" b=\"2\" u:a=\"3\">"
            "<s:c>a &amp; b</s:c></s:r>");
}

TEST(Canonicalize, SubsetsAgainstTheirAncestors) {
  struct Case {
    std::string doc;
    const c14n* m;
    std::string want;
  };
  // "nowhere" is declared in none of the documents, so these cases also show that an unknown
  // listed prefix is ignored.
  const c14n listed{true, {"#default", "p", "nowhere"}};
  Case cases[] = {
      {"<r xmlns='urn:d' xmlns:x='urn:x'><c/></r>", &kExc, "<c xmlns=\"urn:d\"></c>"},
      {"<r xmlns='urn:d' xmlns:x='urn:x'><c/></r>", &kInc,
       "<c xmlns=\"urn:d\" xmlns:x=\"urn:x\"></c>"},
      {"<r xml:lang='en' xmlns='urn:d'><c><i/></c></r>", &kInc,
       "<c xmlns=\"urn:d\" xml:lang=\"en\"><i></i></c>"},
      {"<r xml:lang='en' xmlns='urn:d'><c><i/></c></r>", &kExc, "<c xmlns=\"urn:d\"><i></i></c>"},
      {"<r xml:lang='en'><c xml:lang='de'/></r>", &kInc, "<c xml:lang=\"de\"></c>"},
      {"<r xmlns='urn:d' xmlns:p='urn:p'><c xmlns='urn:d2'/></r>", &listed,
       "<c xmlns=\"urn:d2\" xmlns:p=\"urn:p\"></c>"},
      {"<r xmlns='urn:d' xmlns:p='urn:p'><u:c xmlns:u='urn:u'/></r>", &listed,
       "<u:c xmlns=\"urn:d\" xmlns:p=\"urn:p\" xmlns:u=\"urn:u\"></u:c>"},
      {"<r><c xmlns=''/></r>", &kExc, "<c></c>"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    // The first child is written, not the root, so whatever it needs from r has to be found
    // through its ancestors and declared on it.
    EXPECT_EQ(Canon(*c.m, *r->children[0]), c.want) << c.doc;
  }
}

TEST(Canonicalize, DefaultUndeclaration) {
  for (const c14n* m : {&kExc, &kInc}) {
    // The root has written urn:d, so the child's empty default differs and must appear. In the
    // document below no default was written, so the same declaration is redundant and is dropped.
    auto r = Parse("<r xmlns='urn:d'><c xmlns=''/></r>");
    EXPECT_EQ(Canon(*m, *r), "<r xmlns=\"urn:d\"><c xmlns=\"\"></c></r>");
    auto plain = Parse("<r><c xmlns=''/></r>");
    EXPECT_EQ(Canon(*m, *plain), "<r><c></c></r>");
  }
}

TEST(Canonicalize, LeavingOut) {
  auto r = Parse("<r><a><s><x/></s>t</a><b/></r>");
  EXPECT_EQ(Canon(kExc, *r, r.get()), "");
  const xmlNode* s = r->children[0]->children[0].get();
  EXPECT_EQ(Canon(kExc, *r, s), "<r><a>t</a><b></b></r>");
  // Only that node: an equal one elsewhere stays.
  auto twin = Parse("<r><a><s><x/></s>t</a><b/></r>");
  // The twin has the same content but is another object. Nodes are compared by address, so nothing
  // is left out.
  EXPECT_EQ(Canon(kExc, *r, twin->children[0]->children[0].get()),
            "<r><a><s><x></x></s>t</a><b></b></r>");
}

TEST(Canonicalize, EscapesAndPIs) {
  // The tab, newline and carriage return are given as character references, because an XML parser
  // turns literal ones in an attribute value into spaces.
  auto r = Parse("<r a='&#9;&#10;&#13;&amp;&lt;&quot;>'>&gt;\"<?e?><?p d?></r>");
  EXPECT_EQ(Canon(kExc, *r), "<r a=\"&#x9;&#xA;&#xD;&amp;&lt;&quot;>\">&gt;\"<?e?><?p d?></r>");
  EXPECT_EQ(escapeText("<a&b>\"\r\t\n"), "&lt;a&amp;b&gt;\"&#xD;\t\n");
  EXPECT_EQ(escapeAttr("<a&b>\"\r\t\n"), "&lt;a&amp;b>&quot;&#xD;&#x9;&#xA;");
  EXPECT_EQ(qname("", "a"), "a");
  EXPECT_EQ(qname("p", "a"), "p:a");
}

TEST(Canonicalize, UndeclaredPrefixes) {
  for (const c14n* m : {&kExc, &kInc}) {
    // The prefix is missing on an element here and on an attribute below; these are found by
    // separate checks in the exclusive form, and both must give the same message.
    auto e = Parse("<r><u:c/></r>");
    EXPECT_EQ(Canon(*m, *e), "error: the prefix \"u\" is not declared");
    auto a = Parse("<r><c u:x='1'/></r>");
    EXPECT_EQ(Canon(*m, *a), "error: the prefix \"u\" is not declared");
  }
}

TEST(C14NFor, Identifiers) {
  // The list has leading, doubled and trailing white space and a tab, so the splitting must give
  // exactly three prefixes with no empty one.
  auto sig = Parse(
      "<ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm='x'>"
      "<ec:InclusiveNamespaces xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' PrefixList=' xs  "
      "#default\tp '/>"
      "</ds:Transform>");
  auto m = c14nFor(kExcC14N, sig.get());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->exclusive);
  EXPECT_EQ(m->inclusive, (std::vector<std::string>{"xs", "#default", "p"}));
  EXPECT_EQ(c14nFor(kExcC14NComments, sig.get())->inclusive.size(), 3u);
  EXPECT_TRUE(c14nFor(kExcC14N, nullptr)->inclusive.empty());
  for (auto alg : {kC14N10, kC14N10Comments, kC14N11}) {
    auto inc = c14nFor(alg, sig.get());
    ASSERT_TRUE(inc);
    EXPECT_FALSE(inc->exclusive);
  }
  // Only the identifiers listed in c14nFor are taken; the variant of 1.1 with comments is not
  // among them, though that of 1.0 is.
  auto bad = c14nFor("http://www.w3.org/2006/12/xml-c14n11#WithComments", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unsupported canonicalization \"http://www.w3.org/2006/12/xml-c14n11#WithComments\"");
  // With comments or not, the bytes are the same.
  auto doc = Parse("<r><!--c-->t</r>");
  EXPECT_EQ(Canon(*c14nFor(kC14N10Comments, nullptr), *doc), "<r>t</r>");
}

std::string ReadFile(const std::filesystem::path& p) {
  return fsutil::ReadFile(p.string()).value();
}

// Returns the 32 raw bytes, not hex; the caller encodes both sides so that a mismatch is readable.
std::string SHA256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

constexpr std::string_view kDSig = "http://www.w3.org/2000/09/xmldsig#";

// The canonical form of the element a fixture's one signature references,
// by the reference's own last transform, with the signature left out.
struct Signed {
  std::string canonical;
  std::string digest;  // DigestValue, decoded
};
Signed SignedElement(const xmlNode& root) {
  const xmlNode* sig = nullptr;
  root.walk([&](const xmlNode& n) {
    // The test on sig keeps the first signature the walk meets.
    if (!sig && n.is(kDSig, "Signature")) sig = &n;
  });
  EXPECT_NE(sig, nullptr);
  if (!sig) return {};
  const xmlNode* ref = sig->child(kDSig, "SignedInfo")->child(kDSig, "Reference");
  // The reference is a fragment such as "#_a1"; dropping the '#' leaves the ID to look for.
  std::string id(ref->attr("URI").substr(1));
  const xmlNode* target = nullptr;
  root.walk([&](const xmlNode& n) {
    if (n.attr("ID") == id) target = &n;
  });
  EXPECT_NE(target, nullptr) << id;
  auto transforms = ref->child(kDSig, "Transforms")->elems(kDSig, "Transform");
  // The last transform is taken as the canonicalization. Removing the signature from the signed
  // element is done by passing sig as the node to omit.
  const xmlNode* last = transforms.back();
  auto m = c14nFor(last->attr("Algorithm"), last);
  EXPECT_TRUE(m) << m.error().message();
  Signed out;
  out.canonical = Canon(*m, *target, sig);
  out.digest = decodeBase64(ref->child(kDSig, "DigestValue")->content()).value();
  return out;
}

TEST(Canonicalize, SignedFixturesMatchTheirDigests) {
  int n = 0;
  for (const auto& f :
       std::filesystem::directory_iterator(testutil::SourcePath("internal/sso/testdata/saml"))) {
    if (f.path().extension() != ".xml") continue;
    auto root = Parse(ReadFile(f.path()));
    ASSERT_TRUE(root) << f.path();
    Signed s = SignedElement(*root);
    EXPECT_EQ(base::HexEncode(SHA256(s.canonical)), base::HexEncode(s.digest)) << f.path();
    n++;
  }
  // The exact count keeps the test from passing on an empty folder. It has to change whenever a
  // signed fixture is added or removed.
  EXPECT_EQ(n, 2);
}

// Run by testdata/oracle.sh, which puts xmllint's forms in the folder named.
TEST(C14NOracle, MatchesXmllint) {
  // Without the variable there is nothing to compare with, so an ordinary run skips this test.
  std::string dir = testutil::Env("ORVANEL_C14N_ORACLE_DIR");
  if (dir.empty()) GTEST_SKIP() << "run through testdata/oracle.sh";
  int n = 0;
  for (const auto& f :
       std::filesystem::directory_iterator(testutil::SourcePath("internal/sso/testdata/c14n"))) {
    auto root = Parse(ReadFile(f.path()));
    ASSERT_TRUE(root) << f.path();
    std::string stem = f.path().stem().string();
    EXPECT_EQ(Canon(kExc, *root), ReadFile(dir + "/" + stem + ".exc")) << stem << " exclusive";
    EXPECT_EQ(Canon(kInc, *root), ReadFile(dir + "/" + stem + ".inc")) << stem << " inclusive";
    n++;
  }
  EXPECT_GT(n, 0);
  // The signed element's bytes as xmlsec1 digested them, where it ran.
  for (const auto& f :
       std::filesystem::directory_iterator(testutil::SourcePath("internal/sso/testdata/saml"))) {
    std::string ref = dir + "/" + f.path().stem().string() + ".ref";
    // The .ref files are optional: a fixture without one is passed over, not failed.
    if (f.path().extension() != ".xml" || !std::filesystem::exists(ref)) continue;
    auto root = Parse(ReadFile(f.path()));
    ASSERT_TRUE(root);
    EXPECT_EQ(SignedElement(*root).canonical, ReadFile(ref)) << f.path();
  }
}

}  // namespace
}  // namespace orvanel::sso
