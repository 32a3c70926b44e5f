// What the engine knows of a SAML identity provider, read from its metadata,
// and the certificate texts stored for it.
//
//   auto idp = sso::ParseIdPMetadata(pasted);   // "the metadata ..." on failure
//   std::string stored = sso::pemOf(*sso::parseCerts(idp->Certificates[0]));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/ca.h"

namespace orvanel::sso {

inline constexpr std::string_view kSAMLMetadata = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr std::string_view kXMLDSig = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kBindingRedirect =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kBindingSOAP = "urn:oasis:names:tc:SAML:2.0:bindings:SOAP";

struct IdPDescription {
  std::string EntityID;
  std::string SSOURL;                     // HTTP-Redirect SingleSignOnService
  std::string SLOURL;                     // HTTP-Redirect SingleLogoutService; empty when none
  std::string SLOResponseURL;             // its ResponseLocation; empty when none
  std::string ArtifactURL;                // SOAP ArtifactResolutionService; empty when none
  std::vector<std::string> Certificates;  // signing certificates, one PEM block each
};

base::Result<IdPDescription> ParseIdPMetadata(std::string_view data);

// PEM blocks (other types passed over) or one bare base64 DER certificate;
// at least one certificate, each a valid X.509 DER.
base::Result<std::vector<egress::Certificate>> parseCerts(std::string_view text);
// The certificates as PEM blocks one after another.
std::string pemOf(const std::vector<egress::Certificate>& certs);
// Every PEM block of text, whatever its type, written again without headers.
std::vector<std::string> pemList(std::string_view text);

}  // namespace orvanel::sso
