/*
 * Turns a parsed element into canonical XML bytes and holds the escaping shared with callers that
 * build XML by hand. c14nFor maps an algorithm identifier to settings, and canonicalize runs one
 * c14nWriter with them. Write walks the tree and calls Start for each element, which picks, sorts
 * and writes the declarations and attributes. The two share rendered_, the bindings already
 * visible in the output: Start pushes what it wrote and Write cuts the stack back when the element
 * ends. An undeclared prefix stops the walk, and no partial bytes are returned.
 */
#include "internal/sso/c14n.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/text.h"

namespace orvanel::sso {
namespace {

using Table = std::array<const char*, 256>;

// A null entry means the byte is copied as it is. Text escapes '>' but leaves quotes, tabs and
// newlines alone; attribute values do the reverse.
constexpr Table MakeTable(bool attr) {
  Table t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['\r'] = "&#xD;";
  if (attr) {
    t['"'] = "&quot;";
    t['\t'] = "&#x9;";
    t['\n'] = "&#xA;";
  } else {
    t['>'] = "&gt;";
  }
  return t;
}

constexpr Table kText = MakeTable(false);
constexpr Table kAttr = MakeTable(true);

// Copies unescaped stretches in one piece; run is where the pending stretch begins. For "a<b" the
// '<' at 1 appends "a" and then "&lt;", run becomes 2, and the last append adds "b".
void Escape(std::string& out, std::string_view s, const Table& t) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // Without the cast, a UTF-8 byte of 0x80 or above would be a negative index where char is
    // signed.
    const char* rep = t[static_cast<unsigned char>(s[i])];
    if (!rep) continue;
    out.append(s.data() + run, i - run);
    out += rep;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendQName(std::string& out, std::string_view prefix, std::string_view local) {
  if (!prefix.empty()) {
    out += prefix;
    out += ':';
  }
  out += local;
}

base::Error Undeclared(std::string_view prefix) {
  return base::Error("the prefix " + base::Quote(prefix) + " is not declared");
}

// uri stays empty for an attribute without a prefix, which is what sorts those first.
struct sortable {
  std::string_view uri;
  const xmlAttr* attr;
};

// One canonicalization in progress. The rendered namespaces are a stack of
// bindings searched from the top; an element's are popped when it ends,
// which is the same as each element copying its parent's map.
class c14nWriter {
 public:
  // Keeps a reference and a pointer, so the settings and the tree must outlive the writer.
  c14nWriter(const c14n& m, const xmlNode* omit) : m_(m), omit_(omit) {}

  // The walk uses its own stack instead of recursion, so deep nesting does not use up the call
  // stack. Leaving out the top element itself gives empty output, not an error.
  base::Status Write(const xmlNode& top) {
    if (&top == omit_) return base::kOk;
    struct Frame {
      const xmlNode* n;
      size_t next;
      size_t rendered;  // size of rendered_ before the element's declarations
    };
    std::vector<Frame> stack;
    // Taken before Start, which pushes the element's own declarations; taken later, they would
    // stay in force for its siblings.
    size_t mark = rendered_.size();
    if (auto st = Start(top, true); !st) return st;
    stack.push_back({&top, 0, mark});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.n->children.size()) {
        out_ += "</";
        AppendQName(out_, f.n->prefix, f.n->local);
        out_ += '>';
        rendered_.resize(f.rendered);
        stack.pop_back();
        continue;
      }
      // f.next moves on before the push below, which may reallocate the stack and leave f
      // dangling. c refers to the tree, so it stays valid.
      const xmlNode& c = *f.n->children[f.next++];
      switch (c.kind) {
        case xmlNode::kElement: {
          if (&c == omit_) break;
          size_t before = rendered_.size();
          if (auto st = Start(c, false); !st) return st;
          stack.push_back({&c, 0, before});
          break;
        }
        case xmlNode::kText:
          Escape(out_, c.text, kText);
          break;
        case xmlNode::kPI:
          out_ += "<?";
          out_ += c.target;
          if (!c.text.empty()) {
            out_ += ' ';
            out_ += c.text;
          }
          out_ += "?>";
          break;
        default:
          break;  // comments are never written
      }
    }
    return base::kOk;
  }

  std::string Take() { return std::move(out_); }

 private:
  // Searches from the top, so the nearest ancestor's binding wins. A prefix not yet written gives
  // an empty URI, which is why xmlns="" appears only below an element that wrote a non-empty
  // default.
  std::string_view Rendered(std::string_view prefix) const {
    for (size_t i = rendered_.size(); i-- > 0;) {
      if (rendered_[i].first == prefix) return rendered_[i].second;
    }
    return {};
  }

  void Consider(std::vector<std::string_view>& set, std::string_view p) {
    if (std::find(set.begin(), set.end(), p) == set.end()) set.push_back(p);
  }

