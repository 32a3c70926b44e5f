// `orvanel backup`: the subcommand words and the setting every form shares.
#include "cmd/orvanel/backup_cmd.h"

#include <unistd.h>

#include <array>
#include <iostream>

#include "internal/install/paths.h"

namespace orvanel::cmd {

base::Result<BackupEnv> backupEnv(const std::string& root) {
  if (root == "/" && ::geteuid() != 0) return base::Fail("backups hold secrets and are root-only: run with sudo");
  install::Paths p{root};
  if (!p.Installed()) return base::Failf("no install found at {}", p.State());
  BackupEnv env;
  env.root = root;
  env.log = std::make_unique<install::Log>(&std::cerr);
  env.sys = std::make_unique<install::Sys>(env.log.get(), root != "/");
  return env;
}

base::Status backupCmd(const Args& args) {
  static constexpr std::array<std::string_view, 7> kWords = {"list", "target", "passphrase", "keep",
                                                             "seal", "schedule", "verify"};
  if (!args.empty() && args[0] == "passphrase") return backupPassphraseCmd(Args(args.begin() + 1, args.end()));
  bool sub = !args.empty() && std::find(kWords.begin(), kWords.end(), args[0]) != kWords.end();
  return base::Failf("the backup{} command is not built into this executable yet (orvanel {})",
                     sub ? " " + args[0] : std::string(), kVersion);
}

}  // namespace orvanel::cmd
