// The signed ArtifactResolve and its SOAP envelope.
#include "internal/sso/artifact.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/sso/c14n.h"
#include "internal/sso/metadata.h"
#include "internal/sso/response.h"
#include "internal/sso/spkey.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/xmlenc.h"
#include "internal/sso/xmldsig.h"
#include "internal/egress/egress.h"

#include <fmt/format.h>

namespace orvanel::sso {

namespace {

// Must name the same hash that envelopedSignature takes over the unsigned element, or the provider
// would compute another digest.
constexpr std::string_view kSHA256Digest = "http://www.w3.org/2001/04/xmlenc#sha256";

// The end tag is written out because canonical XML has no self-closing form. uri goes in
// unescaped, so it has to be a plain constant like those passed below.
std::string algorithm(std::string_view element, std::string_view uri) {
  return "<ds:" + std::string(element) + " Algorithm=\"" + std::string(uri) + "\"></ds:" + std::string(element) + ">";
}

}  // namespace

// Hashes the unsigned element, puts that digest in a ds:SignedInfo and signs the SignedInfo, so
// the key covers the element only through its digest. The caller may insert the result into the
// element but must change nothing else in it. id is written as it stands and must equal the
// element's ID attribute, or the reference finds nothing. The key has to be RSA, since
// SignatureMethod is fixed.
base::Result<std::string> envelopedSignature(std::string_view id, std::string_view unsigned_, EVP_PKEY* key) {
  if (!key) return base::Fail("signing: no key");
  const std::string digest = base::Base64Encode(hashOf(digestKind::kSHA256, unsigned_));
  const std::string decl = " xmlns:ds=\"" + std::string(kXMLDSig) + "\"";
  // Exclusive canonicalization of SignedInfo on its own writes the ds declaration on it, so the
  // signed bytes must carry it even though the sent ones do not.
  std::string info = "<ds:SignedInfo" + decl + ">" + algorithm("CanonicalizationMethod", kExcC14N) +
                     algorithm("SignatureMethod", kSigRSASHA256) + "<ds:Reference URI=\"#" + std::string(id) +
                     "\"><ds:Transforms>" + algorithm("Transform", kEnvelopedSignature) +
                     algorithm("Transform", kExcC14N) + "</ds:Transforms>" + algorithm("DigestMethod", kSHA256Digest) +
                     "<ds:DigestValue>" + digest + "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(info.data());
  // With a null buffer EVP_DigestSign only reports the largest signature size in n, for example
  // 256 for a 2048-bit RSA key.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data, info.size()) != 1) {
    return base::Fail("signing the artifact request failed");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, data, info.size()) != 1) {
    return base::Fail("signing the artifact request failed");
  }
  // The second call set n to the bytes really written, which may be fewer than the size first
  // reported.
  sig.resize(n);
  // Inside ds:Signature the declaration is inherited, so the sent text drops it.
  info.erase(info.find(decl), decl.size());
  return "<ds:Signature" + decl + ">" + info + "<ds:SignatureValue>" + base::Base64Encode(sig) +
         "</ds:SignatureValue></ds:Signature>";
}