  // The start tag of e with its declarations and attributes; pushes the
  // declarations it wrote onto rendered_.
  base::Status Start(const xmlNode& e, bool top) {
    std::vector<std::string_view> prefixes;
    // Exclusive form takes just the prefixes the tag itself uses. An attribute without a prefix is
    // in no namespace, so it does not bring in the default one.
    if (m_.exclusive) {
      Consider(prefixes, e.prefix);
      for (const auto& a : e.attrs) {
        if (!a.prefix.empty() && a.prefix != "xml") Consider(prefixes, a.prefix);
      }
      for (const auto& p : m_.inclusive) {
        std::string_view q = p == "#default" ? std::string_view() : std::string_view(p);
        // A listed prefix with no declaration in scope is passed over here; added to the set, it
        // would fail as undeclared below.
        if (q.empty() || q == "xml" || e.resolve(q).second) Consider(prefixes, q);
      }
    } else {
      // Inclusive form gathers the prefixes of e and its ancestors. Only names are collected,
      // because e.resolve below finds the binding in force. The element's own prefix is added so
      // that an undeclared one is reported.
      for (const xmlNode* n = &e; n; n = n->parent) {
        for (const auto& d : n->ns) Consider(prefixes, d.prefix);
      }
      Consider(prefixes, e.prefix);
    }
    std::vector<std::pair<std::string_view, std::string_view>> decls;
    for (std::string_view p : prefixes) {
      if (p == "xml") continue;
      auto [uri, declared] = e.resolve(p);
      if (!declared) return std::unexpected(Undeclared(p));
      // Skips a declaration the output already has: inside s:r bound to urn:s, a child repeating
      // xmlns:s='urn:s' writes nothing.
      if (uri != Rendered(p)) decls.push_back({p, uri});
    }
    // Pairs sort by prefix first, so the default namespace, with its empty prefix, comes before
    // the others.
    std::sort(decls.begin(), decls.end());

    std::vector<sortable> attrs;
    attrs.reserve(e.attrs.size());
    for (const auto& a : e.attrs) attrs.push_back({{}, &a});
    // A subset written inclusively inherits the xml: attributes of its ancestors. The walk goes
    // outward and skips names already present, so the nearest value wins: xml:lang 'de' on the
    // element hides 'en' on its parent. Below the top, the ancestors inside the subset are in the
    // output themselves.
    if (top && !m_.exclusive) {
      for (const xmlNode* n = e.parent; n; n = n->parent) {
        for (const auto& a : n->attrs) {
          if (a.prefix != "xml") continue;
          bool present = std::any_of(attrs.begin(), attrs.end(), [&](const sortable& s) {
            return s.attr->prefix == "xml" && s.attr->local == a.local;
          });
          if (!present) attrs.push_back({{}, &a});
        }
      }
    }
    for (auto& s : attrs) {
      if (s.attr->prefix.empty()) continue;
      auto [uri, declared] = e.resolve(s.attr->prefix);
      if (!declared) return std::unexpected(Undeclared(s.attr->prefix));
      s.uri = uri;
    }
    // Orders by namespace URI, not by prefix: z:k bound to urn:a comes before a:k bound to urn:b.
    std::stable_sort(attrs.begin(), attrs.end(), [](const sortable& a, const sortable& b) {
      if (a.uri != b.uri) return a.uri < b.uri;
      return a.attr->local < b.attr->local;
    });

    out_ += '<';
    AppendQName(out_, e.prefix, e.local);
    for (const auto& [p, uri] : decls) {
      out_ += " xmlns";
      if (!p.empty()) {
        out_ += ':';
        out_ += p;
      }
      out_ += "=\"";
      Escape(out_, uri, kAttr);
      out_ += '"';
      rendered_.push_back({p, uri});
    }
    for (const auto& s : attrs) {
      out_ += ' ';
      AppendQName(out_, s.attr->prefix, s.attr->local);
      out_ += "=\"";
      Escape(out_, s.attr->value, kAttr);
      out_ += '"';
    }
    out_ += '>';
    return base::kOk;
  }

  const c14n& m_;
  const xmlNode* omit_;
  std::vector<std::pair<std::string_view, std::string_view>> rendered_;
  std::string out_;
};

}  // namespace

base::Result<std::string> c14n::canonicalize(const xmlNode& e, const xmlNode* omit) const {
  c14nWriter w(*this, omit);
  if (auto st = w.Write(e); !st) return std::unexpected(std::move(st).error());
  return w.Take();
}

base::Result<c14n> c14nFor(std::string_view alg, const xmlNode* method) {
  // The inclusive methods take no prefix list, so method is not looked at.
  if (alg == kC14N10 || alg == kC14N10Comments || alg == kC14N11) return c14n{false, {}};
  if (alg != kExcC14N && alg != kExcC14NComments) {
    return base::Fail("unsupported canonicalization " + base::Quote(alg));
  }
  c14n m{true, {}};
  const xmlNode* in = method ? method->child(kExcC14N, "InclusiveNamespaces") : nullptr;
  if (!in) return m;
  std::string_view list = in->attr("PrefixList");
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && base::IsASCIISpace(list[i])) i++;
    size_t j = i;
    while (j < list.size() && !base::IsASCIISpace(list[j])) j++;
    // The test drops the empty piece that trailing white space would leave, which would otherwise
    // count as the default namespace.
    if (j > i) m.inclusive.emplace_back(list.substr(i, j - i));
    i = j;
  }
  return m;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Escape(out, s, kText);
  return out;
}

std::string escapeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Escape(out, s, kAttr);
  return out;
}

std::string qname(std::string_view prefix, std::string_view local) {
  std::string out;
  AppendQName(out, prefix, local);
  return out;
}

}  // namespace orvanel::sso
