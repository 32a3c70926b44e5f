// Encrypted SAML assertions: an AES content key wrapped with RSA-OAEP to the
// engine's service-provider certificate. Only AES-CBC and AES-GCM content and
// OAEP key transport are accepted; PKCS#1 v1.5 is refused before any key is
// tried. The decrypted assertion is read under the same limits as any
// document, with the namespaces it had in place.
//
//   auto d = sso::decryptAssertion(*encrypted, sso::spKeys(p));
//   const sso::xmlNode* a = d->assertion;   // owned by d->doc
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sso/spkey.h"
#include "internal/sso/xmldsig.h"
#include "internal/sso/xml.h"

namespace orvanel::sso {

inline constexpr std::string_view kXMLEncNS = "http://www.w3.org/2001/04/xmlenc#";
inline constexpr std::string_view kXMLEnc11NS = "http://www.w3.org/2009/xmlenc11#";
inline constexpr std::string_view kSAMLAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";

struct cipherSpec {
  size_t keyBytes = 0;
  bool gcm = false;
};

struct oaepSpec {
  digestKind digest = digestKind::kSHA1;
  digestKind mgf = digestKind::kSHA1;
  std::string label;
};

// The rebuilt document and its one Assertion.
struct decrypted {
  std::unique_ptr<xmlNode> doc;
  const xmlNode* assertion = nullptr;
};

// How far a decryption came, for a caller that must not tell its failures
// apart: the content cipher once it is known, and whether the failure came
// at or after the key unwrap.
struct decryptTrace {
  bool cipherKnown = false;
  bool gcm = false;
  bool opening = false;
};

base::Result<decrypted> decryptAssertion(const xmlNode& x, const std::vector<RSAKey>& keys,
                                         decryptTrace* trace = nullptr);
base::Result<cipherSpec> contentCipher(std::string_view uri);
base::Result<oaepSpec> oaepOptions(const xmlNode& method);
base::Result<std::string> cipherValue(const xmlNode& e);
base::Result<std::string> decryptContent(std::string_view key, std::string_view data, bool gcm);
base::Result<decrypted> parseDecrypted(const xmlNode& x, std::string_view plaintext);

// RSA private-key operations so far (tests count them).
extern std::atomic<uint64_t> rsaDecryptions;

}  // namespace orvanel::sso
