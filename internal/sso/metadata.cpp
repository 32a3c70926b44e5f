/*
 * Reads a SAML identity provider's metadata into a plain description and converts certificates
 * between PEM, bare base64 and DER. Certificates from metadata and from stored text pass the same
 * DER check before they are accepted, and one bad certificate fails the whole input. The
 * description holds its own copies, so nothing in it depends on the parsed XML after the return.
 * No state is kept between calls.
 */
#include "internal/sso/metadata.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/base/text.h"
#include "internal/sso/xml.h"

namespace orvanel::sso {
namespace {

// Whether der is one X.509 certificate and nothing after it; OpenSSL's
// reason when not.
base::Status CheckDER(std::string_view der) {
  // OpenSSL's error queue belongs to the thread and hands out its oldest entry first, so a
  // leftover from earlier work would be reported as this certificate's reason.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    // The reason string can be null, for instance when the code is unknown to OpenSSL, hence the
    // fallback text.
    const char* reason = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    return base::Fail(reason ? reason : "not an X.509 certificate");
  }
  // d2i_X509 moved p just past what it parsed. For 901 bytes holding a 900-byte certificate, p
  // stops one short of the end and the input is refused.
  bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(x);
  if (trailing) return base::Fail("bytes follow the certificate");
  return base::kOk;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Result<std::vector<egress::Certificate>> parseCerts(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail("the provider has no signing certificate");
  std::vector<egress::Certificate> certs;
  // The check runs before the move, so certs never holds bytes that did not parse.
  auto add = [&](std::string der) -> base::Status {
    if (auto st = CheckDER(der); !st)
      return base::Wrap(st.error(), "a certificate could not be parsed");
    certs.push_back({std::move(der)});
    return base::kOk;
  };
  // Without a PEM marker the whole text is taken as a single certificate; a second one appended to
  // it fails as trailing bytes.
  if (text.find("-----BEGIN") == std::string_view::npos) {
    auto der = decodeBase64(text);
    if (!der) return base::Fail("the certificate is neither PEM nor base64 DER");
    ORV_TRY(add(std::move(*der)));
    return certs;
  }
  size_t pos = 0;
  egress::PEMBlock block;
  while (egress::NextPEM(text, &pos, &block)) {
    // A private key or other block pasted along with the certificates is skipped without an error.
    if (block.type != "CERTIFICATE") continue;
    ORV_TRY(add(std::move(block.bytes)));
  }
  if (certs.empty()) return base::Fail("no certificate in the PEM given");
  return certs;
}

std::string pemOf(const std::vector<egress::Certificate>& certs) {
  std::string out;
  for (const auto& c : certs) out += base::PEMEncode("CERTIFICATE", c.der);
  return out;
}

// Unlike parseCerts, this does not look into the blocks, and text without any gives an empty list.
std::vector<std::string> pemList(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  egress::PEMBlock block;
  while (egress::NextPEM(text, &pos, &block))
    out.push_back(base::PEMEncode(block.type, block.bytes));
  return out;
}

base::Result<IdPDescription> ParseIdPMetadata(std::string_view data) {
  // The node pointers below point into this tree, so root has to live until the function returns.
  auto root = parseXML(data);
  if (!root) return base::Wrap(root.error(), "the metadata");
  const xmlNode* entity = root->get();
  if (entity->is(kSAMLMetadata, "EntitiesDescriptor")) {
    // In an aggregate the first entity with an identity provider role wins and later ones are
    // ignored. The null marks that none was found.
    entity = nullptr;
    for (const xmlNode* e : (*root)->elems(kSAMLMetadata, "EntityDescriptor")) {
      if (e->child(kSAMLMetadata, "IDPSSODescriptor")) {
        entity = e;
        break;
      }
    }
    if (!entity) return base::Fail("the metadata names no identity provider");
  }
  if (!entity->is(kSAMLMetadata, "EntityDescriptor"))
    return base::Fail("the metadata is not a SAML EntityDescriptor");
  IdPDescription d;
  d.EntityID = Trimmed(entity->attr("entityID"));
  if (d.EntityID.empty()) return base::Fail("the metadata has no entityID");
  const xmlNode* idp = entity->child(kSAMLMetadata, "IDPSSODescriptor");
  // Reached only for a lone EntityDescriptor, since the loop above picks entities that have this
  // role.
  if (!idp) {
    return base::Fail(
        "the metadata describes no identity provider (no IDPSSODescriptor); is it the service "
        "provider's?");
  }

  for (const xmlNode* kd : idp->elems(kSAMLMetadata, "KeyDescriptor")) {
    std::string_view use = kd->attr("use");
    // A key without a use attribute serves both signing and encryption, so it is kept; one marked
    // for encryption is not.
    if (!use.empty() && use != "signing") continue;
    const xmlNode* info = kd->child(kXMLDSig, "KeyInfo");
    if (!info) continue;
    for (const xmlNode* x509 : info->elems(kXMLDSig, "X509Data")) {
      for (const xmlNode* c : x509->elems(kXMLDSig, "X509Certificate")) {
        auto der = decodeBase64(c->content());
        if (!der) return base::Fail("a certificate in the metadata is not base64");
        if (auto st = CheckDER(*der); !st) {
          return base::Wrap(st.error(), "a certificate in the metadata could not be parsed");
        }
        // Encoding again from DER gives uniform PEM, however the metadata wrapped its base64.
        d.Certificates.push_back(base::PEMEncode("CERTIFICATE", *der));
      }
    }
  }
  if (d.Certificates.empty()) return base::Fail("the metadata carries no signing certificate");

  // The first endpoint in document order with the wanted binding, or null; endpoints with other
  // bindings are passed over.
  auto first = [&](std::string_view name, std::string_view binding) -> const xmlNode* {
    for (const xmlNode* s : idp->elems(kSAMLMetadata, name)) {
      if (s->attr("Binding") == binding) return s;
    }
    return nullptr;
  };
  if (const xmlNode* sso = first("SingleSignOnService", kBindingRedirect))
    d.SSOURL = Trimmed(sso->attr("Location"));
  // Catches a missing endpoint and one whose Location is blank alike.
  if (d.SSOURL.empty())
    return base::Fail("the metadata offers no HTTP-Redirect single sign-on endpoint");
  // Logout and artifact endpoints are optional: when absent, their fields stay empty and parsing
  // still succeeds.
  if (const xmlNode* slo = first("SingleLogoutService", kBindingRedirect)) {
    d.SLOURL = Trimmed(slo->attr("Location"));
    d.SLOResponseURL = Trimmed(slo->attr("ResponseLocation"));
  }
  if (const xmlNode* art = first("ArtifactResolutionService", kBindingSOAP)) {
    d.ArtifactURL = Trimmed(art->attr("Location"));
  }
  return d;
}

}  // namespace orvanel::sso
