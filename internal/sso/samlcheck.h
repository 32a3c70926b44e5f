// A SAML provider's identity-provider side seen from outside: the metadata
// fetched from its URL, and the check of a stored provider that the provider
// test shows (its certificates, what an administrator should act on, and
// whether the metadata at the URL still matches what is stored).
//
//   auto xml = sso::FetchIdPMetadata(ctx, p.IdPMetadataURL, p.Timeout());
//   auto [check, warnings, status] = sso::CheckSAML(ctx, p, endpoints);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/sso/provider.h"
#include "internal/sso/spkey.h"

namespace orvanel::sso {

inline constexpr size_t kMaxMetadata = 1 << 20;

struct SAMLCheck {
  std::string EntityID;
  std::string SSOURL;
  std::optional<std::vector<CertInfo>> Certificates;  // null when the certificates do not read
  SAMLEndpoints Endpoints;
  std::string NameIDFormat;
  std::string MetadataURL;
  bool MetadataFresh = true;
};
ORV_JSON(SAMLCheck, F("idp_entity_id", &SAMLCheck::EntityID), F("idp_sso_url", &SAMLCheck::SSOURL),
         F("certificates", &SAMLCheck::Certificates), F("endpoints", &SAMLCheck::Endpoints),
         F("name_id_format", &SAMLCheck::NameIDFormat), F("metadata_url", &SAMLCheck::MetadataURL, kOmitEmpty),
         F("metadata_fresh", &SAMLCheck::MetadataFresh))

struct samlChecked {
  SAMLCheck check;
  std::vector<std::string> warnings;
  base::Status status;  // the check and the warnings so far come with it
};

// At most 1 MiB, from https or from http on a local host, every redirect hop
// held to the same rule.
base::Result<std::string> FetchIdPMetadata(const base::Context& ctx, std::string_view url,
                                           std::chrono::milliseconds timeout);
samlChecked CheckSAML(const base::Context& ctx, const Provider& p, const SAMLEndpoints& e);

}  // namespace orvanel::sso
