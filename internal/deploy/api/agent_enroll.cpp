// POST /api/agent/v1/enroll: an agent joins with an enrollment key.
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

namespace {
// Largest enrollment body accepted, 65,536 bytes.
constexpr size_t kEnrollBody = 64 << 10;
constexpr size_t kEnrollTries = 10;
// Number of addresses remembered before the whole book is emptied.
constexpr size_t kEnrollBook = 10000;
}  // namespace

// Sliding window per client address: true when ten or more tries already fall within the last 60
// seconds. Old times are dropped at the address's next try.
bool enrollLimited(const Deps& d, const server::Request& r) {
  std::string key = server::clientIP(r);
  absl::Time now = d.Registry ? d.Registry->Now() : absl::Now();
  agentState& st = agents(d);
  std::lock_guard lock(st.mu);
  std::vector<absl::Time> recent;
  if (auto it = st.enrolls.find(key); it != st.enrolls.end()) {
    for (absl::Time t : it->second) {
      if (now - t < absl::Seconds(60)) recent.push_back(t);
    }
  }
  // Judged before this try is added, so tries 1 to 10 pass and the 11th is refused.
  bool over = recent.size() >= kEnrollTries;
  // Refused tries count too: a caller that keeps trying stays refused.
  recent.push_back(now);
  st.enrolls[key] = std::move(recent);
  // Bounds memory: the 10,001st address empties the book, the caller's own entry included. The
  // answer in over is already fixed.
  if (st.enrolls.size() > kEnrollBook) st.enrolls.clear();
  return over;
}

void handleAgentEnroll(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  if (!d.Registry) return agentError(w, 404, "this engine has no deployment server", "");
  // Counted before the body is read, so a malformed request uses up a try too.
  if (enrollLimited(d, r)) return agentError(w, 429, "too many enrollments from this address; wait a minute", "busy");
  agent::EnrollRequest req;
  if (!decodeAgentBody(w, r, &req, kEnrollBody)) return;
  // The audit names what is stored, not the report as sent.
  req.facts = cleanFacts(req.facts);
  auto enrolled = d.Registry->Enroll(req);
  if (d.Audit) {
    const deploy::Agent* a = enrolled ? &enrolled->agent : nullptr;
    server::Details details{{"name", json::Value(a ? a->name : "")},
                            {"key", json::Value(a ? a->key : "")},
                            {"os", json::Value(req.facts.os)},
                            {"version", json::Value(req.facts.version)}};
    // Audited before the failure return, so a refused key leaves a record with the error and an
    // empty target. A body that fails to decode returned earlier and leaves none.
    d.Audit->auditAs("agent.enroll", a ? a->id : "", enrolled ? nullptr : &enrolled.error(), std::move(details),
                     agentActor(r, CleanName(req.name.empty() ? req.facts.hostname : req.name)));
  }
  if (!enrolled) {
    const base::Error& err = enrolled.error();
    if (Is(err, ErrBadKey)) return agentError(w, 403, err.message(), "invalid");
    if (Is(err, ValidationError)) return agentError(w, 400, err.message(), "invalid");
    return agentError(w, 503, "enrollment failed: " + err.message(), "busy");
  }
  agent::EnrollResponse out{.id = enrolled->agent.id, .secret = enrolled->secret, .name = enrolled->agent.name};
  auto settings = d.Registry->Settings();
  // Unreadable settings leave the certificate out, but the enrollment still succeeds.
  if (settings && settings->WithDefaults().client_certs != "off") {
    out.certificate = issueCert(d, r, enrolled->agent, req.public_key, "", "enrollment");
  }
  server::writeJSON(w, 200, out);
}

}  // namespace orvanel::deploy::api
