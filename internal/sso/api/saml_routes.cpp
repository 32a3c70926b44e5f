// The SAML sign-in routes: start, the assertion consumer service, the
// engine's SP metadata, the provider try, and the metadata fetch and audit
// details the provider administration uses. The checks of SAML are the flow
// record's; these handlers read requests and turn outcomes into answers.
#include <absl/strings/ascii.h>

#include "internal/logx/logx.h"
#include "internal/server/guard.h"
#include "internal/server/proxy.h"
#include "internal/sso/api/internal.h"
#include "internal/sso/metadata.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/samlcheck.h"
#include "internal/sso/store.h"

namespace orvanel::sso::api {

using server::writeError;
using server::writeJSON;

namespace {

// Reads SAML requests and hands them to the flow record in a.d.SAML, which judges them. samlStart
// begins a flow and sets its cookie; the answer comes back to handleSAMLACS, which chooses between
// artifact, pending flow and unsolicited response, and finishACS passes the outcome to
// completeSSO. Logout messages take their own path through handleSAMLSLO, which ends the named
// sessions and then answers the provider. Posted bodies are read up to 1 << 20 bytes, which is 1
// MiB.
constexpr size_t kMaxForm = 1 << 20;
constexpr std::string_view kNotSAML = "the provider is not a SAML provider";
constexpr std::string_view kFormUnread = "the posted form could not be read";

using form = std::vector<std::pair<std::string, std::string>>;

// Splits a query or form into pairs, keeping their order and any duplicates. "a=1&&b&c=x=y" gives
// (a, 1), (b, empty) and (c, x=y): empty parts are skipped and only the first equals sign divides.
base::Status parseInto(std::string_view q, form& out) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // The test for npos is needed: npos + 1 wraps to 0, and the last part would be read again for
    // ever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    auto k = server::Unescape(part.substr(0, eq), true);
    auto v = server::Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // Pairs read before the bad one stay in out, so a caller must drop the whole form on failure,
    // as both callers here do.
    if (!k || !v) return base::Fail(std::string(kFormUnread));
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return base::kOk;
}

// Keeps the two sources apart, so that a handler can insist on a value having been posted.
struct postedForm {
  form body, query;

