// Within the agents area: the runtime state the agent handlers share, kept
// in memory only, and the steps of the agent API's handlers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/deploy/api/api.h"
#include "internal/deploy/forwarder.h"
#include "internal/deploy/records.h"

namespace orvanel::deploy::api {

inline constexpr base::Kind ErrNoCollectors{
    "agent_no_collectors",
    "collectors are not set up on this engine: an administrator sets them up on the Collectors page",
    base::Category::kUnavailable};

// One server's agent runtime state; mu guards every field.
struct agentState {
  std::mutex mu;
  std::unique_ptr<Forwarder> fwd;  // made once, never replaced
  Upstream up;                     // guarded by mu
  absl::Time upAt = absl::InfinitePast();
  base::Error upErr{ErrNoCollectors};
  // Client address to its enrollment attempts of the last minute.
  std::map<std::string, std::vector<absl::Time>, std::less<>> enrolls;
};

// Made on first use, once.
struct agentHolder {
  std::once_flag agentOnce;
  std::unique_ptr<agentState> agentSt;
};

agentState& agents(const Deps& d);
bool deployOn(const Deps& d, server::ResponseWriter& w);
// The authenticated agent, or nullopt with the refusal written.
std::optional<deploy::Agent> authAgent(const Deps& d, server::ResponseWriter& w, const server::Request& r);
base::Result<Upstream> agentUpstream(const Deps& d);
// Forgets the looked-up upstream, so that the next send looks again.
void resetUpstream(const Deps& d);
// Reads a JSON body of at most cap bytes; false with 400 "invalid" written.
bool readAgentValue(server::ResponseWriter& w, server::Request& r, json::Value* out, size_t cap);
template <typename T>
bool decodeAgentBody(server::ResponseWriter& w, server::Request& r, T* out, size_t cap) {
  json::Value v;
  if (!readAgentValue(w, r, &v, cap)) return false;
  if (auto st = json::FromValue(v, out); !st) {
    agentError(w, 400, "bad request body: " + server::bodyReason(st.error()), "invalid");
    return false;
  }
  return true;
}

bool enrollLimited(const Deps& d, const server::Request& r);
void handleAgentEnroll(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentEvents(const Deps& d, server::ResponseWriter& w, server::Request& r);
// Shows accepted events to whoever watches the agent's live tail.
void tailEvents(const Deps& d, std::string_view id, const std::vector<HECEvent>& events);

}  // namespace orvanel::deploy::api
