// Znodes through ClickHouse's own Keeper client: the "keeper-client" mode of
// the installed clickhouse executable, one child process per command, plain
// on 9181 or over TLS on 9281 with this host's certificate. The Keeper copy
// of the membership ("/orvanel/membership", compact JSON) lives here; other
// rooms use keeperClient and keeperSet for their own znodes.
//
//   auto [text, m, err] = ReadKeeperMembership(ctx, sys, root, "127.0.0.1");
//   ORV_CHECK(keeperSet(ctx, sys, root, host, "/orvanel/tls-go", at));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/membership.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

inline constexpr base::Kind kErrNoZnode{"no_znode", "no such znode", base::Category::kNotFound};
inline constexpr base::Kind kErrNoKeeperMembership{"no_keeper_membership",
                                                   "the membership is not in Keeper yet",
                                                   base::Category::kNotFound};

inline constexpr std::string_view kKeeperMembershipZnode = "/orvanel/membership";

// One command against the Keeper on host (an IP address, no port), the
// transport fixed: its standard output and the failure. keeper-client can say
// a command failed on standard error and still exit 0.
std::pair<std::string, base::Status> keeperClientAs(const base::Context& ctx, install::Sys& sys,
                                                    const std::string& root, const std::string& host,
                                                    const std::string& command, bool tls);
// The same, TLS when this host's cluster has its Keeper clients on TLS; an
// unreachable Keeper is asked once more the other way (a flip under way).
// A command that may run again (get, ls, get_stat, touch, set) runs again
// for up to 20 s within ctx on a lost connection, and on a refused session
// while keeperMayServe says the refusal may pass.
std::pair<std::string, base::Status> keeperClient(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                                  const std::string& host, const std::string& command);

bool keeperUnreachable(const base::Error& err);

// Whether this host's Keeper clients go on TLS, by its cluster file read once
// by the caller (none: not in a cluster, so not).
bool keeperClientsOnTLS(const std::optional<cluster::Local>& local);
// host:port as a Keeper client dials it, an IPv6 host in brackets.
std::string keeperHostPort(std::string_view host, int port);

// Whether the Keeper at host, which refused a session, may take one soon: its
// process answers (serving or not: an election, a start) and so does a
// majority of this host's ensemble, which can then elect. A Keeper down, or
// one whose quorum is down, does not: its refusal stands at once, so the
// notes of a Keeper away (status's, an apply's) come without a wait.
bool keeperMayServe(const base::Context& ctx, const std::string& root, const std::string& host);

// How long, and how often, a refused session or a lost connection is asked
// again.
inline constexpr absl::Duration kKeeperAgainFor = absl::Seconds(20);
inline constexpr absl::Duration kKeeperAgainEvery = absl::Milliseconds(500);

// The one wait for a Keeper that may come: step, tried again every pause
// while waitable(its failure) (a session not open yet, an election, a
// quorum not in step with a new server), for up to within from its first
// such failure. told (when given) hears that failure once, before the first
// pause; now (when given) is the clock. ctx ending in a pause, or in a step
// after the first: its error, after the last failure's words.
base::Status keeperWaitOut(const base::Context& ctx, absl::Duration within, absl::Duration pause,
                           const std::function<base::Status()>& step,
                           const std::function<bool(const base::Error&)>& waitable,
                           const std::function<void(const base::Error&)>& told = {},
                           const std::function<absl::Time()>& now = {});
// What keeper-client's standard error says: no error, kErrNoZnode or the text.
base::Status keeperFailure(std::string_view stderr_text);
// A keeper-client string literal: single quotes, \ and ' escaped.
std::string keeperLiteral(std::string_view text);

struct KeeperMembership {
  std::string text;  // as stored; also beside a parse failure
  cluster::Membership membership;
  base::Status err;
};
KeeperMembership ReadKeeperMembership(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                      const std::string& host);
// Writes the compact encoding unless the copy there is the same bytes.
std::pair<bool, base::Status> writeKeeperMembership(const base::Context& ctx, install::Sys& sys,
                                                    const std::string& root, const std::string& host,
                                                    const cluster::Membership& m);
// Touches each parent and the znode, then sets it. The log shows the value's
// length, never the value (it may be a password).
base::Status keeperSet(const base::Context& ctx, install::Sys& sys, const std::string& root, const std::string& host,
                       std::string_view path, std::string_view value);

}  // namespace orvanel::cluster::host