  // The body's values come before the query's.
  std::string first(std::string_view key) const {
    for (const form* f : {&body, &query}) {
      for (const auto& [k, v] : *f) {
        // The first match wins even when it is empty: with "RelayState=" in the body and
        // "RelayState=x" in the query the result is empty. A missing key looks the same as an
        // empty value.
        if (k == key) return v;
      }
    }
    return "";
  }
  // Does not fall back to the query. SAMLResponse is read this way, so a response placed in the
  // address is not taken.
  std::string fromBody(std::string_view key) const {
    for (const auto& [k, v] : body) {
      if (k == key) return v;
    }
    return "";
  }
};

bool urlEncoded(const Request& r) {
  std::string ct = absl::AsciiStrToLower(r.header.Get("Content-Type"));
  // Cuts off parameters, so "application/x-www-form-urlencoded; charset=utf-8" also matches. With
  // no semicolon find returns npos and the whole value is compared.
  return ct.substr(0, ct.find(';')) == "application/x-www-form-urlencoded";
}

// The query is parsed for every method, the body just for a POST of the form type. A POST of
// another type is no error here; its body simply stays empty. An empty result means the 400 has
// been written.
std::optional<postedForm> readForm(Request& r, ResponseWriter& w) {
  postedForm f;
  bool ok = static_cast<bool>(parseInto(r.raw_query, f.query));
  if (ok && r.method == "POST" && urlEncoded(r)) {
    auto body = r.ReadBody(kMaxForm);
    ok = body && parseInto(*body, f.body);
  }
  if (!ok) {
    writeError(w, 400, kFormUnread);
    return std::nullopt;
  }
  return f;
}

// The status for a provider of another kind is the caller's choice: 400 by default, 404 for the
// metadata document.
std::optional<sso::Provider> samlProvider(const area& a, ResponseWriter& w, const Request& r, int wrongKind = 400) {
  auto p = provider(a, w, r);
  if (!p) return std::nullopt;
  if (p->Kind != sso::kSAML) {
    writeError(w, wrongKind, kNotSAML);
    return std::nullopt;
  }
  return p;
}

void finishACS(const area& a, ResponseWriter& w, Request& r, const sso::SAMLEndpoints& e, const sso::Provider& p,
               const sso::samlOutcome& done) {
  const sso::SAMLDetails& d = done.details;
  // Two sets for two readers: this one is shown to an administrator who tries the provider, the
  // other goes into the login audit entry, where the optional marks appear just when they apply.
  Details test{{"endpoints", json::ToValue(e)},
               {"signed", d.Signed},
               {"name_id", d.NameID},
               {"name_id_format", d.NameIDFormat},
               {"encrypted", d.Encrypted}};
  Details audit{{"signed", d.Signed}};
  if (d.Encrypted) audit["encrypted"] = true;
  if (d.Unsolicited) audit["started_at"] = "provider";
  if (d.Artifact) audit["binding"] = "artifact";
  completeSSO(a, w, r, done.status ? nullptr : &done.status.error(), "acs", test, p, done.result, audit);
}

void handleSAMLACS(const area& a, ResponseWriter& w, Request& r) {
  auto p = samlProvider(a, w, r);
  if (!p) return;
  auto f = readForm(r, w);
  if (!f) return;
  const std::string cookie = server::cookieValue(r, kSAMLCookie).value_or("");
  const sso::SAMLEndpoints e = samlEndpoints(a, r, *p);
  const std::string relay = f->first("RelayState");
  // Comes before the method check, because an artifact may arrive by redirect as a GET as well as
  // by POST. A request that holds both an artifact and a response is treated as an artifact.
  if (!f->first("SAMLart").empty()) {
    sso::samlOutcome done = a.d.SAML->CompleteArtifact(r.ctx, relay, cookie, f->first("SAMLart"), *p);
    finishACS(a, w, r, e, *p, done);
    return;
  }
  if (r.method != "POST") {
    writeError(w, 405, "the assertion consumer service takes a posted SAMLResponse or a SAMLart");
    return;
  }
  const std::string response = f->fromBody("SAMLResponse");
  const std::string sender = sso::FlowClient(server::clientIP(r));
  // A response goes to CompleteUnsolicited only if the provider allows that and the relay state
  // matches no pending flow. With a pending flow, Complete is used even when unsolicited responses
  // are allowed, so the browser's cookie is still taken into account. If they are not allowed, an
  // unknown relay state also goes to Complete.
  sso::samlOutcome done = (!p->AllowIdPInitiated || a.d.SAML->Pending(relay))
                              ? a.d.SAML->Complete(relay, cookie, response, *p, sender)
                              : a.d.SAML->CompleteUnsolicited(e, *p, relay, response, sender);
  finishACS(a, w, r, e, *p, done);
}

void handleSAMLMetadata(const area& a, ResponseWriter& w, Request& r) {
  auto p = samlProvider(a, w, r, 404);
  if (!p) return;
  // The document tells the provider where to send people, so it is not given out until the public
  // address is known.
  if (!publicURLKnown(a, w, r)) return;
  const std::string doc = p->SPMetadata(samlEndpoints(a, r, *p));
  w.Header().Set("Content-Type", "application/samlmetadata+xml");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(doc);
}

void auditSLO(const area& a, const Request& r, const base::Error* err, Details details) {
  // The message comes from the provider and not from a signed-in person, so the actor is empty and
  // the channel is "saml".
  a.d.Audit->auditAs("logout", "", err, std::move(details),
                     {"", "saml", server::clientIP(r), server::RequestID(r), {}});
}

void handleSAMLSLO(const area& a, ResponseWriter& w, Request& r) {
  auto p = samlProvider(a, w, r);
  if (!p) return;
  // Stays empty for a GET, and the null pointer passed on tells the two bindings apart. A POST
  // always sets it, even if the body is of another type and gives no pairs.
  std::optional<sso::sloForm> posted;
  if (r.method == "POST") {
    posted.emplace();
    auto body = r.ReadBody(kMaxForm);
    if (!body || (urlEncoded(r) && !parseInto(*body, *posted))) {
      writeError(w, 400, kFormUnread);
      return;
    }
  }
  const sso::SAMLEndpoints e = samlEndpoints(a, r, *p);
  // The query is passed raw, since the redirect binding signs the encoded text; decoding and
  // encoding it again could change the bytes and break the signature.
  auto m = a.d.SAML->HandleSLO(*p, r.raw_query, posted ? &*posted : nullptr, e);
  if (!m) {
    const base::Error& err = m.error();
    a.d.Log->Warn("saml single logout refused",
                  {{"request_id", server::RequestID(r)}, {"provider", p->ID}, {"err", err.message()}});
    auditSLO(a, r, &err, {{"provider", p->ID}, {"single_logout", "refused"}});
    writeError(w, 400, "the logout message was refused: " + err.message());
    return;
  }
  // A response closes a logout that was asked for earlier, so no session is ended here and the
  // browser just goes home.
  if (m->IsResponse) {
    auditSLO(a, r, nullptr, {{"provider", p->ID}, {"single_logout", "done"}, {"status", m->Status}});
    w.Header().Set("Location", "/");
    w.WriteHeader(302);
    return;
  }
  // Has to run before the cookie check below, which looks at whether the browser's session is
  // still there.
  const int ended = a.d.Auth->EndSSOSessions(p->ID, m->NameID, m->SessionIndexes);
  auditSLO(a, r, nullptr,
           {{"provider", p->ID},
            {"single_logout", "provider"},
            {"name_id", m->NameID},
            {"sessions", static_cast<int64_t>(ended)}});
  // The browser's own session goes only when the message named it: a
  // replayed or forwarded request must not sign out whoever else holds
  // this browser's cookie.
  if (auto secret = server::cookieValue(r, server::kSessionCookie); secret && !secret->empty()) {
    // A session that can no longer be found leaves a useless cookie, which is expired; one that
    // still resolves is kept.
    if (!a.d.Auth->Session(*secret)) auth::api::setSessionCookie(a.accounts, w, r, "", -1);
  }
  // The sessions are already gone at this point. If the address cannot be built, the 500 reports
  // it but does not bring them back.
  auto url = a.d.SAML->LogoutResponseURL(*p, e, m->RequestID, m->RelayState);
  if (!url) {
    writeError(w, 500, url.error().message());
    return;
  }
  w.Header().Set("Location", *url);
  w.WriteHeader(302);
}

void handleSSOTry(const area& a, ResponseWriter& w, Request& r) {
  auto p = provider(a, w, r);
  if (!p) return;
  if (p->Kind == sso::kOIDC) {
    // Passing true marks the flow as a test and admits a disabled provider. The start functions
    // look the provider up again and do their own checks.
    oidcStart(a, w, r, true);
  } else if (p->Kind == sso::kSAML) {
    samlStart(a, w, r, true);
  } else {
    writeError(w, 400, "an LDAP provider is tried with a username and password through the test");
  }
}

}  // namespace

