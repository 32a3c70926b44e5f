// Whether systemd can start a unit on this host now. Its run directory says
// only that systemd's files are there: a container image or a chroot has it
// while another init runs, and systemctl then starts nothing ("System has not
// been booted with systemd as init system"). Whoever is about to spend
// something on a service (an enrollment key, an install's files) asks first.
//
//   if (std::string why = proc::SystemdRefusal(ctx); !why.empty()) return Fail(why);
#pragma once

#include <string>

#include "internal/base/context.h"

namespace orvanel::proc {

// "" when `systemctl is-system-running` answers a state in which systemd
// starts units (running, degraded, starting, initializing); else what
// systemctl said, its lines joined by "; ", or why it could not be run.
std::string SystemdRefusal(const base::Context& ctx);

}  // namespace orvanel::proc
