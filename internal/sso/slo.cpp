// Single logout: the messages the engine writes, the redirect binding's
// signature over the parameters as they came, and the pending logouts.
#include "internal/sso/slo.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/server/http.h"
#include "internal/sso/c14n.h"
#include "internal/sso/metadata.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/xmldsig.h"
#include "internal/sso/xmlenc.h"

namespace orvanel::sso {

namespace {

constexpr std::string_view kNoSLO = "the provider has no single logout";

// Going through whole Unix seconds drops the fraction: 08:00:00.7 is written as 08:00:00Z.
std::string instant(base::Time now) { return base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(now))); }

// Leaves the start tag open so the caller can add its attributes; the caller must then write the
// ">". The id is escaped here, the element name goes in as given.
void openRoot(std::string& out, std::string_view name, std::string_view id) {
  out += '<';
  out += name;
  writeAttr(out, "xmlns:samlp", kSAMLProtocolNS);
  writeAttr(out, "xmlns:saml", kSAMLAssertionNS);
  writeAttr(out, "ID", escapeAttr(id));
}

// Each piece of a raw query as (decoded name, raw value); a name that does
// not decode stays as written.
std::vector<std::pair<std::string, std::string_view>> rawPieces(std::string_view q) {
  // The values are views into q, so the pieces must not outlive the query text.
  std::vector<std::pair<std::string, std::string_view>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // "a=1&&b" gives (a, "1") and (b, ""): the empty piece between the two ampersands is dropped,
    // and a name without "=" gets an empty value.
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Names are decoded so that HandleSLO counts "Signatur%65" as a second Signature.
    auto decoded = server::Unescape(name, true);
    out.emplace_back(decoded ? std::move(*decoded) : std::string(name), value);
  }
  return out;
}

// The first decoded value of name; "" when absent or not decodable.
std::string firstValue(const std::vector<std::pair<std::string, std::string_view>>& pieces, std::string_view name) {
  // Stops at the first match even if its value does not decode; a later copy is not tried.
  for (const auto& [k, v] : pieces) {
    if (k != name) continue;
    auto d = server::Unescape(v, true);
    return d ? std::move(*d) : std::string();
  }
  return "";
}

// The pairs are already decoded, so names are compared directly. The first match wins, and an
// absent field looks the same as an empty one.
std::string formValue(const sloForm& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (k == name) return v;
  }
  return "";
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// For "a=1&b", asking for a gives ("1", true), b gives ("", true) and c gives ("", false), so the
// flag tells an empty value from a missing one. The view points into q.
std::pair<std::string_view, bool> rawParam(std::string_view q, std::string_view name) {
  while (true) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == name) {
      return {eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true};
    }
    if (amp == std::string_view::npos) return {{}, false};
    q = q.substr(amp + 1);
  }
}

// Rebuilds the signed text from the raw values in the binding's fixed order, message, RelayState,
// SigAlg, and checks the signature over its hash. The order in which the parameters arrived
// therefore makes no difference, but a change in their escaping does.
base::Status verifyRedirectSignature(std::string_view rawQuery, std::string_view param,
                                     const std::vector<egress::Certificate>& certs, bool allowSHA1) {
  auto [message, hasMessage] = rawParam(rawQuery, param);
  auto [alg, hasAlg] = rawParam(rawQuery, "SigAlg");
  auto [sig, hasSig] = rawParam(rawQuery, "Signature");
  (void)hasMessage;
  if (!hasAlg || !hasSig) return base::Fail("the provider's logout message is not signed (no SigAlg and Signature)");
  // The value stays escaped as it came: "%2F" and "%2f" decode alike but hash differently, so
  // decoding and encoding again could break a good signature.
  std::string text = std::string(param) + "=" + std::string(message);
  // Presence counts, not content: an empty RelayState still adds "&RelayState=" to the text, while
  // an absent one adds nothing.
  if (auto [relay, hasRelay] = rawParam(rawQuery, "RelayState"); hasRelay) {
    text += "&RelayState=";
    text += relay;
  }
  text += "&SigAlg=";
  text += alg;
  // Decoded only to choose the algorithm; the signed text above already holds the raw form.
  auto algURI = server::Unescape(alg, true);
  if (!algURI) return base::Fail("the SigAlg is not URL-encoded");
  auto sigText = server::Unescape(sig, true);
  if (!sigText) return base::Fail("the Signature is not URL-encoded");
  auto sigBytes = decodeBase64(*sigText);
  if (!sigBytes) return base::Fail("the Signature is not base64");
  // The message itself names its algorithm, so the provider's SHA-1 setting has to be applied
  // here, before the signature is verified.
  sigAlg a = ORV_TRY(signatureHash(*algURI, allowSHA1));
  if (!verifyWith(certs, a.digest, a.ecdsa, hashOf(a.digest, text), *sigBytes)) {
    return base::Fail("the logout message's signature does not verify with the provider's certificate");
  }
  return base::kOk;
}

