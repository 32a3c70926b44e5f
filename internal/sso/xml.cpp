#include "internal/sso/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <mutex>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/sso/c14n.h"

namespace orvanel::sso {
namespace {

constexpr std::string_view kDirective =
    "the document has a DOCTYPE or another directive, which is refused";
constexpr std::string_view kOneRoot = "the document does not have exactly one root element";

std::string_view View(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Every "<!" that does not open a comment or a CDATA section is a DOCTYPE or
// another declaration. libxml2 reports one inside an element as a mere bad
// tag name, so the bytes are looked at first; "<" cannot stand in text or
// attribute values, so only comments, CDATA and PIs need skipping.
bool HasDirective(std::string_view d) {
  size_t i = 0;
  while ((i = d.find('<', i)) != std::string_view::npos) {
    std::string_view rest = d.substr(i);
    size_t end = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      end = d.find("-->", i + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      end = d.find("]]>", i + 9);
    } else if (rest.starts_with("<?")) {
      end = d.find("?>", i + 2);
    } else if (rest.starts_with("<!")) {
      return true;
    } else {
      i++;
      continue;
    }
    if (end == std::string_view::npos) return false;  // unterminated: the tokenizer says so
    i = end + 1;
  }
  return false;
}

struct Reader {
  xmlParserCtxtPtr ctxt = nullptr;
  xmlNode doc;  // the document node: no name, the root is its one element child
  xmlNode* cur = &doc;
  int depth = 0;
  bool failed = false;
  std::string message;  // ours, complete
  std::string cause;    // libxml2's text, for "malformed XML: %w"

  void Stop(std::string msg) {
    if (failed) return;
    failed = true;
    message = std::move(msg);
    xmlStopParser(ctxt);
  }
  void Append(std::unique_ptr<xmlNode> n) {
    n->parent = cur;
    cur->children.push_back(std::move(n));
  }
};

Reader* R(void* ctx) { return static_cast<Reader*>(ctx); }

void Refuse(void* ctx) { R(ctx)->Stop(std::string(kDirective)); }
void OnSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { Refuse(ctx); }
void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  Refuse(ctx);
}
// Nothing is ever declared (the subset callbacks stop first), so every
// reference past the predefined five stays libxml2's "not defined" error.
xmlEntityPtr OnGetEntity(void*, const xmlChar*) { return nullptr; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Called after the XML declaration: libxml2 would read another version and
// convert another encoding without a word.
void OnStartDocument(void* ctx) {
  Reader* r = R(ctx);
  std::string_view version = View(r->ctxt->version);
  if (!version.empty() && version != "1.0") {
    r->Stop("malformed XML: XML version " + base::Quote(version) + " is not read; only 1.0 is");
    return;
  }
  for (std::string_view enc :
       {View(r->ctxt->encoding), View(r->ctxt->input ? r->ctxt->input->encoding : nullptr)}) {
    if (!enc.empty() && !EqualFold(enc, "UTF-8")) {
      r->Stop("malformed XML: the encoding " + base::Quote(enc) + " is not read; only UTF-8 is");
      return;
    }
  }
}

// Without entity replacement (never turned on) libxml2 hands an ampersand in
// an attribute value (a namespace declaration's too) on as "&#38;", and a
// lone "&" cannot reach it otherwise.
std::string AttrValue(const xmlChar* begin, const xmlChar* end) {
  std::string_view v(reinterpret_cast<const char*>(begin), end - begin);
  if (v.find('&') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    out += v[i];
    if (v[i] == '&' && v.substr(i).starts_with("&#38;")) i += 4;
  }
  return out;
}

void OnStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int nb_ns,
             const xmlChar** namespaces, int nb_attrs, int, const xmlChar** attrs) {
  Reader* r = R(ctx);
  if (r->failed) return;
  if (++r->depth > kMaxXMLDepth) {
    r->Stop("malformed XML: the elements nest deeper than 256");
    return;
  }
  auto n = std::make_unique<xmlNode>();
  n->prefix = View(prefix);
  n->local = View(local);
  n->ns.reserve(nb_ns);
  for (int i = 0; i < nb_ns; i++) {
    std::string_view p = View(namespaces[2 * i]), uri = View(namespaces[2 * i + 1]);
    if (!p.empty() && uri.empty()) {
      r->Stop("malformed XML: the prefix " + std::string(p) + " is declared empty");
      return;
    }
    n->ns.push_back({std::string(p), AttrValue(namespaces[2 * i + 1], namespaces[2 * i + 1] + uri.size())});
  }
  n->attrs.reserve(nb_attrs);
  for (int i = 0; i < nb_attrs; i++) {
    const xmlChar** a = attrs + 5 * i;  // local, prefix, URI, value, end
    n->attrs.push_back({std::string(View(a[1])), std::string(View(a[0])), AttrValue(a[3], a[4])});
  }
  xmlNode* raw = n.get();
  r->Append(std::move(n));
  r->cur = raw;
}

void OnEnd(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
  Reader* r = R(ctx);
  if (r->failed) return;
  // libxml2 matches end tags itself; this keeps the tree honest if it did not.
  if (r->cur == &r->doc || r->cur->local != View(local) || r->cur->prefix != View(prefix)) {
    r->Stop("malformed XML: unexpected end of " + qname(View(prefix), View(local)));
    return;
  }
  r->depth--;
  r->cur = r->cur->parent;
}

void OnText(void* ctx, const xmlChar* ch, int len) {
  Reader* r = R(ctx);
  if (r->failed || r->cur == &r->doc) return;
  auto& kids = r->cur->children;
  if (!kids.empty() && kids.back()->kind == xmlNode::kText) {
    kids.back()->text.append(reinterpret_cast<const char*>(ch), len);
    return;
  }
  auto n = std::make_unique<xmlNode>();
  n->kind = xmlNode::kText;
  n->text.assign(reinterpret_cast<const char*>(ch), len);
  r->Append(std::move(n));
}

void OnComment(void* ctx, const xmlChar* value) {
  Reader* r = R(ctx);
  if (r->failed || r->cur == &r->doc) return;
  auto n = std::make_unique<xmlNode>();
  n->kind = xmlNode::kComment;
  n->text = View(value);
  r->Append(std::move(n));
}

void OnPI(void* ctx, const xmlChar* target, const xmlChar* data) {
  Reader* r = R(ctx);
  if (r->failed || r->cur == &r->doc || View(target) == "xml") return;
  auto n = std::make_unique<xmlNode>();
  n->kind = xmlNode::kPI;
  n->target = View(target);
  n->text = View(data);
  r->Append(std::move(n));
}

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';  // libxml2 puts the offending bytes on a second line
  }
  return s;
}

