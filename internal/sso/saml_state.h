// The SAML sign-ins and single-logout requests in flight, one record per
// engine process, and the sign-in flow over it: the AuthnRequest sent by the
// HTTP-Redirect binding, and the completion of a posted response, answering
// a flow of this engine or started at the provider.
//
//   auto saml = std::make_shared<sso::SAML>();
//   auto [url, relay] = *saml->BeginFrom(endpoints, p, false, sso::FlowClient(ip));
//   ...the provider posts SAMLResponse and RelayState back...
//   auto done = saml->Complete(relay, cookie, posted, p);
//
// The mutex is held for map work only, never while a message is built,
// signed, verified or recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/sso/artifact.h"
#include "internal/sso/oidc.h"
#include "internal/sso/provider.h"
#include "internal/sso/response.h"
#include "internal/sso/slo.h"
#include "internal/sso/spkey.h"

namespace orvanel::egress {
class HttpClient;
}

namespace orvanel::sso {

// One single-logout request the engine sent and whose answer it awaits.
struct pendingLogout {
  std::string provider;
  base::Time created = base::kZeroTime;
};

// What a completion gives: the result and the details filled as far as the
// sign-in got, also beside an error.
struct samlOutcome {
  SignInResult result;
  SAMLDetails details;
  base::Status status;
};

// (key, expiry) to whether the key was new; see AssertionRecord.
using SeenFunc = std::function<base::Result<bool>(std::string_view key, base::Time expiry)>;

class SAML {
 public:
  std::function<base::Time()> Now = [] { return absl::Now(); };
  // The record of assertions of sign-ins started at the provider; none
  // without a state store, and then such sign-ins are refused.
  SeenFunc Seen;
  std::shared_ptr<egress::HttpClient> HTTPClient;
  // Failed openings of unauthenticated encrypted assertions, per client.
  openBudget Budget;

  // (URL to send the browser to, relay state).
  base::Result<std::pair<std::string, std::string>> BeginFrom(const SAMLEndpoints& e, const Provider& p, bool test,
                                                              std::string_view client);
  base::Result<std::pair<std::string, std::string>> BeginLink(const SAMLEndpoints& e, const Provider& p,
                                                              std::string_view account);
  // Whether a flow of at most 10 minutes waits under the relay state.
  bool Pending(std::string_view relayState);
  // sender: the client key of the poster, for the budget of failed openings.
  samlOutcome Complete(std::string_view relayState, std::string_view cookie, std::string_view response,
                       const Provider& p, std::string_view sender = {});
  samlOutcome CompleteUnsolicited(const SAMLEndpoints& e, const Provider& p, std::string_view relayState,
                                  std::string_view response, std::string_view sender = {});

  // The artifact binding: the flow is taken, then the Response fetched
  // over SOAP from the provider's artifact service and checked like a
  // posted one.
  samlOutcome CompleteArtifact(const base::Context& ctx, std::string_view relayState, std::string_view cookie,
                               std::string_view artifact, const Provider& p);
  base::Result<resolvedArtifact> resolveArtifact(const base::Context& ctx, std::string_view artifact,
                                                 const Provider& p, const SAMLEndpoints& e);

  // The flow under the relay state, taken out whatever follows; the result
  // carries only Test and Link.
  struct taken {
    samlFlow flow;
    SignInResult result;
    base::Status status;
  };
  taken takeFlow(std::string_view relayState, std::string_view cookie, const Provider& p);
  responseResult verify(std::string_view response, base::Time now, const Provider& p, const samlFlow& flow,
                        std::string_view sender);

  size_t pending() const;

  // Single logout. BeginLogout gives the provider's URL with a signed
  // LogoutRequest and remembers it; HandleSLO checks what arrives at the
  // SLO URL (form: the posted body, none for a GET); LogoutResponseURL
  // answers a provider's LogoutRequest.
  base::Result<std::string> BeginLogout(const Provider& p, const SAMLEndpoints& e, std::string_view nameID,
                                        std::string_view nameIDFormat, std::string_view sessionIndex);
  base::Result<SLOMessage> HandleSLO(const Provider& p, std::string_view rawQuery, const sloForm* form,
                                     const SAMLEndpoints& e);
  base::Result<std::string> LogoutResponseURL(const Provider& p, const SAMLEndpoints& e, std::string_view requestID,
                                              std::string_view relayState);
  size_t pendingLogouts() const;
  // The provider's certificates, read once per certificate text: reading
  // PEM costs several times a signature check.
  base::Result<std::vector<egress::Certificate>> certsOf(const Provider& p);

  // The caller holds mu_.
  void sweepLocked(base::Time now);

 private:
  base::Result<std::pair<std::string, std::string>> begin(const SAMLEndpoints& e, const Provider& p, bool test,
                                                          std::string_view link, std::string_view client);

  mutable std::mutex mu_;
  std::map<std::string, samlFlow, std::less<>> flows_;            // by relay state; guarded by mu_
  flowLimit limit_;                                               // guarded by mu_
  std::map<std::string, pendingLogout, std::less<>> logouts_;     // by request ID; guarded by mu_
  std::mutex certsMu_;
  std::map<std::string, std::vector<egress::Certificate>, std::less<>> certs_;  // by PEM text; guarded by certsMu_

  friend struct samlTesting;
};

// The completed result: claims, the single-logout facts, the identity.
base::Status finishSAML(const Provider& p, const assertion& a, SignInResult& res);
// The AuthnRequest as one line of text; values escaped, the ID and time not.
std::string authnRequest(const SAMLEndpoints& e, const Provider& p, std::string_view requestID, base::Time now);
// The query of the HTTP-Redirect binding: param, RelayState, and SigAlg and
// Signature when the provider signs its requests.
base::Result<std::string> redirectMessage(std::string_view param, std::string_view message,
                                          std::string_view relayState, const Provider& p);
base::Result<std::string> redirectMessageWith(std::string_view param, std::string_view message,
                                              std::string_view relayState, EVP_PKEY* key);
// Appends ` name="value"`; value is written as given.
void writeAttr(std::string& out, std::string_view name, std::string_view value);
// s when it is a path inside this engine, else "".
std::string localPath(std::string_view s);

}  // namespace orvanel::sso
