// The canonical byte form of an element, the bytes XML signatures are made
// over: Exclusive XML Canonicalization 1.0, and Canonical XML 1.0 and 1.1
// (written alike). Comments are never written, whichever method is named.
// Also the escaping every SAML message the engine writes goes through.
//
//   auto m = sso::c14nFor(alg, method_element);   // "unsupported canonicalization ..."
//   auto bytes = m->canonicalize(*assertion, signature);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sso/xml.h"

namespace orvanel::sso {

inline constexpr std::string_view kC14N10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr std::string_view kC14N10Comments =
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";
inline constexpr std::string_view kC14N11 = "http://www.w3.org/2006/12/xml-c14n11";
inline constexpr std::string_view kExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view kExcC14NComments =
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";

struct c14n {
  bool exclusive = true;
  // Exclusive only: the prefixes of InclusiveNamespaces; "#default" is the default namespace.
  std::vector<std::string> inclusive;

  // The bytes of e with omit (when given, the same node) and its subtree left out.
  base::Result<std::string> canonicalize(const xmlNode& e, const xmlNode* omit) const;
};

// method: the CanonicalizationMethod or Transform element naming alg, or none.
base::Result<c14n> c14nFor(std::string_view alg, const xmlNode* method);

std::string escapeText(std::string_view s);
std::string escapeAttr(std::string_view s);
std::string qname(std::string_view prefix, std::string_view local);

}  // namespace orvanel::sso
