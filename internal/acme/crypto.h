// OpenSSL helpers of the ACME client: EC keys, JWS, CSRs and certificates.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvanel::acme::crypto {

struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A new ECDSA P-256 key.
base::Result<Key> NewECKey();
// PKCS #8 DER and PEM forms, and back.
base::Result<std::string> KeyToPKCS8(EVP_PKEY* key);
base::Result<Key> KeyFromPKCS8(std::string_view der);
base::Result<std::string> KeyToPEM(EVP_PKEY* key);
base::Result<Key> KeyFromPEM(std::string_view pem);
// The SEC 1 (RFC 5915) DER of an EC key, and back; PEM type "EC PRIVATE KEY".
base::Result<std::string> KeyToSEC1(EVP_PKEY* key);
base::Result<Key> KeyFromSEC1(std::string_view der);

// The public JWK of a P-256 key, members in the order RFC 7638 hashes them.
base::Result<std::string> JWK(EVP_PKEY* key);
// base64url(SHA-256(JWK)), the account key's thumbprint.
base::Result<std::string> Thumbprint(EVP_PKEY* key);
// A flattened JWS (ES256) over payload with the given protected header JSON.
base::Result<std::string> SignJWS(EVP_PKEY* key, std::string_view protected_json,
                                  std::string_view payload);

// A CSR (DER) for the names, the first as common name, all as DNS names.
base::Result<std::string> MakeCSR(EVP_PKEY* key, const std::vector<std::string>& names);
// The TLS-ALPN-01 certificate (DER) for name: self-signed, with the critical
// acmeIdentifier extension holding SHA-256 of the key authorization.
base::Result<std::string> ChallengeCert(EVP_PKEY* key, std::string_view name,
                                        std::string_view key_authorization);

// PEM blocks of one type ("CERTIFICATE", ...) as DER, in order.
std::vector<std::string> PEMBlocks(std::string_view pem, std::string_view type);
std::string PEMEncode(std::string_view der, std::string_view type);
// The first PEM block whatever its type: the type and the DER; none when the
// text holds no whole block.
struct PEMBlock {
  std::string type;
  std::string der;
};
std::optional<PEMBlock> FirstPEMBlock(std::string_view pem);

std::string SHA256(std::string_view data);

}  // namespace orvanel::acme::crypto
