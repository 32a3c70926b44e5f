/*
 * Feeds small documents and fixture files to parseXML, checks either the exact error sentence or
 * the tree that comes back, and then does the same for decodeBase64. ErrorOf folds both outcomes
 * into one string, so tables of document and expected text drive the refusal cases. Nest and
 * ReadFixture supply the inputs, and OnSmallStack repeats the deep ones on a thread with little
 * stack. The later cases look into the tree itself through child, resolve, attr, content and walk.
 * The nodes they hold are owned by the parsed root, which therefore stays in scope to the end of
 * the case.
 */
#include "internal/sso/xml.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso {
namespace {

// Success comes back as "(parsed)", which no refusal sentence equals, so one comparison covers
// accepted and refused documents alike.
std::string ErrorOf(std::string_view doc) {
  auto r = parseXML(doc);
  return r ? std::string("(parsed)") : r.error().message();
}

// Takes 7 bytes per level and puts the innermost element at exactly depth, counting the root as 1:
// Nest(2) is "<a><a></a></a>".
std::string Nest(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "<a>";
  for (int i = 0; i < depth; i++) s += "</a>";
  return s;
}

std::string ReadFixture(std::string_view name) {
  return fsutil::ReadFile(
             testutil::SourcePath("internal/sso/testdata/" + std::string(name)).string())
      .value();
}

// These two refusals come without the "malformed XML: " prefix that the other parse errors in the
// table below carry.
constexpr std::string_view kDirective =
    "the document has a DOCTYPE or another directive, which is refused";
constexpr std::string_view kOneRoot = "the document does not have exactly one root element";

// The rows pair near neighbours to pin where one message ends and another begins. An unclosed
// document names the innermost open element, b rather than p:a. A DOCTYPE counts as a directive
// even inside an element, yet the same characters in CDATA, a comment or a processing instruction
// are plain content. The last two rows sit on either side of the limit: 256 levels parse and 257
// do not.
TEST(ParseXML, Messages) {
  struct Case {
    std::string doc;
    std::string_view want;
  } cases[] = {
      {"", kOneRoot},
      {"<!-- c --> <?pi x?>", kOneRoot},
      {"<a/><b/>", kOneRoot},
      {"<a></b>", "malformed XML: unexpected end of b"},
      {"<a></b >", "malformed XML: unexpected end of b"},
      {"</a>", "malformed XML: unexpected end of a"},
      {"<a/></b>", "malformed XML: unexpected end of b"},
      {"<a>", "malformed XML: a is not closed"},
      {"<a x='1></a>", "malformed XML: Unescaped '<' not allowed in attributes values"},
      {" ", kOneRoot},
      {"<a/> <b/>", kOneRoot},
      {"<p:a xmlns:p='u'></p:b>", "malformed XML: unexpected end of p:b"},
      {"<p:a xmlns:p='u'><b>", "malformed XML: b is not closed"},
      {"<p:a xmlns:p='u'>", "malformed XML: p:a is not closed"},
      {"<a xmlns:p=''/>", "malformed XML: the prefix p is declared empty"},
      {"<a>&foo;</a>", "malformed XML: Entity 'foo' not defined"},
      {"<a><b><!DOCTYPE a></b></a>", kDirective},
      {"<!DOCTYPE a><a/>", kDirective},
      {"<a><![CDATA[<!DOCTYPE a>]]><!-- <!ENTITY --><?p <!x?></a>", "(parsed)"},
      {"<a x='1' x='2'/>", "malformed XML: Attribute x redefined"},
      {Nest(kMaxXMLDepth), "(parsed)"},
      {Nest(kMaxXMLDepth + 1), "malformed XML: the elements nest deeper than 256"},
  };
  for (const auto& c : cases) {
    // The document is cut to 80 bytes in the failure output because the nested ones run to about
    // 1800.
    EXPECT_EQ(ErrorOf(c.doc), c.want) << c.doc.substr(0, 80);
  }
}

TEST(ParseXML, HostileFixtures) {
  struct Case {
    std::string_view file;
    std::string_view want;
  } cases[] = {
      {"billion_laughs.xml", kDirective},
      {"parameter_entity.xml", kDirective},
      {"doctype_in_element.xml", kDirective},
      {"element_decl.xml", kDirective},
      {"external_file.xml", kDirective},
      {"version_1_1.xml", "malformed XML: XML version \"1.1\" is not read; only 1.0 is"},
      {"latin1.xml", "malformed XML: the encoding \"ISO-8859-1\" is not read; only UTF-8 is"},
      {"utf16_bom.xml", "malformed XML: the document is not in UTF-8"},
      {"invalid_utf8.xml",
       "malformed XML: Input is not proper UTF-8, indicate encoding ! Bytes: 0xC3 0x28 0x3C 0x2F"},
      {"empty_prefix.xml", "malformed XML: the prefix p is declared empty"},
      {"two_roots.xml", kOneRoot},
  };
  for (const auto& c : cases) {
    std::string doc = ReadFixture(std::string("hostile/") + std::string(c.file));
    // An empty document is refused with kOneRoot, the very sentence two_roots.xml expects, so a
    // blank fixture could pass unnoticed without this check.
    ASSERT_FALSE(doc.empty()) << c.file;
    EXPECT_EQ(ErrorOf(doc), c.want) << c.file;
  }
}

// A listener that counts the connections it was offered.
TEST(ParseXML, ExternalEntityOverHTTPConnectsNowhere) {
  // The listener has to exist before the document is built, since its port is written into the
  // entity's address. A parser that fetched the entity would then show up as a pending connection.
  testutil::Listening offered;
  ASSERT_TRUE(offered.ok()) << offered.error();
  std::string doc = ReadFixture("hostile/external_http.xml.in");
  std::string port = std::to_string(offered.port());
  // The marker is 6 bytes long and a port is digits only, so each round removes one marker and the
  // loop ends when none is left.
  for (size_t at; (at = doc.find("@PORT@")) != std::string::npos;) doc.replace(at, 6, port);
  EXPECT_EQ(ErrorOf(doc), kDirective);
  // Without O_NONBLOCK the accept below would wait for ever in the expected case, where nobody has
  // connected; with it accept returns -1 and the loop stops.
  fcntl(offered.fd(), F_SETFL, O_NONBLOCK);
  int accepted = 0;
  while (int c = accept(offered.fd(), nullptr, nullptr)) {
    if (c < 0) break;
    accepted++;
    close(c);
  }
  EXPECT_EQ(accepted, 0);
}

TEST(ParseXML, SizeLimit) {
  // The two tags take 3 + 4 = 7 bytes, so the text fills the document to exactly 1048576 bytes,
  // which is still accepted. The byte inserted at offset 3, just after the start tag, makes it one
  // too many.
  std::string doc = "<a>" + std::string(kMaxXMLBytes - 7, 'x') + "</a>";
  ASSERT_EQ(doc.size(), kMaxXMLBytes);
  EXPECT_EQ(ErrorOf(doc), "(parsed)");
  doc.insert(3, "x");
  EXPECT_EQ(ErrorOf(doc), "the document is larger than 1 MiB");
}

// Runs f on a thread with a 256 KiB stack, as a small worker might have.
std::string OnSmallStack(std::function<std::string()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // The job lives on the caller's stack and the thread works on it through a pointer. That holds
  // because pthread_join comes before the function returns, and the join also makes out readable
  // here.
  struct Job {
    std::function<std::string()> f;
    std::string out;
  } job{std::move(f), ""};
  pthread_t t;
  EXPECT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->out = j->f();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return job.out;
}

TEST(ParseXML, NestingBombOnSmallStack) {
  // As many start tags as fit under the size limit: 349525 of them make 1048575 bytes. The size
  // check therefore lets the document through and the depth check has to stop it.
  std::string bomb;
  while (bomb.size() + 3 <= kMaxXMLBytes) bomb += "<a>";
  EXPECT_EQ(OnSmallStack([&] { return ErrorOf(bomb); }),
            "malformed XML: the elements nest deeper than 256");
  // A tree just inside the depth limit is built, walked, read and destroyed on the small stack, so
  // recursion in one of those steps would show here too.
  std::string deep = Nest(255);
  EXPECT_EQ(OnSmallStack([&] {
              auto root = parseXML(deep);
              if (!root) return root.error().message();
              int n = 0;
              (*root)->walk([&](const xmlNode&) { n++; });
              return std::to_string(n) + " " + std::to_string((*root)->content().size());
            }),
            "255 0");
}

TEST(ParseXML, Tree) {
  auto root = parseXML(
      "<?xml version='1.0' encoding='utf-8'?><!-- top --><?top x?>\n"
      "<r a='1'>x<![CDATA[<y>]]>z<!--c-->w<?p data?><e/>\r\n</r>\n<!-- after -->");
  ASSERT_TRUE(root) << root.error().message();
  const xmlNode& r = **root;
  EXPECT_EQ(r.parent, nullptr);
  // The six are text, comment, text "w", processing instruction, element e and text. CDATA joins
  // the text on both sides of it into one node, while a comment or an instruction splits it. What
  // stands before and after the root is not among its children.
  ASSERT_EQ(r.children.size(), 6u);
  EXPECT_EQ(r.children[0]->kind, xmlNode::kText);
  EXPECT_EQ(r.children[0]->text, "x<y>z");
  EXPECT_EQ(r.children[1]->kind, xmlNode::kComment);
  EXPECT_EQ(r.children[1]->text, "c");
  EXPECT_EQ(r.children[3]->kind, xmlNode::kPI);
  EXPECT_EQ(r.children[3]->target, "p");
  EXPECT_EQ(r.children[3]->text, "data");
  // The source has a carriage return and a line feed here; XML line-end handling leaves a single
  // line feed.
  EXPECT_EQ(r.children[5]->text, "\n");
  EXPECT_EQ(r.content(), "x<y>zw\n");
  EXPECT_EQ(r.children[4]->parent, &r);
}

TEST(ParseXML, Namespaces) {
  auto root =
      parseXML("<r xmlns='urn:d' xmlns:p='urn:p'><p:m><i xmlns:q='urn:q' q:x='1'/></p:m></r>");
  ASSERT_TRUE(root);
  const xmlNode& r = **root;
  const xmlNode* m = r.child("urn:p", "m");
  ASSERT_NE(m, nullptr);
  // The element is written p:m, so its namespace is urn:p; the default namespace applies to
  // unprefixed names alone.
  EXPECT_EQ(r.child("urn:d", "m"), nullptr);
  const xmlNode& i = *m->children[0];
  // The name i has no prefix and takes urn:d from two levels up, across p:m, which declares
  // nothing.
  EXPECT_TRUE(i.is("urn:d", "i"));
  EXPECT_EQ(i.resolve("xml"), std::make_pair(kXMLNamespace, true));
  EXPECT_EQ(r.resolve("xml"), std::make_pair(kXMLNamespace, true));
  // The prefix q is declared on i, below r, and a lookup goes towards the root, so r does not see
  // it.
  EXPECT_EQ(r.resolve("q"), std::make_pair(std::string_view(), false));
  EXPECT_EQ(i.resolve("q").first, "urn:q");
  // The xmlns:q declaration is kept in ns, which leaves q:x as the sole attribute.
  ASSERT_EQ(i.attrs.size(), 1u);
  EXPECT_EQ(i.attrs[0].prefix, "q");
  EXPECT_EQ(r.elems("urn:p", "m").size(), 1u);

  auto undecl = parseXML("<r xmlns='urn:d'><c xmlns=''/></r>");
  ASSERT_TRUE(undecl);
  const xmlNode& c = *(*undecl)->children[0];
  // The undeclaration is stored as an entry of its own, because it must hide urn:d from the
  // parent; without the entry the lookup would go on upwards.
  ASSERT_EQ(c.ns.size(), 1u);
  EXPECT_EQ(c.ns[0].prefix, "");
  EXPECT_EQ(c.ns[0].uri, "");
  EXPECT_EQ(c.resolve(""), std::make_pair(std::string_view(), true));
  EXPECT_TRUE(c.is("", "c"));

  // An undeclared prefix is read; canonicalization refuses it.
  auto loose = parseXML("<u:r/>");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ((*loose)->prefix, "u");
}

TEST(ParseXML, AttrAndWhiteSpace) {
  // The prefixed p:ID stands first on purpose: attr must pass over it and find the plain ID behind
  // it.
  auto root = parseXML("<r xmlns:p='urn:p' p:ID='x' ID='y' v='a\tb\nc&#9;d&amp;'/>");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->attr("ID"), "y");
  // A literal tab or line feed is a space (XML 1.0 3.3.3); a reference stays.
  EXPECT_EQ((*root)->attr("v"), "a b c\td&");
  auto only = parseXML("<r xmlns:p='urn:p' p:ID='x'/>");
  EXPECT_EQ((*only)->attr("ID"), "");
}

