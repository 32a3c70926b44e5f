// The firewall command's part of a configuration-history restore from the
// host, for the restore that calls it (which audits and commits the whole).
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

// Puts the scopes of a stored firewall.json in place of every scope, as the
// actor, at once: no trial is taken over and the version goes on from the
// current document's.
base::Status restoreFirewallHost(state::Store& st, std::string_view bytes);

}  // namespace orvanel::cmd
