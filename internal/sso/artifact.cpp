// The signed ArtifactResolve and its SOAP envelope.
#include "internal/sso/artifact.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/sso/c14n.h"
#include "internal/sso/metadata.h"
#include "internal/sso/response.h"
#include "internal/sso/spkey.h"
#include "internal/sso/xmldsig.h"

namespace orvanel::sso {

namespace {

constexpr std::string_view kSHA256Digest = "http://www.w3.org/2001/04/xmlenc#sha256";

std::string algorithm(std::string_view element, std::string_view uri) {
  return "<ds:" + std::string(element) + " Algorithm=\"" + std::string(uri) + "\"></ds:" + std::string(element) + ">";
}

}  // namespace

base::Result<std::string> envelopedSignature(std::string_view id, std::string_view unsigned_, EVP_PKEY* key) {
  if (!key) return base::Fail("signing: no key");
  const std::string digest = base::Base64Encode(hashOf(digestKind::kSHA256, unsigned_));
  const std::string decl = " xmlns:ds=\"" + std::string(kXMLDSig) + "\"";
  std::string info = "<ds:SignedInfo" + decl + ">" + algorithm("CanonicalizationMethod", kExcC14N) +
                     algorithm("SignatureMethod", kSigRSASHA256) + "<ds:Reference URI=\"#" + std::string(id) +
                     "\"><ds:Transforms>" + algorithm("Transform", kEnvelopedSignature) +
                     algorithm("Transform", kExcC14N) + "</ds:Transforms>" + algorithm("DigestMethod", kSHA256Digest) +
                     "<ds:DigestValue>" + digest + "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(info.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data, info.size()) != 1) {
    return base::Fail("signing the artifact request failed");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, data, info.size()) != 1) {
    return base::Fail("signing the artifact request failed");
  }
  sig.resize(n);
  // Inside ds:Signature the declaration is inherited, so the sent text drops it.
  info.erase(info.find(decl), decl.size());
  return "<ds:Signature" + decl + ">" + info + "<ds:SignatureValue>" + base::Base64Encode(sig) +
         "</ds:SignatureValue></ds:Signature>";
}

base::Result<std::string> signedArtifactResolve(std::string_view id, std::string_view destination,
                                                std::string_view issuer, std::string_view artifact, EVP_PKEY* key,
                                                base::Time now) {
  const std::string start = "<samlp:ArtifactResolve xmlns:samlp=\"" + std::string(kSAMLProtocolNS) +
                            "\" Destination=\"" + escapeAttr(destination) + "\" ID=\"" + std::string(id) +
                            "\" IssueInstant=\"" +
                            base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(now))) +
                            "\" Version=\"2.0\">";
  const std::string issuerText = "<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">" +
                                 escapeText(issuer) + "</saml:Issuer>";
  const std::string tail = "<samlp:Artifact>" + escapeText(artifact) + "</samlp:Artifact></samlp:ArtifactResolve>";
  std::string sig = ORV_TRY(envelopedSignature(id, start + issuerText + tail, key));
  return start + issuerText + sig + tail;
}

std::string soapEnvelope(std::string_view body) {
  return "<soap11:Envelope xmlns:soap11=\"" + std::string(kSOAP11NS) + "\"><soap11:Body>" + std::string(body) +
         "</soap11:Body></soap11:Envelope>";
}

}  // namespace orvanel::sso
