// The SAML sign-in flow: the record of flows in flight, the AuthnRequest and
// its HTTP-Redirect encoding, and the completion of a posted response.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/sso/c14n.h"
#include "internal/sso/metadata.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/xml.h"

namespace orvanel::sso {

namespace {

// authnRequest asks for the artifact binding only when the provider's Binding is exactly
// "artifact"; every other value, the empty one included, asks for POST.
constexpr std::string_view kBindingPOST = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
constexpr std::string_view kBindingArtifact = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Artifact";


// Gives raw DEFLATE data, the form the HTTP-Redirect binding carries in Base64. On failure it
// returns an error and no partial output.
base::Result<std::string> deflateRaw(std::string_view in) {
  z_stream z{};
  // Negative window bits make zlib leave out its header and checksum; with 15 the receiver would
  // find two extra bytes in front of the stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("compressing the message: the compressor could not start");
  }
  // deflateBound is the upper limit for a single deflate call with these settings, so it is asked
  // after the init, and one Z_FINISH call has room to end the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case and is cut to what was written. deflateEnd runs before
  // rc is looked at, so the compressor's memory is freed on failure too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail("compressing the message failed");
  return out;
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---- the record ----

void SAML::sweepLocked(base::Time now) {
  // Only sign-in flows make a sweep due; pending logouts go along with it.
  if (!limit_.sweep(flows_, now)) return;
  // A logout exactly kFlowAge old stays, the same boundary Pending and takeFlow apply to flows.
  std::erase_if(logouts_, [&](const auto& kv) { return now - kv.second.created > kFlowAge; });
}

// Counts what is stored, which can include flows past their age that no sweep has removed yet.
size_t SAML::pending() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

// ---- starting ----

base::Result<std::pair<std::string, std::string>> SAML::begin(const SAMLEndpoints& e, const Provider& p, bool test,
                                                              std::string_view link, std::string_view client) {
  // A test may run against a provider that is turned off. This comes before the kind check, so a
  // disabled provider of another kind is reported as turned off.
  if (!p.Enabled && !test) return base::Fail(ErrProviderOff);
  if (p.Kind != kSAML) return base::Fail("not a SAML provider");
  // The relay state is the key in flows_, the RelayState parameter, and the value takeFlow expects
  // back as the cookie.
  const std::string relay = random();
  // An XML ID may not start with a digit, so the underscore keeps the ID valid whatever the random
  // part begins with.
  const std::string requestID = "_" + random();
  const base::Time now = Now();
  {
    std::lock_guard lock(mu_);
    // Sweeping first lets expired flows give up their places before admit looks at the total.
    sweepLocked(now);
    const std::string key(client);
    // The check, the insert and limit_.add share one lock; otherwise two starts at once could both
    // pass for the last place.
    if (auto ok = limit_.admit(flows_.size(), key); !ok) return std::unexpected(ok.error());
    flows_[relay] = samlFlow{.provider = p.ID,
                             .requestID = requestID,
                             .endpoints = e,
                             .test = test,
                             .link = std::string(link),
                             .created = now,
                             .client = key};
    limit_.add(key);
  }
  // The flow's creation time also becomes the IssueInstant, so the record and the request agree on
  // when the sign-in began.
  const std::string request = authnRequest(e, p, requestID, now);
  std::string query = ORV_TRY(redirectMessage("SAMLRequest", request, relay, p));
  // The sign-on URL may already have a query: one ending in "?tenant=1" continues with
  // "&SAMLRequest=".
  return std::pair{joinQuery(p.IdPSSOURL, query), relay};
}

base::Result<std::pair<std::string, std::string>> SAML::BeginFrom(const SAMLEndpoints& e, const Provider& p,
                                                                  bool test, std::string_view client) {
  return begin(e, p, test, "", client);
}

// An empty account would be indistinguishable from a plain sign-in, whose link is empty too, so it
// is refused. The client key is made from the account, so the limit counts links per account.
base::Result<std::pair<std::string, std::string>> SAML::BeginLink(const SAMLEndpoints& e, const Provider& p,
                                                                  std::string_view account) {
  if (account.empty()) return base::Fail("no account to link to");
  return begin(e, p, false, account, LinkClient(account));
}

std::string authnRequest(const SAMLEndpoints& e, const Provider& p, std::string_view requestID, base::Time now) {
  std::string out = "<samlp:AuthnRequest";
  writeAttr(out, "xmlns:samlp", kSAMLProtocolNS);
  writeAttr(out, "xmlns:saml", "urn:oasis:names:tc:SAML:2.0:assertion");
  writeAttr(out, "ID", requestID);
  writeAttr(out, "Version", "2.0");
  // Going through Unix seconds drops the fraction: 08:00:00.7 is written as 08:00:00Z.
  writeAttr(out, "IssueInstant", base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(now))));
  writeAttr(out, "Destination", escapeAttr(p.IdPSSOURL));
  writeAttr(out, "AssertionConsumerServiceURL", escapeAttr(e.ACS));
  writeAttr(out, "ProtocolBinding", p.Binding == "artifact" ? kBindingArtifact : kBindingPOST);
  // The NameIDPolicy tag is left open here so the attributes below can be appended; writeAttr
  // brings its own leading space.
  out += "><saml:Issuer>" + escapeText(e.EntityID) + "</saml:Issuer><samlp:NameIDPolicy";
  if (!p.NameIDFormat.empty()) writeAttr(out, "Format", escapeAttr(p.NameIDFormat));
  writeAttr(out, "AllowCreate", "true");
  out += "/></samlp:AuthnRequest>";
  return out;
}

