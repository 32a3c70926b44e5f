// The agent API's entrance: the runtime state, the bearer credential, and
// the address of Vector's agents source.
#include <chrono>

#include "internal/base/text.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/hec/front.h"
#include "internal/ingest/store.h"
#include "internal/ingest/vrl.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

namespace {
// How long one upstream lookup is reused, whether it found an upstream or failed.
constexpr absl::Duration kUpstreamFor = absl::Seconds(30);

absl::Time now(const Deps& d) { return d.Registry ? d.Registry->Now() : absl::Now(); }
}  // namespace

// Builds the shared state on first use and returns the same object afterwards. Runtime must be
// set, as it is dereferenced unchecked.
agentState& agents(const Deps& d) {
  agentHolder& h = *d.Runtime;
  std::call_once(h.agentOnce, [&] {
    auto st = std::make_unique<agentState>();
    auto client = d.VectorClient ? d.VectorClient : hec::NewClient(100, std::chrono::seconds(60));
    // The holder outlives every request of the routes that hold d.
    const Deps* deps = &d;
    // The callback leads back into agents(), so it must not run inside this call_once, which would
    // deadlock.
    st->fwd = std::make_unique<Forwarder>([deps] { return agentUpstream(*deps); }, std::move(client));
    h.agentSt = std::move(st);
  });
  return *h.agentSt;
}

// On nullopt the error answer has already been written, so the caller must just return.
std::optional<deploy::Agent> authAgent(const Deps& d, server::ResponseWriter& w, const server::Request& r) {
  if (!d.Registry) {
    agentError(w, 404, "this engine has no deployment server", "");
    return std::nullopt;
  }
  std::string header = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme match is case-sensitive, while extra spaces around the credential are trimmed
  // below.
  if (!std::string_view(header).starts_with(kBearer)) {
    agentError(w, 401, "no agent credential", "revoked");
    return std::nullopt;
  }
  auto a = d.Registry->Authenticate(base::TrimSpace(std::string_view(header).substr(kBearer.size())));
  if (!a) {
    // A failed registry read gets 503 "busy", so an agent does not take a passing fault for a
    // revocation.
    if (Is(a.error(), ErrBadCredential)) {
      agentError(w, 401, "unknown agent: it was removed, or its secret is wrong", "revoked");
    } else {
      agentError(w, 503, "the agent registry cannot be read now", "busy");
    }
    return std::nullopt;
  }
  // Checked before revoked, so an agent with both marks hears that it was decommissioned.
  if (!a->decommissioned.IsZero()) {
    agentError(w, 401, "this agent was decommissioned", "revoked");
    return std::nullopt;
  }
  if (a->revoked) {
    agentError(w, 401, "this agent was revoked on the Agents page", "revoked");
    return std::nullopt;
  }
  return std::move(*a);
}

// Finds the address and token for forwarding, cached under the state's mutex: a lookup at second 0
// serves until second 30.
base::Result<Upstream> agentUpstream(const Deps& d) {
  agentState& st = agents(d);
  std::lock_guard lock(st.mu);
  absl::Time t = now(d);
  if (t - st.upAt < kUpstreamFor) {
    // An error with no kinds and no message marks a cached success.
    if (st.upErr.kinds().empty() && st.upErr.message().empty()) return st.up;
    return base::Fail(st.upErr);
  }
  // Failure is stored first, so each early return below is cached as well; a matching token then
  // clears it.
  st.upAt = t;
  st.up = {};
  st.upErr = base::Error(ErrNoCollectors);
  if (!d.Inputs) return base::Fail(st.upErr);
  // A read failure is remembered as "not set up" like a missing input.
  auto in = d.Inputs->Input(ingest::kAgentsInput);
  if (!in || !in->Enabled) return base::Fail(st.upErr);
  // There is no break, so the last matching token wins.
  for (const auto& tok : in->Tokens) {
    // Vector's source is rendered with the live tokens only.
    if (tok.Name != "agents" || !tok.Live(absl::Now()) || tok.Secret.empty()) continue;
    st.up = {in->HECUpstream(), tok.Secret};
    st.upErr = base::Error();
  }
  if (!st.upErr.message().empty()) return base::Fail(st.upErr);
  return st.up;
}

void resetUpstream(const Deps& d) {
  agentState& st = agents(d);
  std::lock_guard lock(st.mu);
  // An infinitely old lookup is past the 30 seconds, so the next agentUpstream call reads the
  // input again.
  st.upAt = absl::InfinitePast();
}

// Parses the first JSON value and ignores what follows it. On false the 400 is already written,
// also for a body over cap.
bool readAgentValue(server::ResponseWriter& w, server::Request& r, json::Value* out, size_t cap) {
  auto fail = [&](std::string_view why) {
    agentError(w, 400, "bad request body: " + std::string(why), "invalid");
    return false;
  };
  std::string body;
  if (r.body) {
    auto read = r.body->ReadAll(cap);
    if (!read) return fail(read.error().message());
    body = std::move(*read);
  }
  // A view into body, which must stay alive and unchanged until the parse is done.
  std::string_view first(body.data(), json::FirstValueEnd(body));
  if (base::TrimSpace(first).empty()) return fail("EOF");
  auto v = json::Parse(first);
  if (!v) return fail(v.error().message());
  *out = std::move(*v);
  return true;
}

}  // namespace orvanel::deploy::api