// With no known public address the endpoints rest on an empty base. The paths that send someone to
// the provider or publish the metadata therefore call publicURLKnown first.
sso::SAMLEndpoints samlEndpoints(const area& a, const Request& r, const sso::Provider& p) {
  return p.Endpoints(publicURL(a, r));
}

void samlStart(const area& a, ResponseWriter& w, Request& r, bool test) {
  auto p = samlProvider(a, w, r);
  if (!p) return;
  if (!p->Enabled && !test) {
    writeError(w, 404, sso::ErrProviderOff.message);
    return;
  }
  if (!publicURLKnown(a, w, r)) return;
  const sso::SAMLEndpoints e = samlEndpoints(a, r, *p);
  auto begun = a.d.SAML->BeginFrom(e, *p, test, sso::FlowClient(server::clientIP(r)));
  if (!begun) {
    const base::Error& err = begun.error();
    // Returns before the log and the audit, as in oidcStart, with the 429 already written.
    if (tooManyFlows(w, err)) return;
    a.d.Log->Error("saml sign-in could not start",
                   {{"request_id", server::RequestID(r)}, {"provider", p->ID}, {"err", err.message()}});
    a.d.Audit->audit(r, "login", "", &err, {{"provider", p->ID}, {"stage", "start"}});
    if (test) {
      writeError(w, 502, err.message());
    } else {
      loginFailed(a, w, r, failures::kNotStarted);
    }
    return;
  }
  // The value ties the flow to this browser for 600 seconds; handleSAMLACS reads it back.
  setSAMLCookie(a, w, r, begun->second, 600);
  w.Header().Set("Location", begun->first);
  w.WriteHeader(302);
}

