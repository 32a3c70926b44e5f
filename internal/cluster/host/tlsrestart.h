// A node's side of a TLS phase: after its apply wrote the files at its
// effective level, restartForTLS restarts ClickHouse (or a witness's
// standalone Keeper) only when the local probes show the running server is
// not at that level; a node of the phase's batch waits for the runner's
// confirmation in Keeper ("/orvanel/tls-go") and restarts at the phase's
// instant with the rest of the batch; after a flip of Keeper's own traffic a
// Keeper that finds no quorum puts its files back and restarts again.
//
//   auto [msg, st] = restartForTLS(ctx, root, sys, false, changed, putBack,
//                                  WaitClock::System(), m, node);
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/install/units.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

inline constexpr std::string_view kTLSGoZnode = "/orvanel/tls-go";

// The time and the waits of the phase protocol; tests move time themselves.
struct WaitClock {
  std::function<absl::Time()> Now;
  // False when the context ended first.
  std::function<bool(const base::Context&, absl::Duration)> Sleep;

  static WaitClock System();
};

// Returns at instant, at once when it is not ahead, or when ctx ends.
void waitUntil(const base::Context& ctx, absl::Time instant, const WaitClock& clock);

// Where the phase's confirmation is written and read: the Keepers of other
// nodes by Keeper id, then the named node's own at 127.0.0.1 when it runs
// one. Its own last: in a flip's second phase it is on the side left without
// the quorum, where each call takes its whole limit to fail.
std::vector<std::string> tlsGoHosts(const cluster::Membership& m, const std::string& node);

// Whether a Keeper of tlsGoHosts holds "at" in /orvanel/tls-go before
// at + 10 s.
bool phaseConfirmed(const base::Context& ctx, install::Sys& sys, const std::string& root, const std::string& node,
                    const WaitClock& clock, const cluster::Membership& m, absl::Time at);

// Whether the local Keeper (TLS port, then plain) says leader, follower or
// standalone within limit.
bool keeperInQuorum(const base::Context& ctx, const std::string& root, absl::Duration limit,
                    const WaitClock& clock);

// Restarts ClickHouse and waits for its HTTP port until ctx ends.
base::Status restartLocalClickHouse(const base::Context& ctx, install::Sys& sys);
// keeperAlone: the witness's Keeper, restarted without waiting.
base::Status restartService(const base::Context& ctx, install::Sys& sys, bool keeperAlone);

// node carries its effective level. putBack, when set, rewrites the node's
// configuration at the level before. writeRunning, when set, rewrites it at
// the level the node runs and gives that level: a phase that was not
// confirmed leaves no file at a level nobody restarted onto. The message is
// empty when nothing was restarted for a reason that needs no word.
std::pair<std::string, base::Status> restartForTLS(
    const base::Context& ctx, const std::string& root, install::Sys& sys, bool keeperAlone, bool levelChanged,
    const std::function<base::Status()>& putBack, const WaitClock& clock, const cluster::Membership& m,
    const cluster::Node& node, const std::function<base::Result<cluster::TLSLevel>()>& writeRunning = nullptr);

}  // namespace orvanel::cluster::host
