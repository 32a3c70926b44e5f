// The firewall's routes under /api/firewall, all for "settings.write": the
// rules with this node's state, a save (refused when it would lock out the
// caller or its proxy, a trial when it tightens the web interface's rules),
// the confirm of a trial, the check of one address and the merged peers.
// Every save and confirm is audited.
//
//   firewall::api::Register(router, {.Guard = g, .State = store, .Audit = auditor});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::state {
class Store;
}
namespace orvanel::firewall {
class Guard;
}
namespace orvanel::ingest {
class Store;
}
namespace orvanel::ingest::api {
class Area;
}
namespace orvanel::auth {
class Audit;
}

namespace orvanel::firewall::api {

struct Deps {
  // Either absent: every route answers 404.
  std::shared_ptr<firewall::Guard> Guard;
  std::shared_ptr<state::Store> State;
  std::shared_ptr<const server::Auditor> Audit;
  // The audit log itself, for the restore's record, which the restore commits.
  std::shared_ptr<auth::Audit> AuditLog;
  // The inputs, whose scopes a save checks; none: only the engine's scopes.
  std::shared_ptr<ingest::Store> Inputs;
  // Vector's configuration, metrics and the events of its inputs; none: no
  // "vector" member and previews judge Vector's inputs by peers only.
  std::shared_ptr<const ingest::api::Area> InputsArea;
  // The trusted-proxy entries of the sign-in settings as typed; none when empty.
  std::function<std::vector<std::string>()> TrustedProxies;
};

void Register(server::Router& router, Deps deps);

// The firewall's part of a configuration-history restore: the restored
// firewall.json saved as r's account with no version test (a self block
// refuses it), audited "via_restore" with no history commit of its own. With
// check, only judged as the save would judge it, nothing written. Gives the
// end of the trial the rules start (or would start) when they tighten.
base::Result<std::optional<base::Time>> restoreFirewall(const Deps& d, const server::Request& r,
                                                        std::string_view text, bool check);

}  // namespace orvanel::firewall::api