TEST(ParseXML, Walk) {
  auto root = parseXML("<a>t<b><c/></b><!--x--><d/></a>");
  ASSERT_TRUE(root);
  std::string seen;
  (*root)->walk([&](const xmlNode& n) { seen += n.local; });
  // Document order with parents first: b's child c comes before b's sibling d, and the text and
  // the comment add nothing.
  EXPECT_EQ(seen, "abcd");
}

// The white space rows include an em space and a no-break space, written as their UTF-8 bytes. The
// refused rows lack the padding, have a pad in the middle, or use - and _ from the URL alphabet.
TEST(DecodeBase64, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {" \t\n\xe2\x80\x83", true, ""},
      {"aGVs\nbG8=", true, "hello"},
      {"aGVs bG8=\xc2\xa0", true, "hello"},
      {"aGVsbG8", false, ""},
      {"aG=VsbG8=", false, ""},
      {"aGVsbG8-", false, ""},
      {"_GVsbG8=", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // 300 characters are 75 full groups of four, so no padding is needed. The wrapped form has four
  // lines of 64 and one of 44, each ended by CR LF, and must decode to the same bytes.
  std::string long_text(300, 'A');
  std::string broken;
  for (size_t i = 0; i < long_text.size(); i += 64) broken += long_text.substr(i, 64) + "\r\n";
  EXPECT_EQ(decodeBase64(broken).value(), decodeBase64(long_text).value());
}

}  // namespace
}  // namespace orvanel::sso
