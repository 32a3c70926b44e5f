// The engine's service-provider metadata for one SAML provider, written line
// by line from fixed pieces with every inserted value escaped.
#include "internal/sso/c14n.h"
#include "internal/sso/metadata.h"
#include "internal/sso/provider.h"
#include "internal/sso/spkey.h"

namespace orvanel::sso {

namespace {

constexpr std::string_view kBindingPOST = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
constexpr std::string_view kBindingArtifact = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Artifact";

void line(std::string& out, int indent, std::string_view text) {
  out.append(indent, ' ');
  out += text;
  out += '\n';
}

std::string a(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + escapeAttr(value) + "\"";
}

std::string keyDescriptor(std::string_view use, std::string_view cert) {
  return "<md:KeyDescriptor" + a("use", use) + "><ds:KeyInfo" + a("xmlns:ds", kXMLDSig) +
         "><ds:X509Data><ds:X509Certificate>" + escapeText(cert) +
         "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>";
}

}  // namespace

std::string Provider::SPMetadata(const SAMLEndpoints& e) const {
  std::string out;
  line(out, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  line(out, 0, "<md:EntityDescriptor" + a("xmlns:md", kSAMLMetadata) + a("entityID", e.EntityID) + ">");
  line(out, 2,
       "<md:SPSSODescriptor" + a("AuthnRequestsSigned", SignRequests ? "true" : "false") +
           a("WantAssertionsSigned", "true") +
           a("protocolSupportEnumeration", "urn:oasis:names:tc:SAML:2.0:protocol") + ">");
  if (std::string cur = certBase64(SPCert); !cur.empty()) {
    line(out, 4, keyDescriptor("signing", cur));
    line(out, 4, keyDescriptor("encryption", cur));
  }
  if (std::string prev = certBase64(SPPrevCert); !prev.empty()) line(out, 4, keyDescriptor("encryption", prev));
  if (!NameIDFormat.empty()) line(out, 4, "<md:NameIDFormat>" + escapeText(NameIDFormat) + "</md:NameIDFormat>");
  if (SingleLogout) {
    line(out, 4, "<md:SingleLogoutService" + a("Binding", kBindingRedirect) + a("Location", e.SLO) + "/>");
    line(out, 4, "<md:SingleLogoutService" + a("Binding", kBindingPOST) + a("Location", e.SLO) + "/>");
  }
  const bool artifact = Binding == "artifact";
  line(out, 4,
       "<md:AssertionConsumerService" + a("Binding", kBindingPOST) + a("Location", e.ACS) + a("index", "0") +
           a("isDefault", artifact ? "false" : "true") + "/>");
  if (artifact) {
    line(out, 4,
         "<md:AssertionConsumerService" + a("Binding", kBindingArtifact) + a("Location", e.ACS) + a("index", "1") +
             a("isDefault", "true") + "/>");
  }
  line(out, 2, "</md:SPSSODescriptor>");
  line(out, 0, "</md:EntityDescriptor>");
  return out;
}

}  // namespace orvanel::sso