base::Result<std::string> inflateRaw(std::string_view in) {
  z_stream z{};
  // Negative window bits mean raw DEFLATE with no zlib header or checksum, which is how the
  // redirect binding packs its messages.
  if (inflateInit2(&z, -15) != Z_OK) return base::Fail("inflating: the decompressor could not start");
  // zlib declares next_in without const, but inflate does not write to the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  // Read a piece at a time, to one byte past the limit at most: a small
  // message costs a small buffer, and one byte more tells an over-long one.
  std::string out;
  std::vector<char> piece(16384);
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= kMaxInflated) {
    // With pieces of 16384 bytes, 64 full rounds reach the limit of 1048576; the 65th then offers
    // a single byte, which either stays unused as the stream ends or shows that it is too long.
    const size_t room = std::min(piece.size(), kMaxInflated + 1 - out.size());
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(piece.data(), room - z.avail_out);
    // No progress with room left: the input ended before the stream did.
    if (rc == Z_BUF_ERROR) break;
  }
  // The loop has no return inside it, so the decompressor's memory is freed here whatever the
  // outcome.
  inflateEnd(&z);
  // Both tests are needed: a stream may end properly on the very byte past the limit, and a
  // cut-off one may stop well below it.
  if (rc != Z_STREAM_END || out.size() > kMaxInflated) return base::Fail("not deflated");
  return out;
}

// The first ">" written here closes the tag that openRoot left open. An empty format or session
// index leaves its attribute or element out altogether rather than writing an empty one.
std::string logoutRequestXML(std::string_view id, base::Time now, std::string_view destination,
                             std::string_view issuer, std::string_view nameID, std::string_view format,
                             std::string_view sessionIndex) {
  std::string out;
  openRoot(out, "samlp:LogoutRequest", id);
  writeAttr(out, "Version", "2.0");
  writeAttr(out, "IssueInstant", instant(now));
  writeAttr(out, "Destination", escapeAttr(destination));
  out += "><saml:Issuer>" + escapeText(issuer) + "</saml:Issuer><saml:NameID";
  if (!format.empty()) writeAttr(out, "Format", escapeAttr(format));
  out += ">" + escapeText(nameID) + "</saml:NameID>";
  if (!sessionIndex.empty()) out += "<samlp:SessionIndex>" + escapeText(sessionIndex) + "</samlp:SessionIndex>";
  out += "</samlp:LogoutRequest>";
  return out;
}

// The request's id comes from the provider, so it is escaped before it goes into InResponseTo:
// _r"1 becomes _r&quot;1. The status written is success in each case; there is no parameter for
// another.
std::string logoutResponseXML(std::string_view id, std::string_view inResponseTo, base::Time now,
                              std::string_view destination, std::string_view issuer) {
  std::string out;
  openRoot(out, "samlp:LogoutResponse", id);
  writeAttr(out, "InResponseTo", escapeAttr(inResponseTo));
  writeAttr(out, "Version", "2.0");
  writeAttr(out, "IssueInstant", instant(now));
  writeAttr(out, "Destination", escapeAttr(destination));
  out += "><saml:Issuer>" + escapeText(issuer) + "</saml:Issuer><samlp:Status><samlp:StatusCode";
  writeAttr(out, "Value", kStatusSuccess);
  out += "/></samlp:Status></samlp:LogoutResponse>";
  return out;
}

// ---- SAML ----

size_t SAML::pendingLogouts() const {
  // Counts what the map holds, without dropping old entries first.
  std::lock_guard lock(mu_);
  return logouts_.size();
}

// Caches parsed certificates under the PEM text itself, so a provider saved with a new certificate
// misses the old entry and nothing has to be invalidated. The caller gets its own copy.
base::Result<std::vector<egress::Certificate>> SAML::certsOf(const Provider& p) {
  {
    std::lock_guard lock(certsMu_);
    if (auto it = certs_.find(p.IdPCertPEM); it != certs_.end()) return it->second;
  }
  // Parsed outside the lock so that other callers need not wait. Two threads may parse the same
  // text at once, and the second then stores an equal result. A failure is not stored.
  auto certs = p.IdPCerts();
  if (!certs) return certs;
  std::lock_guard lock(certsMu_);
  if (certs_.size() >= 64) certs_.clear();  // providers are few; old texts go at once
  certs_[p.IdPCertPEM] = *certs;
  return certs;
}

