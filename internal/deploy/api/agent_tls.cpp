/*
 * Ties client certificates to the agents' side of the TLS listener and to their requests. During
 * the handshake a certificate is only requested, from clients that offer the agents' protocol;
 * whether one is needed is decided per request, where the gate judges it against the registry and
 * the settings. The gate also tells its caller when a new certificate is due, and issuing then
 * goes through the registry and the audit log.
 */
#include <algorithm>

#include "internal/deploy/api/api.h"
#include "internal/deploy/registry.h"
#include "internal/logx/logx.h"
#include "internal/server/http.h"
#include "internal/server/listener.h"

namespace orvanel::deploy::api {

// Works on a copy, so base itself stays unchanged; a null base is handed back as null. A minimum
// version or protocol list that base already sets is kept.
std::shared_ptr<const server::TLSConfig> AgentTLS(std::shared_ptr<const server::TLSConfig> base) {
  if (!base) return base;
  auto tls = std::make_shared<server::TLSConfig>(*base);
  if (tls->min_version == 0) tls->min_version = 0x0303;
  // The engine serves no HTTP/2: offering h2 would let a client negotiate a
  // protocol nobody answers.
  if (tls->next_protos.empty()) tls->next_protos = {"http/1.1"};
  auto inner = base->get_config_for_client;
  std::string ca_name = caSubjectDER();
  // One hook: the base decides first (ACME's validation hellos ask for
  // "acme-tls/1" alone, so they never offer the agents' protocol).
  tls->get_config_for_client = [inner, ca_name](const server::ClientHello& hello) {
    // The base's choice is amended, not replaced, so whatever else it picked for this hello stays
    // in force.
    server::TLSChoice choice = inner ? inner(hello) : server::TLSChoice{};
    if (std::find(hello.alpn.begin(), hello.alpn.end(), kAgentALPN) != hello.alpn.end()) {
      // Asked for, never required in the handshake: an agent whose
      // certificate ran out must still check in for a new one.
      choice.request_client_cert = true;
      choice.client_ca_names = {ca_name};
    }
    return choice;
  };
  return tls;
}

// Points into the request and is valid only as long as r. The first certificate is the peer's own;
// null means none was presented.
const std::string* peerCert(const server::Request& r) {
  return r.peer_certificates.empty() ? nullptr : &r.peer_certificates.front();
}

Gate certGate(const Deps& d, server::ResponseWriter& w, const server::Request& r, const deploy::Agent& a,
              bool required, bool checkin) {
  Gate out;
  auto settings = d.Registry->Settings();
  if (!settings) {
    agentError(w, 503, "the agents' settings cannot be read now", "busy");
    return out;
  }
  out.proceed = true;
  // With certificates off nothing is judged, so serial stays empty and issue is left unset even if
  // the agent presented one.
  if (settings->client_certs == "off") return out;
  const std::string* cert = peerCert(r);
  auto judged = d.Registry->JudgeCert(a, cert, required, checkin, d.Registry->Now());
  if (judged.verdict == Verdict::kRefuse) {
    agentError(w, 403, judged.message, "certificate");
    out.proceed = false;
    return out;
  }
  if (cert) {
    out.serial = SerialOf(*cert);
    // While the record still holds a previous certificate, presenting the current one shows that
    // the agent has received it. A failure to record this is only logged and the request goes on.
    if (a.prev_cert && a.cert && a.cert->serial == out.serial) {
      if (auto st = d.Registry->SeenCert(a.id, out.serial); !st) {
        d.Log->Warn("an agent's new certificate was not recorded as seen",
                    {{"agent", a.id}, {"err", st.error().message()}});
      }
    }
  }
  out.issue = judged.verdict == Verdict::kIssue;
  return out;
}

// Returns the issued certificate, or an empty string when there is no public key or the registry
// fails.
std::string issueCert(const Deps& d, const server::Request& r, const deploy::Agent& a, std::string_view public_key,
                      std::string_view presented_serial, std::string_view why) {
  if (public_key.empty()) return "";
  auto issued = d.Registry->IssueCert(a.id, public_key, presented_serial);
  server::Details details{{"why", json::Value(why)}};
  details["serial"] = issued ? json::Value(issued->second.serial) : json::Value("");
  details["expires"] = issued ? json::ToValue(issued->second.expires) : json::ToValue(base::kZeroTime);
  // Failed attempts are audited too, with an empty serial and the zero time as expiry.
  if (d.Audit) {
    d.Audit->auditAs("agent.cert.issue", a.id, issued ? nullptr : &issued.error(), std::move(details),
                     agentActor(r, a));
  }
  if (!issued) {
    d.Log->Warn("no client certificate issued to an agent", {{"agent", a.id}, {"err", issued.error().message()}});
    return "";
  }
  return issued->first;
}

}  // namespace orvanel::deploy::api
