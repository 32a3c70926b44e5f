// `orvanel helper`: the root helper daemon, as orvanel-helper.service runs
// it. It registers the actions other areas own, then serves the socket until
// an interrupt or SIGTERM.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/signal_context.h"
#include "internal/backup/backup_sandbox.h"
#include "internal/helper/helperd.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/clickhouse_egress.h"
#include "internal/logx/logx.h"
#include "internal/ops/run/runner.h"
#include "internal/proc/self.h"
#include "internal/support/helper.h"
#include "internal/support/host/bundle.h"

namespace orvanel::cmd {

base::Status helperCmd(const Args& args) {
  FlagSet fs("helper");
  std::string* socket = fs.String("socket", hostpaths::Paths{"/"}.HelperSocket(), "Unix socket to listen on");
  if (auto st = fs.Parse(args); !st) return st;
  if (!fs.Args().empty()) return base::Fail(usageErr("usage: orvanel helper [--socket path]"));
  signalContext sig;
  // As serve does, a test names a rehearsal root whose jobs the steps keep.
  const char* env_root = std::getenv("ORVANEL_ROOT");
  std::string root = env_root && *env_root ? env_root : "/";
  // Jobs start later, by path: after an upgrade replaced this file, the new build.
  std::string self = ORV_TRY(proc::Executable());
  helper::RegisterHelperAction(
      "ops", std::chrono::seconds(30),
      ops::HelperFunc({.Paths = {root}, .Launch = ops::SystemdLauncher(self), .Alive = ops::SystemdAlive}));
  helper::RegisterHelperAction("clickhouse-egress", std::chrono::seconds(180),
                                [](const base::Context& ctx, std::string_view, const logx::Logger& log) {
                                  return install::ClickHouseEgressHelper(ctx, log);
                                });
  helper::RegisterHelperAction("backup-check", std::chrono::seconds(180), backup::BackupCheckHelper("/"));
  helper::RegisterHelperAction("support-bundle", support::kHelperTimeout, support::HelperFunc({"/"}));
  auto log = logx::New(logx::Stderr(), logx::Format());
  return helper::ServeHelper(sig.ctx(), *socket, *log);
}

}  // namespace orvanel::cmd
