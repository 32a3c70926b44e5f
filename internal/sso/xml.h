// The XML reader every SAML document goes through: a small tree that keeps
// prefixes as written (namespaces are resolved on demand), refuses DOCTYPEs
// and every other declaration, documents over 1 MiB and nesting past 256.
// Walking, content and canonicalization never recurse, so no input can run
// the stack out.
//
//   auto root = sso::parseXML(body);             // or "malformed XML: ..." and the like
//   const sso::xmlNode* a = (*root)->child(kSAMLAssertion, "Assertion");
//   std::string id(a->attr("ID"));
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::sso {

// The namespace Namespaces in XML binds to the prefix xml.
inline constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr size_t kMaxXMLBytes = 1048576;
// libxml2's own bound without XML_PARSE_HUGE.
inline constexpr int kMaxXMLDepth = 256;

struct xmlAttr {
  std::string prefix;  // empty when unprefixed
  std::string local;
  std::string value;  // references replaced, white space normalised as XML 1.0 asks
};

// A declaration written on an element; an undeclaration of the default
// namespace (xmlns="") has an empty prefix and an empty uri.
struct xmlNS {
  std::string prefix;
  std::string uri;
};

struct xmlNode {
  enum : int { kElement = 0, kText = 1, kComment = 2, kPI = 3 };

  int kind = kElement;
  std::string prefix;
  std::string local;
  std::vector<xmlAttr> attrs;
  std::vector<xmlNS> ns;
  std::vector<std::unique_ptr<xmlNode>> children;
  xmlNode* parent = nullptr;  // not owned; none for the root parseXML gives
  std::string text;           // text, comment content or PI data
  std::string target;         // PI only

  // The URI bound to prefix here and whether it is declared; "xml" always is,
  // the empty prefix is too (bound to "" when no default is in scope).
  std::pair<std::string_view, bool> resolve(std::string_view prefix) const;
  bool is(std::string_view uri, std::string_view local) const;
  // Direct children only.
  const xmlNode* child(std::string_view uri, std::string_view local) const;
  std::vector<const xmlNode*> elems(std::string_view uri, std::string_view local) const;
  // Every text below, in document order, untrimmed.
  std::string content() const;
  // This element and every element below it, parents first.
  void walk(const std::function<void(const xmlNode&)>& visit) const;
  // The first unprefixed attribute of that name; empty when none.
  std::string_view attr(std::string_view name) const;
};

base::Result<std::unique_ptr<xmlNode>> parseXML(std::string_view data);

// White space (Unicode's set) dropped, then strict padded standard base64.
base::Result<std::string> decodeBase64(std::string_view text);

}  // namespace orvanel::sso