base::Result<std::string> redirectMessage(std::string_view param, std::string_view message,
                                          std::string_view relayState, const Provider& p) {
  if (!p.SignRequests) return redirectMessageWith(param, message, relayState, nullptr);
  // key owns the parsed key until this function returns, which covers the raw pointer handed to
  // redirectMessageWith. A null pointer there means an unsigned query.
  auto key = parseSPKey(p.SPKey);
  if (!key) return base::Wrap(key.error(), "signing the request");
  return redirectMessageWith(param, message, relayState, key->get());
}

base::Result<std::string> redirectMessageWith(std::string_view param, std::string_view message,
                                              std::string_view relayState, EVP_PKEY* key) {
  // Compression has to come before Base64; the receiver undoes them in reverse.
  std::string packed = ORV_TRY(deflateRaw(message));
  return redirectQuery(param, base::Base64Encode(packed), relayState, key);
}

// ---- completing ----

bool SAML::Pending(std::string_view relayState) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(relayState);
  // Only looks and leaves the flow in place. An expired flow that is still stored counts as
  // absent: at 600 seconds the answer is true, a nanosecond later false.
  return it != flows_.end() && Now() - it->second.created <= kFlowAge;
}

// The flow leaves the map before any check, so a wrong cookie, a wrong provider or an expired flow
// uses it up, and a second post with the same relay state gets ErrFlowUnknown.
SAML::taken SAML::takeFlow(std::string_view relayState, std::string_view cookie, const Provider& p) {
  std::optional<samlFlow> found;
  base::Time now;
  {
    std::lock_guard lock(mu_);
    now = Now();
    if (auto it = flows_.find(relayState); it != flows_.end()) {
      // The flow is moved out first, so the client key has to be read from found; the map's copy
      // is no longer usable. Releasing it here pairs with limit_.add in begin.
      found = std::move(it->second);
      limit_.remove(found->client);
      flows_.erase(it);
    }
  }
  if (!found || now - found->created > kFlowAge) return {{}, {}, base::Fail(ErrFlowUnknown)};
  taken t{*found, {}, base::kOk};
  // Set before the checks below, so a refusal still tells the caller whether this was a test or a
  // link.
  t.result.Test = found->test;
  t.result.Link = found->link;
  // Compared in full: the cookie binds the answer to the browser that began.
  if (cookie.empty() || cookie != relayState) {
    t.status = base::Fail(ErrOtherBrowser);
  } else if (found->provider != p.ID) {
    // A flow of another provider gets the same error as an unknown relay state.
    t.status = base::Fail(ErrFlowUnknown);
  } else if (!p.Enabled && !found->test) {
    t.status = base::Fail(ErrProviderOff);
  }
  return t;
}

responseResult SAML::verify(std::string_view response, base::Time now, const Provider& p, const samlFlow& flow,
                            std::string_view sender) {
  responseResult r;
  if (response.empty()) {
    r.status = base::Fail("the provider sent no SAMLResponse");
    return r;
  }
  auto decoded = decodeBase64(response);
  if (!decoded) {
    r.status = base::Wrap(decoded.error(), "the SAMLResponse is not base64");
    return r;
  }
  auto certs = p.IdPCerts();
  if (!certs) {
    r.status = base::Fail(certs.error());
    return r;
  }
  // The guard points at this object's Budget, so what is counted for a sender lasts beyond this
  // one response.
  responseGuard guard{&Budget, std::string(sender), nullptr};
  return verifyResponse(*decoded, *certs, now, flow, p, &guard);
}

samlOutcome SAML::Complete(std::string_view relayState, std::string_view cookie, std::string_view response,
                           const Provider& p, std::string_view sender) {
  // The flow is spent before the response is read, so even an empty response cannot be followed by
  // a second try.
  auto t = takeFlow(relayState, cookie, p);
  samlOutcome out{std::move(t.result), {}, t.status};
  if (!t.status) return out;
  auto checked = verify(response, Now(), p, t.flow, sender);
  // Moved ahead of the status check so the details reach the caller beside an error.
  out.details = std::move(checked.details);
  if (!checked.status) {
    out.status = std::move(checked.status);
    return out;
  }
  out.status = finishSAML(p, checked.record, out.result);
  return out;
}