// Builds and signs the request, records it as pending, and returns the provider's URL with the
// message added. The record comes after the steps that parse the key and sign, so their failure
// leaves nothing pending, and HandleSLO later accepts only a response that names a recorded id.
base::Result<std::string> SAML::BeginLogout(const Provider& p, const SAMLEndpoints& e, std::string_view nameID,
                                            std::string_view nameIDFormat, std::string_view sessionIndex) {
  if (!p.SingleLogout || p.IdPSLOURL.empty()) return base::Fail(std::string(kNoSLO));
  auto key = parseSPKey(p.SPKey);
  if (!key) return base::Wrap(key.error(), "signing the logout request");
  // An XML ID may not begin with a digit; the underscore makes it valid whatever random() starts
  // with.
  const std::string id = "_" + random();
  const base::Time now = Now();
  const std::string xml = logoutRequestXML(id, now, p.IdPSLOURL, e.EntityID, nameID, nameIDFormat, sessionIndex);
  std::string query = ORV_TRY(redirectMessageWith("SAMLRequest", xml, "", key->get()));
  {
    std::lock_guard lock(mu_);
    // Sweeping under the same lock and before the count means that what it removes no longer takes
    // up room under kMaxFlows.
    sweepLocked(now);
    if (logouts_.size() >= kMaxFlows) return base::Fail(ErrTooManyFlows);
    // HandleSLO compares both values: the provider that answers must be the one asked, and in
    // time.
    logouts_[id] = pendingLogout{.provider = p.ID, .created = now};
  }
  return joinQuery(p.IdPSLOURL, query);
}

base::Result<std::string> SAML::LogoutResponseURL(const Provider& p, const SAMLEndpoints& e,
                                                  std::string_view requestID, std::string_view relayState) {
  auto key = parseSPKey(p.SPKey);
  if (!key) return base::Wrap(key.error(), "signing the logout response");
  // The separate response URL is optional. The address chosen here goes both into the signed
  // Destination and into the URL returned, so the two cannot differ.
  const std::string& dest = p.IdPSLOResponseURL.empty() ? p.IdPSLOURL : p.IdPSLOResponseURL;
  const std::string xml = logoutResponseXML("_" + random(), requestID, Now(), dest, e.EntityID);
  std::string query = ORV_TRY(redirectMessageWith("SAMLResponse", xml, relayState, key->get()));
  return joinQuery(dest, query);
}

