// `orvanel doctor`: the health checks of an installed host.
#pragma once

#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {

// --root R (anything but "/" is a rehearsal) and --json; a fail row ends
// with "doctor found failures" and exit 1, warnings with 0.
base::Status doctorCmd(const Args& args);

}  // namespace orvanel::cmd
