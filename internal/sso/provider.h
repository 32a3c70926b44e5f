// One sign-in provider (OpenID Connect, SAML 2.0 or LDAP) in one flat record,
// the built-in presets it starts from, and the validation every record passes
// before it is stored.
//
//   sso::Provider p{.ID = " Okta-Main ", .Kind = sso::Kind::kOIDC, .Name = "Okta", ...};
//   ORV_CHECK(p.Validate());    // p is now normalised: id "okta-main", defaults in
//   reply(p.Public());          // never the secrets
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/ca.h"
#include "internal/json/json.h"

namespace orvanel::sso {

// "oidc", "saml" or "ldap"; any other text is kept so Validate can name it.
using Kind = std::string;
inline const Kind kOIDC = "oidc", kSAML = "saml", kLDAP = "ldap";

// The engine's service-provider endpoints for one SAML provider.
struct SAMLEndpoints {
  std::string ACS, Metadata, EntityID, SLO;
};
ORV_JSON(SAMLEndpoints, F("acs_url", &SAMLEndpoints::ACS), F("metadata_url", &SAMLEndpoints::Metadata),
         F("entity_id", &SAMLEndpoints::EntityID), F("slo_url", &SAMLEndpoints::SLO))

struct Summary {
  std::string ID;
  sso::Kind Kind;
  std::string Name;
};
ORV_JSON(Summary, F("id", &Summary::ID), F("type", &Summary::Kind), F("name", &Summary::Name))

struct Provider {
  std::string ID;
  sso::Kind Kind;
  std::string Name;
  bool Enabled = false;
  std::string Preset;
  // oidc
  std::string Issuer, ClientID, ClientSecret;
  std::vector<std::string> Scopes;
  std::string UsernameClaim, NameClaim, EmailClaim, GroupsClaim;
  bool GraphGroups = false;
  // ldap
  std::string URL;
  bool StartTLS = false;
  std::string CAPEM;
  bool InsecureSkipVerify = false;
  std::string BindDN, BindPassword, BaseDN, UserFilter, UserDNTemplate;
  // ldap and saml
  std::string UsernameAttr, DisplayAttr, EmailAttr, GroupAttr;
  // ldap
  std::string GroupBaseDN, GroupFilter, GroupNameAttr;
  // saml
  std::string IdPMetadataURL, IdPMetadata, IdPEntityID, IdPSSOURL, IdPCertPEM, SPEntityID, NameIDFormat;
  bool AllowSHA1 = false;
  std::string SPKey, SPCert, SPPrevKey, SPPrevCert;
  bool SignRequests = false, WantEncrypted = false, AllowIdPInitiated = false, SingleLogout = false;
  std::string IdPSLOURL, IdPSLOResponseURL, Binding, IdPArtifactURL;
  // all
  int64_t TimeoutSeconds = 0;
  std::optional<base::Time> UpdatedAt;  // none until stored
  std::string UpdatedBy;
  // Only in the Public form.
  bool ClientSecretSet = false, BindPasswordSet = false, SPKeySet = false;

