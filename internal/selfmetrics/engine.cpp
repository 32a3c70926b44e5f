#include "internal/selfmetrics/engine.h"

namespace orvanel::selfmetrics {

EngineStats ReadEngineStats(const EngineSources& s) {
  EngineStats out;
  if (s.Limiter) out.SearchesRunning = s.Limiter->Status().Running;
  if (s.Jobs) {
    const jobs::Status st = s.Jobs();
    out.JobsQueued = st.Queued;
    out.JobsRunning = st.Running;
  }
  if (!s.FirewallCounts) return out;
  out.Firewall = s.FirewallCounts();
  if (!s.VectorRefusals) return out;
  // A limit of its own: no request's or engine's context waits on Vector here.
  base::Context ctx = base::Context::Background().WithTimeout(s.VectorLimit);
  auto refused = s.VectorRefusals(ctx);
  if (!refused) return out;
  for (const auto& [scope, n] : *refused) out.Firewall[scope].Refused += n;
  return out;
}

}  // namespace orvanel::selfmetrics