// The cheap configuration checks come first, then the verification, and the record last, so only a
// verified assertion with an expiry and the right addressee takes a place in it.
samlOutcome SAML::CompleteUnsolicited(const SAMLEndpoints& e, const Provider& p, std::string_view relayState,
                                      std::string_view response, std::string_view sender) {
  samlOutcome out;
  if (!p.AllowIdPInitiated) {
    out.status = base::Fail(
        "the response answers no request of this engine, and the provider does not allow sign-ins started at the "
        "provider");
    return out;
  }
  if (!p.Enabled) {
    out.status = base::Fail(ErrProviderOff);
    return out;
  }
  if (!Seen) {
    out.status = base::Fail("sign-ins started at the provider need the engine's record of assertions, which is not set up");
    return out;
  }
  const base::Time now = Now();
  // No request was sent, so a flow is made on the spot for verify. It has no request ID and never
  // enters flows_.
  samlFlow f{.provider = p.ID, .endpoints = e, .created = now, .unsolicited = true};
  auto checked = verify(response, now, p, f, sender);
  out.details = std::move(checked.details);
  out.details.Unsolicited = true;
  if (!checked.status) {
    out.status = std::move(checked.status);
    return out;
  }
  const assertion& a = checked.record;
  // The record keeps a key until its expiry, so an assertion without one could not be held for a
  // definite time.
  if (a.notOnOrAfter == base::kZeroTime) {
    out.status = base::Fail("an assertion of a sign-in started at the provider must say when it expires (NotOnOrAfter)");
    return out;
  }
  if (!a.addressed) {
    out.status = base::Fail(
        "an assertion of a sign-in started at the provider must name this engine as its audience and its ACS as the "
        "recipient: it answers no request of this engine, so nothing else says it was meant for it");
    return out;
  }
  // The provider ID is part of the key, so equal assertion IDs from two providers do not collide.
  // The key outlives NotOnOrAfter by kSAMLSkew.
  auto first = Seen(p.ID + " " + a.id, a.notOnOrAfter + kSAMLSkew);
  // If the record cannot answer, the sign-in is refused, since a repeat could not be ruled out.
  if (!first) {
    out.status = base::Wrap(first.error(), "recording the assertion");
    return out;
  }
  if (!*first) {
    out.status = base::Fail("this assertion was used before; a sign-in started at the provider is good once");
    return out;
  }
  out.status = finishSAML(p, a, out.result);
  // No stored flow vouches for this relay state, so it is used only if localPath accepts it;
  // otherwise ReturnTo is empty and the sign-in still succeeds.
  out.result.ReturnTo = localPath(relayState);
  return out;
}

// Fills res before judging it, so claims, session and identity are there even when the status is
// an error. Fields such as Test and Link keep what takeFlow put in.
base::Status finishSAML(const Provider& p, const assertion& a, SignInResult& res) {
  res.Claims = a.claims();
  res.Session.reset();
  if (p.SingleLogout && !a.nameID.empty()) {
    res.Session = auth::SessionSSO{.Provider = p.ID,
                                   .NameID = a.nameID,
                                   .NameIDFormat = a.nameIDFormat,
                                   .SessionIndex = a.sessionIndex};
  }
  // The earlier warnings are moved in and the returned list replaces them.
  auto [id, warnings] = identityFromAssertion(p, a, std::move(res.Warnings));
  res.Identity = std::move(id);
  res.Warnings = std::move(warnings);
  if (!res.Identity.Username.empty() && res.Identity.Subject.empty()) {
    return base::Fail(
        "the NameID is transient (a new value every sign-in) and no username attribute is set, so no account could "
        "be found again; set the username attribute or ask the provider for a persistent NameID");
  }
  if (res.Identity.Username.empty()) {
    if (!p.UsernameAttr.empty()) {
      std::vector<std::string> keys;
      for (const auto& m : res.Claims.members()) keys.push_back(m.first);
      // Sorted so the message lists the names in a fixed order.
      std::sort(keys.begin(), keys.end());
      return base::Fail(fmt::format("the assertion has no {} attribute; present are {}", base::Quote(p.UsernameAttr),
                                    fmt::join(keys, ", ")));
    }
    return base::Fail("the assertion has no NameID to name the account after; set the username attribute");
  }
  return base::kOk;
}

void writeAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

std::string localPath(std::string_view s) {
  // Browsers read a leading "//" as the start of a host name, so such a value would leave this
  // engine.
  if (!s.starts_with('/') || s.starts_with("//")) return "";
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a UTF-8 byte would be negative and fall under 0x20; as unsigned it
    // passes.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Browsers drop tabs and line breaks from a Location, so "/\t/evil"
    // would leave as "//evil": no control byte passes.
    if (c == '\\' || c < 0x20 || c == 0x7f) return "";
    // The length is tested before the two digits are read. For "/%4" the sign is at 1 and 1 + 2
    // reaches the size 3, so the result is "".
    if (c == '%' && (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2]))) return "";
  }
  return std::string(s);
}

}  // namespace orvanel::sso
