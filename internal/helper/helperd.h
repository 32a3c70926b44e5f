// internal/helper holds the root helper: its daemon (here) and its log of
// privileged steps (helper_log.h), and below the installer its client and
// protocol (client/client.h), which the engine, the commands and the
// installer (to wait for it) use.
//
// The root helper daemon: the engine's whole privileged surface. It listens
// on a Unix socket, admits root and the engine's user by the kernel's peer
// credentials, and answers one JSON request line per connection with one
// JSON answer line: service show/start/stop/restart and journals, tune,
// cluster-apply, and the actions other areas register.
//
//   RegisterHelperAction("clickhouse-egress", std::chrono::seconds(180), fn);
//   ORV_CHECK(ServeHelper(ctx, HelperSocket("/"), *log));   // until ctx ends
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/client/client.h"

namespace orvanel::logx {
class Logger;
}

namespace orvanel::helper {

using HelperActionFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view data, const logx::Logger& log)>;

// Before ServeHelper only; a second registration of a name replaces the first.
void RegisterHelperAction(const std::string& name, std::chrono::seconds timeout, HelperActionFunc fn);
// The peer's uid inside a registered action run by the daemon; -1 elsewhere.
int HelperPeerUID(const base::Context& ctx);

// Serves until ctx ends (then no error). The engine's user and group are
// "orvanel".
base::Status ServeHelper(const base::Context& ctx, const std::string& socket, const logx::Logger& log);
// Whom the daemon serves and which installation it changes; tests stand
// another account and a temporary root in.
struct HelperHost {
  std::string root = "/";
  std::string user = "orvanel";
  std::string group = "orvanel";
};
base::Status serveHelperAs(const base::Context& ctx, const std::string& socket, const logx::Logger& log,
                           const HelperHost& host);

struct HelperPeer {
  int uid = -1;
  int pid = 0;
};
// SO_PEERCRED of a connected socket; "not a Unix socket" for any other.
base::Result<HelperPeer> socketPeer(int fd);
// The credential reader the daemon uses; socketPeer unless replaced.
std::function<base::Result<HelperPeer>(int fd)>& helperPeerReader();

// One request's action; ctx carries the connection's deadline, which ends
// the programs the built-in actions run.
base::Status runHelperAction(const base::Context& ctx, std::string_view root, const helper::HelperRequest& req, int peer,
                             const logx::Logger& log, std::string* output);
// Runs program once, one second from now, as a transient systemd unit.
base::Status runLater(const base::Context& ctx, const std::string& unit, const std::string& program,
                      const std::vector<std::string>& args);

// The connection's time allowance once the request is read.
std::chrono::seconds helperDeadline(std::string_view action);

}  // namespace orvanel::helper
