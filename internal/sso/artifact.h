// The signed ArtifactResolve of the artifact binding and its SOAP envelope.
// Every text is written as its own exclusive canonical form, so the digest
// and the signature are taken over the built bytes and a provider that
// canonicalizes what it receives gets the same bytes.
//
//   std::string msg = *sso::signedArtifactResolve(id, url, entityID, art, key, now);
//   std::string body = sso::soapEnvelope(msg);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/sso/xml.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvanel::sso {

inline constexpr std::string_view kSOAP11NS = "http://schemas.xmlsoap.org/soap/envelope/";

// The ds:Signature of the element with that ID, whose text (without
// signature, already canonical) is unsigned.
base::Result<std::string> envelopedSignature(std::string_view id, std::string_view unsigned_, EVP_PKEY* key);
base::Result<std::string> signedArtifactResolve(std::string_view id, std::string_view destination,
                                                std::string_view issuer, std::string_view artifact, EVP_PKEY* key,
                                                base::Time now);
std::string soapEnvelope(std::string_view body);

// The Response an artifact resolved to, inside the answer it came in.
struct resolvedArtifact {
  std::unique_ptr<xmlNode> answer;
  const xmlNode* response = nullptr;
};

inline constexpr std::string_view kSOAPAction = "http://www.oasis-open.org/committees/security";
inline constexpr size_t kMaxArtifactAnswer = 1048576;

}  // namespace orvanel::sso