// Succeeds without doing anything for other kinds and for an empty address. On a failed fetch p
// keeps the metadata it had, because the new document is moved in last.
base::Status fetchSAMLMetadata(const base::Context& ctx, sso::Provider& p) {
  if (p.Kind != sso::kSAML) return base::kOk;
  const std::string url(base::TrimSpace(p.IdPMetadataURL));
  if (url.empty()) return base::kOk;
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(p.Timeout());
  // One limit is handed to the fetch itself and a wider one covers the whole call: a timeout of 10
  // seconds gives the context 30.
  auto doc = sso::FetchIdPMetadata(ctx.WithTimeout(3 * timeout), url, timeout);
  if (!doc) return std::unexpected(doc.error());
  p.IdPMetadata = std::move(*doc);
  return base::kOk;
}

void samlAuditDetails(Details& details, const sso::Provider& p) {
  details["idp_entity_id"] = p.IdPEntityID;
  details["idp_sso_url"] = p.IdPSSOURL;
  details["idp_metadata_url"] = p.IdPMetadataURL;
  details["sp_entity_id"] = p.SPEntityID;
  details["name_id_format"] = p.NameIDFormat;
  details["username_attr"] = p.UsernameAttr;
  details["group_attr"] = p.GroupAttr;
  details["allow_sha1"] = p.AllowSHA1;
  // Records how many certificates there are, not their text. If they cannot be parsed the key is
  // left out, which differs from a count of zero.
  if (auto certs = sso::parseCerts(p.IdPCertPEM)) details["certificates"] = static_cast<int64_t>(certs->size());
}

void registerSAML(server::Router& router, const std::shared_ptr<area>& a) {
  router.Public("GET /api/auth/saml/{id}/start", "starts a SAML sign-in",
                [a](ResponseWriter& w, Request& r) { samlStart(*a, w, r, false); });
  // The consumer service is registered for both methods with the same handler: POST carries a
  // response or an artifact, GET an artifact alone.
  router.Public("POST /api/auth/saml/{id}/acs", "the SAML provider posts its signed response here",
                [a](ResponseWriter& w, Request& r) { handleSAMLACS(*a, w, r); });
  router.Public("GET /api/auth/saml/{id}/acs", "the SAML provider redirects its signed response here",
                [a](ResponseWriter& w, Request& r) { handleSAMLACS(*a, w, r); });
  router.Public("GET /api/auth/saml/{id}/slo", "SAML single logout from the provider, signed",
                [a](ResponseWriter& w, Request& r) { handleSAMLSLO(*a, w, r); });
  router.Public("POST /api/auth/saml/{id}/slo", "SAML single logout from the provider, signed",
                [a](ResponseWriter& w, Request& r) { handleSAMLSLO(*a, w, r); });
  router.Public("GET /api/auth/saml/{id}/metadata", "the service provider metadata a SAML provider reads",
                [a](ResponseWriter& w, Request& r) { handleSAMLMetadata(*a, w, r); });
  // The one route here that needs a permission, because a try shows the provider's raw errors and
  // works on disabled providers.
  router.Add("GET /api/sso/providers/{id}/try", server::guard{.any = {"settings.write"}},
             [a](ResponseWriter& w, Request& r) { handleSSOTry(*a, w, r); });
}

}  // namespace orvanel::sso::api