// The input from where the parser stands.
std::string_view Here(xmlParserCtxtPtr ctxt) {
  if (!ctxt->input || !ctxt->input->cur || !ctxt->input->end) return {};
  return std::string_view(reinterpret_cast<const char*>(ctxt->input->cur),
                          ctxt->input->end - ctxt->input->cur);
}

// libxml2's texts name the open element, not the end tag: the end tag's name
// is read from the input, where the parser stands on "</" or just past it.
std::string EndTagName(xmlParserCtxtPtr ctxt) {
  if (!ctxt->input || !ctxt->input->cur || !ctxt->input->base) return "";
  std::string_view here = Here(ctxt);
  const char* cur = reinterpret_cast<const char*>(ctxt->input->cur);
  const char* base = reinterpret_cast<const char*>(ctxt->input->base);
  const char* end = cur + here.size();
  const char* p = cur;
  if (!here.starts_with("</")) {
    while (p > base && p[-1] != '<' && cur - p < 1024) p--;
    if (p <= base || *p != '/') return "";
  } else {
    p++;
  }
  p++;
  const char* q = p;
  while (q < end && *q != '>' && *q != ' ' && *q != '\t' && *q != '\n' && *q != '\r') q++;
  return std::string(p, q);
}

// Whether the parser stands on an end tag's "</" or just past its "<".
bool AtEndTag(xmlParserCtxtPtr ctxt) {
  std::string_view here = Here(ctxt);
  if (here.starts_with("</")) return true;
  return here.starts_with("/") && reinterpret_cast<const char*>(ctxt->input->base) < here.data() &&
         here.data()[-1] == '<';
}

