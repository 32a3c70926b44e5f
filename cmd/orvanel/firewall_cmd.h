// The firewall command's part of a configuration-history restore from the
// host, for the restore that calls it (which audits and commits the whole).
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

// Puts the scopes of a stored firewall.json in place of every scope, as the
// actor, at once: no trial is taken over and the version goes on from the
// current document's. With check, only parses them. From the host's shell no
// trial starts, so the trial's end is always none.
base::Result<std::optional<base::Time>> restoreFirewallHost(state::Store& st, std::string_view bytes, bool check);

}  // namespace orvanel::cmd
