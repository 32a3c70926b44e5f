// The listener firewall's rows of the status report: the firewall area's
// facts, judged by the doctor's checks.
#include <absl/time/clock.h>

#include "internal/doctor/firewall_check.h"
#include "internal/firewall/api/health.h"
#include "internal/routes/host/host.h"

namespace orvanel::routes::host {

// Returns a function that gathers the facts anew at each call and has the doctor judge them. Its
// copies of the shared pointers keep the guard and the store alive as long as it is held.
health::api::EngineRows FirewallRows(std::shared_ptr<firewall::Guard> g, std::shared_ptr<state::Store> store,
                                     std::string listen, bool tls, std::function<const ingest::api::Area*()> inputs,
                                     std::function<std::vector<std::string>()> proxies) {
  // The sweep tests each entry before calling it, so an empty function simply adds no rows.
  if (!g || !store) return nullptr;
  return [g, store, listen, tls, inputs, proxies](const base::Context&) {
    base::Time now = absl::Now();
    firewall::api::FirewallFacts f =
        firewall::api::firewallInput(*g, *store, listen, tls, now, inputs ? inputs() : nullptr);
    doctor::FirewallInput in;
    // Either the error or the rules are handed on: after a failed read Doc stays at its default
    // and Err carries the reason.
    if (f.ReadError) in.Err = *f.ReadError;
    else in.Doc = f.Rules;
    in.Status = f.Node;
    in.Peers = f.Peers;
    in.Listen = f.ListenAddr;
    in.TLS = f.TLS;
    in.Off = f.Off;
    in.Cache = f.CacheFile;
    in.Now = f.At;
    if (proxies) in.TrustedProxies = proxies();
    // Without facts about Vector the field stays unset; a record without a time is passed on with
    // kZeroTime.
    if (f.Vector) {
      in.Vector = doctor::VectorFirewall{.Node = f.Vector->Node,
                                          .Pending = f.Vector->Pending,
                                          .Error = f.Vector->Error,
                                          .Running = f.Vector->Running,
                                          .Record = f.Vector->Record,
                                          .RecordAt = f.Vector->RecordAt.value_or(base::kZeroTime)};
    }
    return doctor::FirewallChecks(in);
  };
}

}  // namespace orvanel::routes::host