void OnError(void* ctx, xmlErrorPtr err) {
  Reader* r = R(ctx);
  if (r->failed || !err) return;
  if (err->domain == XML_FROM_NAMESPACE) {
    // An undeclared prefix is canonicalization's to refuse; a prefix declared
    // empty is dropped by libxml2, which must not pass quietly.
    if (err->code == XML_NS_ERR_UNDEFINED_NAMESPACE || err->level == XML_ERR_WARNING) return;
    if (err->code == XML_NS_ERR_XML_NAMESPACE && err->str1 &&
        std::strstr(err->message, "Empty XML namespace")) {
      r->Stop("malformed XML: the prefix " +
              std::string(View(reinterpret_cast<const xmlChar*>(err->str1))) +
              " is declared empty");
      return;
    }
    r->Stop("malformed XML: " + Trimmed(err->message));
    return;
  }
  if (err->level == XML_ERR_WARNING) return;
  switch (err->code) {
    case XML_ERR_DOCUMENT_EMPTY:
    case XML_ERR_DOCUMENT_END:
      if (r->cur != &r->doc) {
        r->Stop("malformed XML: " + qname(r->cur->prefix, r->cur->local) + " is not closed");
        return;
      }
      if (std::string name; AtEndTag(r->ctxt) && !(name = EndTagName(r->ctxt)).empty()) {
        r->Stop("malformed XML: unexpected end of " + name);
        return;
      }
      // A second element at the top, or none at all; other stray content
      // (text after the root) stays libxml2's complaint.
      if (std::string_view here = Here(r->ctxt);
          r->doc.children.empty() || err->code == XML_ERR_DOCUMENT_EMPTY ||
          (here.size() > 1 && here[0] == '<' && here[1] != '/')) {
        r->Stop(std::string(kOneRoot));
        return;
      }
      break;
    case XML_ERR_TAG_NAME_MISMATCH:
    case XML_ERR_LTSLASH_REQUIRED:
    case XML_ERR_GT_REQUIRED:
      if (std::string name = EndTagName(r->ctxt);
          !name.empty() && err->code == XML_ERR_TAG_NAME_MISMATCH) {
        r->Stop("malformed XML: unexpected end of " + name);
        return;
      }
      break;
    case XML_ERR_TAG_NOT_FINISHED:
      if (r->cur != &r->doc) {
        r->Stop("malformed XML: " + qname(r->cur->prefix, r->cur->local) + " is not closed");
        return;
      }
      break;
    case XML_ERR_NAME_REQUIRED:  // "</" where a start tag must come
      if (std::string name;
          r->cur == &r->doc && AtEndTag(r->ctxt) && !(name = EndTagName(r->ctxt)).empty()) {
        r->Stop("malformed XML: unexpected end of " + name);
        return;
      }
      break;
    default:
      break;
  }
  r->failed = true;
  r->cause = Trimmed(err->message);
  xmlStopParser(r->ctxt);
}

xmlSAXHandler MakeHandler() {
  xmlSAXHandler h;
  std::memset(&h, 0, sizeof h);
  h.initialized = XML_SAX2_MAGIC;
  h.internalSubset = OnSubset;
  h.externalSubset = OnSubset;
  h.entityDecl = OnEntityDecl;
  h.getEntity = OnGetEntity;
  h.getParameterEntity = OnGetEntity;
  h.startDocument = OnStartDocument;
  h.startElementNs = OnStart;
  h.endElementNs = OnEnd;
  h.characters = OnText;
  h.ignorableWhitespace = OnText;
  h.cdataBlock = OnText;
  h.comment = OnComment;
  h.processingInstruction = OnPI;
  h.serror = OnError;
  return h;
}

struct CtxtFree {
  void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

base::Result<std::unique_ptr<xmlNode>> parseXML(std::string_view data) {
  if (data.size() > kMaxXMLBytes) return base::Fail("the document is larger than 1 MiB");
  if (HasDirective(data)) return base::Fail(std::string(kDirective));
  // libxml2 would detect UTF-16, UCS-4 or EBCDIC and convert them.
  if (data.size() >= 2) {
    xmlCharEncoding enc = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(data.data()),
                                                static_cast<int>(std::min<size_t>(data.size(), 4)));
    if (enc != XML_CHAR_ENCODING_NONE && enc != XML_CHAR_ENCODING_UTF8) {
      return base::Fail("malformed XML: the document is not in UTF-8");
    }
  }
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  static const xmlSAXHandler handler = MakeHandler();

