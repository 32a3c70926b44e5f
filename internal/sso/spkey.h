// The engine's own SAML key pair per provider (an RSA key and its
// self-signed certificate), and the signed query of the HTTP-Redirect binding.
//
//   auto [key, cert] = *sso::newSPKey("okta-saml", absl::Now());
//   auto rsa = sso::parseSPKey(key);
//   std::string q = *sso::redirectQuery("SAMLRequest", encoded, relay, rsa->get());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/clock.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/ca.h"
#include "internal/json/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvanel::sso {

struct Provider;

inline constexpr std::string_view kSigRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

using RSAKey = std::shared_ptr<EVP_PKEY>;

// What an administrator is shown of one certificate.
struct CertInfo {
  std::string Subject;
  base::Time NotBefore = base::kZeroTime;
  base::Time NotAfter = base::kZeroTime;
  std::string Fingerprint;
  int64_t KeyBits = 0;  // 0: neither an RSA nor an EC key
  bool EC = false;      // not shown
};
ORV_JSON(CertInfo, F("subject", &CertInfo::Subject), F("not_before", &CertInfo::NotBefore),
         F("not_after", &CertInfo::NotAfter), F("fingerprint", &CertInfo::Fingerprint),
         F("key_bits", &CertInfo::KeyBits))

// (key PEM, certificate PEM): RSA 2048, valid from an hour before now for
// ten calendar years.
base::Result<std::pair<std::string, std::string>> newSPKey(std::string_view id, base::Time now);
base::Result<RSAKey> parseSPKey(std::string_view pem);
// The current key, then the previous one, each only when it reads.
std::vector<RSAKey> spKeys(const Provider& p);
// The first PEM block's bytes in padded standard base64; "" when none.
std::string certBase64(std::string_view pem);
std::optional<CertInfo> SPCertInfo(const Provider& p);
// What one certificate shows; none when its DER does not read.
std::optional<CertInfo> certInfo(const egress::Certificate& cert);
// K=M[&RelayState=R][&SigAlg=...&Signature=...], signed over its own bytes
// when key is not null.
base::Result<std::string> redirectQuery(std::string_view param, std::string_view message,
                                        std::string_view relayState, EVP_PKEY* key);
std::string joinQuery(std::string_view url, std::string_view query);

}  // namespace orvanel::sso