// Takes a message from the query or, failing that, from the posted form, and verifies its
// signature in the way of that binding. Both paths then meet for the issuer and Destination
// checks, and the root element decides whether it is read as a response or a request. A null form
// counts as an empty one.
base::Result<SLOMessage> SAML::HandleSLO(const Provider& p, std::string_view rawQuery, const sloForm* form,
                                         const SAMLEndpoints& e) {
  if (!p.SingleLogout) return base::Fail(std::string(kNoSLO));
  auto certs = certsOf(p);
  if (!certs) return base::Fail(certs.error());
  SLOMessage m;
  std::unique_ptr<xmlNode> root;
  const auto pieces = rawPieces(rawQuery);
  const std::string queryRequest = firstValue(pieces, "SAMLRequest");
  // A parameter that is empty or does not decode counts as absent. A message in the query is
  // preferred to the form, and a request to a response.
  if (!queryRequest.empty() || !firstValue(pieces, "SAMLResponse").empty()) {
    const std::string_view param = !queryRequest.empty() ? "SAMLRequest" : "SAMLResponse";
    // What is verified and what is read must be one and the same occurrence:
    // a second copy appended behind a captured signed query is refused.
    for (std::string_view name : {param, std::string_view("SigAlg"), std::string_view("Signature"),
                                  std::string_view("RelayState")}) {
      int n = 0;
      for (const auto& piece : pieces) n += piece.first == name;
      if (n > 1) return base::Fail(fmt::format("the logout message names {} twice", name));
    }
    // Comes before the inflating and parsing, so a query whose signature fails goes no further.
    ORV_CHECK(verifyRedirectSignature(rawQuery, param, *certs, p.AllowSHA1));
    // Looks the value up in the same way as the signature check did, so both read the same
    // occurrence.
    auto [raw, found] = rawParam(rawQuery, param);
    auto value = found ? server::Unescape(raw, true) : base::Result<std::string>(std::string());
    if (!value) return base::Fail(fmt::format("the {} is not URL-encoded", param));
    auto bytes = decodeBase64(*value);
    if (!bytes) return base::Wrap(bytes.error(), fmt::format("the {} is not base64", param));
    auto xml = inflateRaw(*bytes);
    // One text stands for both a broken stream and one over the size limit.
    if (!xml) return base::Fail(fmt::format("the {} is not deflated", param));
    root = ORV_TRY(parseXML(*xml));
    m.RelayState = firstValue(pieces, "RelayState");
  } else {
    const sloForm none;
    const sloForm& f = form ? *form : none;
    const std::string request = formValue(f, "SAMLRequest");
    const std::string response = formValue(f, "SAMLResponse");
    if (request.empty() && response.empty()) return base::Fail("no SAMLRequest or SAMLResponse");
    const std::string_view param = !request.empty() ? "SAMLRequest" : "SAMLResponse";
    auto bytes = decodeBase64(!request.empty() ? request : response);
    if (!bytes) return base::Wrap(bytes.error(), fmt::format("the {} is not base64", param));
    // The POST binding does not deflate, and it carries the signature inside the XML, so here
    // parsing has to come before verifying.
    root = ORV_TRY(parseXML(*bytes));
    const xmlNode* sig = root->child(kXMLDSig, "Signature");
    if (!sig) return base::Fail("the provider's logout message is not signed");
    if (auto ok = verifySignature(*sig, *root, *certs, p.AllowSHA1); !ok) {
      return base::Wrap(ok.error(), "the logout message's signature");
    }
    m.RelayState = formValue(f, "RelayState");
  }
  const xmlNode* issuer = root->child(kSAMLAssertionNS, "Issuer");
  // Blanks around the issuer are ignored, but a missing Issuer fails.
  if (!issuer || trimmed(issuer->content()) != p.IdPEntityID) {
    return base::Fail("the logout message is not from the provider's entity id");
  }
  // An absent Destination is passed over; one that is present must equal the SLO URL exactly.
  if (std::string_view dest = root->attr("Destination"); !dest.empty() && dest != e.SLO) {
    return base::Fail(fmt::format("the logout message is addressed to {}, not to this engine's {}", dest, e.SLO));
  }
  const base::Time now = Now();
  if (root->is(kSAMLProtocolNS, "LogoutResponse")) {
    m.IsResponse = true;
    const std::string_view answers = root->attr("InResponseTo");
    std::optional<pendingLogout> found;
    {
      std::lock_guard lock(mu_);
      if (auto it = logouts_.find(answers); it != logouts_.end()) {
        found = it->second;
        // Removed as soon as it is found, before the provider and age are judged, so an id can be
        // answered once only, even when that answer is then refused.
        logouts_.erase(it);
      }
    }
    // An entry exactly kFlowAge old still passes.
    if (!found || found->provider != p.ID || now - found->created > kFlowAge) {
      return base::Fail("the logout response answers no logout of this engine's");
    }
    // Stands when the response has no StatusCode. Another status is handed to the caller in
    // m.Status and is not an error here.
    m.Status = std::string(kStatusSuccess);
    if (const xmlNode* st = root->child(kSAMLProtocolNS, "Status")) {
      if (const xmlNode* code = st->child(kSAMLProtocolNS, "StatusCode")) m.Status = std::string(code->attr("Value"));
    }
    return m;
  }
  if (root->is(kSAMLProtocolNS, "LogoutRequest")) {
    m.IsRequest = true;
    m.RequestID = std::string(root->attr("ID"));
    // The ID is what a LogoutResponse has to name in InResponseTo, so a request without one could
    // not be answered.
    if (m.RequestID.empty()) return base::Fail("the logout request has no ID");
    if (std::string_view until = root->attr("NotOnOrAfter"); !until.empty()) {
      base::ParsedTime t = ORV_TRY(samlTime(until));
      // The provider's clock may differ, so the time is stretched by kSAMLSkew; a time exactly at
      // the stretched limit counts as expired.
      if (!(t.time > now - kSAMLSkew)) return base::Fail("the logout request has expired");
    }
    // Tested before the NameID, so that the error names the real cause and not a missing NameID.
    if (root->child(kSAMLAssertionNS, "EncryptedID")) {
      return base::Fail("the logout request's NameID is encrypted, which is not supported");
    }
    const xmlNode* name = root->child(kSAMLAssertionNS, "NameID");
    m.NameID = name ? trimmed(name->content()) : "";
    if (m.NameID.empty()) return base::Fail("the logout request names no NameID");
    for (const xmlNode* s : root->elems(kSAMLProtocolNS, "SessionIndex")) {
      std::string v = trimmed(s->content());
      // Blank elements are dropped: " s1 ", an empty one and "s2" give {"s1", "s2"}.
      if (!v.empty()) m.SessionIndexes.push_back(std::move(v));
    }
    return m;
  }
  return base::Fail("the message is neither a LogoutRequest nor a LogoutResponse");
}

}  // namespace orvanel::sso