  Reader r;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
      xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handler), &r, nullptr, 0, nullptr));
  if (!ctxt) return base::Fail("malformed XML: the parser could not start");
  r.ctxt = ctxt.get();
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET);
  // The push parser does not look at fewer than four bytes at all. Blanks at
  // the end change nothing: they stand after the root or the document fails.
  std::string padded;
  if (data.size() < 4) {
    padded = std::string(data) + std::string(4 - data.size(), ' ');
    data = padded;
  }
  xmlParseChunk(ctxt.get(), data.data(), static_cast<int>(data.size()), 1);
  if (!r.failed && !ctxt->wellFormed) {
    r.failed = true;
    r.cause = "the document is not well-formed";
  }
  if (r.failed) {
    if (!r.message.empty()) return base::Fail(std::move(r.message));
    return base::Fail(base::Error(std::move(r.cause)).Wrapped("malformed XML"));
  }
  if (r.cur != &r.doc) {
    return base::Fail("malformed XML: " + qname(r.cur->prefix, r.cur->local) + " is not closed");
  }
  std::unique_ptr<xmlNode> root;
  for (auto& c : r.doc.children) {
    if (c->kind != xmlNode::kElement) continue;
    if (root) return base::Fail(std::string(kOneRoot));
    root = std::move(c);
  }
  if (!root) return base::Fail(std::string(kOneRoot));
  root->parent = nullptr;
  return root;
}

std::pair<std::string_view, bool> xmlNode::resolve(std::string_view p) const {
  if (p == "xml") return {kXMLNamespace, true};
  for (const xmlNode* n = this; n; n = n->parent) {
    for (const auto& d : n->ns) {
      if (d.prefix == p) return {d.uri, true};
    }
  }
  return {std::string_view(), p.empty()};
}

bool xmlNode::is(std::string_view uri, std::string_view name) const {
  if (kind != kElement || local != name) return false;
  auto [u, declared] = resolve(prefix);
  return declared && u == uri;
}

const xmlNode* xmlNode::child(std::string_view uri, std::string_view name) const {
  for (const auto& c : children) {
    if (c->is(uri, name)) return c.get();
  }
  return nullptr;
}

std::vector<const xmlNode*> xmlNode::elems(std::string_view uri, std::string_view name) const {
  std::vector<const xmlNode*> out;
  for (const auto& c : children) {
    if (c->is(uri, name)) out.push_back(c.get());
  }
  return out;
}

namespace {

// Pre-order over the subtree with an explicit stack of (element, next child).
template <typename F>
void Visit(const xmlNode& top, F&& f) {
  if (top.kind != xmlNode::kElement) return;
  std::vector<std::pair<const xmlNode*, size_t>> stack{{&top, 0}};
  f(top);
  while (!stack.empty()) {
    auto& [n, i] = stack.back();
    if (i == n->children.size()) {
      stack.pop_back();
      continue;
    }
    const xmlNode* c = n->children[i++].get();
    f(*c);
    if (c->kind == xmlNode::kElement) stack.push_back({c, 0});
  }
}

}  // namespace

std::string xmlNode::content() const {
  std::string out;
  if (kind == kText) return text;
  Visit(*this, [&](const xmlNode& n) {
    if (n.kind == kText) out += n.text;
  });
  return out;
}

void xmlNode::walk(const std::function<void(const xmlNode&)>& visit) const {
  Visit(*this, [&](const xmlNode& n) {
    if (n.kind == kElement) visit(n);
  });
}

std::string_view xmlNode::attr(std::string_view name) const {
  for (const auto& a : attrs) {
    if (a.prefix.empty() && a.local == name) return a.value;
  }
  return {};
}

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!base::IsASCIISpace(static_cast<char>(c))) clean += static_cast<char>(c);
      i++;
      continue;
    }
    size_t w = 0;
    char32_t r = base::DecodeRune(text.substr(i), &w);
    if (!base::IsSpace(r)) clean.append(text.substr(i, w));
    i += w ? w : 1;
  }
  return base::Base64Decode(clean, base::Base64::kStd, true);
}

}  // namespace orvanel::sso