// Builds the request in pieces so that the digested text, start + issuerText + tail, is exactly
// what is left once the Signature is taken out again. The Signature stands directly after Issuer,
// where the SAML schema places it. The namespace declaration comes first and the attributes follow
// in alphabetical order, as canonical XML demands; keep that order when adding one.
base::Result<std::string> signedArtifactResolve(std::string_view id, std::string_view destination,
                                                std::string_view issuer, std::string_view artifact, EVP_PKEY* key,
                                                base::Time now) {
  // The time is cut to whole seconds: 08:00:00.7 is written as 08:00:00Z.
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

// body is inserted as markup, not escaped. The soap11 prefix is not used inside it, so the
// exclusive canonical form of the signed element is the same within the envelope as alone.
std::string soapEnvelope(std::string_view body) {
  return "<soap11:Envelope xmlns:soap11=\"" + std::string(kSOAP11NS) + "\"><soap11:Body>" + std::string(body) +
         "</soap11:Body></soap11:Envelope>";
}

base::Result<resolvedArtifact> SAML::resolveArtifact(const base::Context& ctx, std::string_view artifact,
                                                     const Provider& p, const SAMLEndpoints& e) {
  auto raw = decodeBase64(artifact);
  // The size is tested first, so the indexing and the substr below stay in range. Bytes 0 and 1
  // are the type code, 0x0004.
  if (!raw || raw->size() != 44 || (*raw)[0] != 0 || (*raw)[1] != 4) {
    return base::Fail("SAMLart is not a SAML 2.0 artifact");
  }
  // Bytes 4 to 23 are the SourceID, the SHA-1 of the issuer's entity id. An artifact of another
  // provider is refused here, before a request is built.
  if (raw->substr(4, 20) != hashOf(digestKind::kSHA1, p.IdPEntityID)) {
    return base::Fail("the artifact is not from the provider's entity id");
  }
  if (p.IdPArtifactURL.empty()) return base::Fail("the provider's metadata offers no artifact resolution service");
  auto key = parseSPKey(p.SPKey);
  if (!key) return base::Wrap(key.error(), "signing the artifact request");
  // Kept to compare with InResponseTo below. The underscore is there because an XML ID may not
  // start with a digit.
  const std::string id = "_" + random();
  std::string msg = ORV_TRY(signedArtifactResolve(id, p.IdPArtifactURL, e.EntityID, artifact, key->get(), Now()));
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(p.Timeout());
  auto client = HTTPClient ? HTTPClient : egress::Client("sso", timeout);
  // The limit is one byte above kMaxArtifactAnswer, so an answer of exactly 1048576 bytes is still
  // read whole.
  egress::Request req{.method = "POST",
                      .url = p.IdPArtifactURL,
                      .headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", std::string(kSOAPAction)}},
                      .body = soapEnvelope(msg),
                      .max_body = kMaxArtifactAnswer + 1};
  auto resp = client->Do(ctx.WithTimeout(timeout), req);
  if (!resp) return base::Wrap(resp.error(), "resolving the artifact at the provider");
  // A fault sent with status 500 ends here and is reported by its status; the Fault branch below
  // serves faults answered with 200.
  if (resp->status != 200) return base::Fail(fmt::format("the provider's artifact service answered {}", resp->status_text));
  auto doc = parseXML(resp->body);
  if (!doc) return base::Wrap(doc.error(), "the artifact service's answer");
  // A root that is not a SOAP 1.1 Envelope, such as a SOAP 1.2 one, and an Envelope without a Body
  // both end as null and share one error.
  const xmlNode* body = (*doc)->is(kSOAP11NS, "Envelope") ? (*doc)->child(kSOAP11NS, "Body") : nullptr;
  if (!body) return base::Fail("the artifact service's answer is not a SOAP envelope");
  const xmlNode* ar = body->child(kSAMLProtocolNS, "ArtifactResponse");
  if (!ar) {
    if (const xmlNode* fault = body->child(kSOAP11NS, "Fault")) {
      return base::Fail(fmt::format("the artifact service answered a fault: {}", base::TrimSpace(fault->content())));
    }
    return base::Fail("the artifact service's answer holds no ArtifactResponse");
  }
  if (ar->attr("InResponseTo") != id) return base::Fail("the ArtifactResponse answers another request than this engine's");
  if (const xmlNode* issuer = ar->child(kSAMLAssertionNS, "Issuer");
      issuer && base::TrimSpace(issuer->content()) != p.IdPEntityID) {
    return base::Fail("the ArtifactResponse is not from the provider's entity id");
  }
  if (const xmlNode* st = ar->child(kSAMLProtocolNS, "Status")) {
    if (const xmlNode* code = st->child(kSAMLProtocolNS, "StatusCode"); code && code->attr("Value") != kStatusSuccess) {
      return base::Fail(fmt::format("the artifact service answered {}", shortURN(code->attr("Value"))));
    }
  }
  if (const xmlNode* sig = ar->child(kXMLDSig, "Signature")) {
    auto certs = p.IdPCerts();
    if (!certs) return base::Fail(certs.error());
    if (auto ok = verifySignature(*sig, *ar, *certs, p.AllowSHA1); !ok) {
      return base::Wrap(ok.error(), "the ArtifactResponse's signature");
    }
  }
  const xmlNode* response = ar->child(kSAMLProtocolNS, "Response");
  if (!response) return base::Fail("the artifact resolved to no Response (it may have been used already)");
  // Moving the unique_ptr hands over the tree without moving its nodes, so response still points
  // into answer and is valid as long as answer lives.
  return resolvedArtifact{std::move(*doc), response};
}

// Takes the pending flow, trades the artifact for the Response and has verifyResponseNode check it
// against that flow before finishSAML runs. The flow is taken first, so an attempt that fails
// later has used it up too and the sign-in must begin anew.
samlOutcome SAML::CompleteArtifact(const base::Context& ctx, std::string_view relayState, std::string_view cookie,
                                   std::string_view artifact, const Provider& p) {
  auto t = takeFlow(relayState, cookie, p);
  samlOutcome out{std::move(t.result), {}, t.status};
  if (!t.status) return out;
  if (p.Binding != "artifact") {
    out.status = base::Fail("the provider sent an artifact, and it is not set to the artifact binding");
    return out;
  }
  auto resolved = resolveArtifact(ctx, artifact, p, t.flow.endpoints);
  // Set before the error is looked at, so a failed resolution is also marked as an artifact
  // sign-in.
  out.details.Artifact = true;
  if (!resolved) {
    out.status = base::Fail(resolved.error());
    return out;
  }
  auto certs = p.IdPCerts();
  if (!certs) {
    out.status = base::Fail(certs.error());
    return out;
  }
  auto checked = verifyResponseNode(*resolved->response, *certs, Now(), t.flow, p);
  out.details = std::move(checked.details);
  // The assignment above replaced the details as a whole, so the mark has to be set again.
  out.details.Artifact = true;
  if (!checked.status) {
    out.status = std::move(checked.status);
    return out;
  }
  out.status = finishSAML(p, checked.record, out.result);
  return out;
}

}  // namespace orvanel::sso
