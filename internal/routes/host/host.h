// What the rooms above the installer hand the routes: the backup target's
// document as the outbound list reads it, the storage report with the
// record's bucket tiers, and the health routes' status sweep, backups and
// vulnerability rows. The serve command fills an engine's areas with them
// before routes::New; a route test that reads a host's files fills its own
// the same way. Beside them the firewall's rows of the status report and the
// backup target's check loop, which the serve command runs.
//
//   routes::Areas areas;
//   routes::host::Fill(areas);
//   auto srv = routes::New(cfg, std::move(areas));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/health/api/api.h"
#include "internal/routes/routes.h"

namespace orvanel::firewall {
class Guard;
}
namespace orvanel::logx {
class Logger;
}

namespace orvanel::routes::host {

// Sets each host reader the caller left unset.
void Fill(Areas& areas);
// The health routes' part of Fill, for a caller that builds them alone.
void FillHealth(health::api::Deps& health);

// The listener firewall's rows over its guard and the state store; none
// (an empty function) without either. proxies gives the trusted reverse
// proxies (absent: none), without which a loopback listener's ui rules
// refuse nobody.
health::api::EngineRows FirewallRows(std::shared_ptr<firewall::Guard> g, std::shared_ptr<state::Store> store,
                                     std::string listen, bool tls, std::function<const ingest::api::Area*()> inputs,
                                     std::function<std::vector<std::string>()> proxies = nullptr);

// Tests the off-host backup target through the root helper three minutes
// after start and every 12 hours from each firing, until ctx ends.
void RunBackupChecks(const base::Context& ctx, const std::string& root, std::shared_ptr<logx::Logger> log,
                     std::chrono::seconds first = std::chrono::seconds(180));

}  // namespace orvanel::routes::host
