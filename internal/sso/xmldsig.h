// The one XML signature shape SAML uses, and nothing else: an enveloped
// signature directly inside the element it signs, with one reference to that
// element's own ID. The caller names the element that must be signed; nothing
// is looked up by ID, so the element whose digest matched is the element the
// caller reads. Keys come only from the configured certificates, never from
// the signature's KeyInfo.
//
//   const sso::xmlNode* sig = sso::signatureOf(*assertion);
//   if (sig) ORV_CHECK(sso::verifySignature(*sig, *assertion, certs, p.AllowSHA1));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/ca.h"
#include "internal/sso/metadata.h"
#include "internal/sso/xml.h"

typedef struct evp_md_st EVP_MD;

namespace orvanel::sso {

inline constexpr std::string_view kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr std::string_view kSHA1Refused =
    "the signature uses SHA-1, which is refused unless the provider is marked as allowing SHA-1";

enum class digestKind { kSHA1, kSHA256, kSHA384, kSHA512 };

struct sigAlg {
  digestKind digest = digestKind::kSHA256;
  bool ecdsa = false;
};

// The first Signature child of e in the XML Signature namespace, or none.
const xmlNode* signatureOf(const xmlNode& e);
// Checks that sig, directly inside signed, signs signed with one of certs.
base::Status verifySignature(const xmlNode& sig, const xmlNode& signed_, const std::vector<egress::Certificate>& certs,
                             bool allowSHA1);
base::Result<sigAlg> signatureHash(std::string_view uri, bool allowSHA1);
base::Result<digestKind> digestHash(std::string_view uri, bool allowSHA1);
// OpenSSL's digest of a kind; SHA-256 for any it does not know.
const EVP_MD* mdOf(digestKind k);
// SHA-256 for any kind it does not know.
std::string hashOf(digestKind k, std::string_view data);
// Whether some certificate's key verifies sig over digest. ECDSA signatures
// are r then s at equal width, as XML Signature writes them. RSA keys under
// 1024 bits and curves other than P-256, P-384 and P-521 are passed over.
bool verifyWith(const std::vector<egress::Certificate>& certs, digestKind k, bool ecdsa, std::string_view digest,
                std::string_view sig);

}  // namespace orvanel::sso