  // Normalises in place; the first rule that fails gives its one sentence.
  base::Status Validate();
  // A copy with blank fields filled from the preset (or the kind's fallback).
  Provider WithDefaults() const;
  // The four secrets blanked, the three _set flags saying which were stored.
  Provider Public() const;
  // The same, in place.
  void MakePublic();
  sso::Summary Summary() const;
  // base is the engine's public base URL without a trailing "/".
  SAMLEndpoints Endpoints(std::string_view base) const;
  base::Result<std::vector<egress::Certificate>> IdPCerts() const;
  // timeout_s, or 10 seconds when it is 0 or less.
  std::chrono::seconds Timeout() const;
  // The engine's SAML metadata for these endpoints; a certificate that does
  // not read is left out.
  std::string SPMetadata(const SAMLEndpoints& e) const;
  // Whether the store must make the engine's key pair for it.
  bool NeedsSPKey() const;
};
ORV_JSON(Provider, F("id", &Provider::ID), F("type", &Provider::Kind), F("name", &Provider::Name),
         F("enabled", &Provider::Enabled), F("preset", &Provider::Preset, kOmitEmpty),
         F("issuer", &Provider::Issuer, kOmitEmpty), F("client_id", &Provider::ClientID, kOmitEmpty),
         F("client_secret", &Provider::ClientSecret, kOmitEmpty), F("scopes", &Provider::Scopes, kOmitEmpty),
         F("username_claim", &Provider::UsernameClaim, kOmitEmpty),
         F("name_claim", &Provider::NameClaim, kOmitEmpty), F("email_claim", &Provider::EmailClaim, kOmitEmpty),
         F("groups_claim", &Provider::GroupsClaim, kOmitEmpty),
         F("graph_groups", &Provider::GraphGroups, kOmitEmpty), F("url", &Provider::URL, kOmitEmpty),
         F("start_tls", &Provider::StartTLS, kOmitEmpty), F("ca_pem", &Provider::CAPEM, kOmitEmpty),
         F("insecure_skip_verify", &Provider::InsecureSkipVerify, kOmitEmpty),
         F("bind_dn", &Provider::BindDN, kOmitEmpty), F("bind_password", &Provider::BindPassword, kOmitEmpty),
         F("base_dn", &Provider::BaseDN, kOmitEmpty), F("user_filter", &Provider::UserFilter, kOmitEmpty),
         F("user_dn_template", &Provider::UserDNTemplate, kOmitEmpty),
         F("username_attr", &Provider::UsernameAttr, kOmitEmpty),
         F("display_attr", &Provider::DisplayAttr, kOmitEmpty), F("email_attr", &Provider::EmailAttr, kOmitEmpty),
         F("group_attr", &Provider::GroupAttr, kOmitEmpty), F("group_base_dn", &Provider::GroupBaseDN, kOmitEmpty),
         F("group_filter", &Provider::GroupFilter, kOmitEmpty),
         F("group_name_attr", &Provider::GroupNameAttr, kOmitEmpty),
         F("idp_metadata_url", &Provider::IdPMetadataURL, kOmitEmpty),
         F("idp_metadata", &Provider::IdPMetadata, kOmitEmpty),
         F("idp_entity_id", &Provider::IdPEntityID, kOmitEmpty), F("idp_sso_url", &Provider::IdPSSOURL, kOmitEmpty),
         F("idp_cert_pem", &Provider::IdPCertPEM, kOmitEmpty), F("sp_entity_id", &Provider::SPEntityID, kOmitEmpty),
         F("name_id_format", &Provider::NameIDFormat, kOmitEmpty), F("allow_sha1", &Provider::AllowSHA1, kOmitEmpty),
         F("sp_key", &Provider::SPKey, kOmitEmpty), F("sp_cert", &Provider::SPCert, kOmitEmpty),
         F("sp_prev_key", &Provider::SPPrevKey, kOmitEmpty), F("sp_prev_cert", &Provider::SPPrevCert, kOmitEmpty),
         F("sign_requests", &Provider::SignRequests, kOmitEmpty),
         F("want_encrypted", &Provider::WantEncrypted, kOmitEmpty),
         F("allow_idp_initiated", &Provider::AllowIdPInitiated, kOmitEmpty),
         F("single_logout", &Provider::SingleLogout, kOmitEmpty), F("idp_slo_url", &Provider::IdPSLOURL, kOmitEmpty),
         F("idp_slo_response_url", &Provider::IdPSLOResponseURL, kOmitEmpty),
         F("binding", &Provider::Binding, kOmitEmpty), F("idp_artifact_url", &Provider::IdPArtifactURL, kOmitEmpty),
         F("timeout_s", &Provider::TimeoutSeconds, kOmitEmpty), F("updated_at", &Provider::UpdatedAt, kOmitEmpty),
         F("updated_by", &Provider::UpdatedBy, kOmitEmpty),
         F("client_secret_set", &Provider::ClientSecretSet, kOmitEmpty),
         F("bind_password_set", &Provider::BindPasswordSet, kOmitEmpty),
         F("sp_key_set", &Provider::SPKeySet, kOmitEmpty))

struct PresetInfo {
  std::string Name;
  sso::Kind Kind;
  std::string Label, Note;
  Provider Defaults;
};
ORV_JSON(PresetInfo, F("name", &PresetInfo::Name), F("type", &PresetInfo::Kind), F("label", &PresetInfo::Label),
         F("note", &PresetInfo::Note), F("defaults", &PresetInfo::Defaults))

// The eight built-in presets, in the order the settings page offers them.
const std::vector<PresetInfo>& Presets();
// The preset named exactly name.
const PresetInfo* preset(std::string_view name);
// "localhost", "127.0.0.1", "::1" or a name under ".localhost", any case.
bool localHost(std::string_view host);

}  // namespace orvanel::sso
