// `orvanel upgrade`: the upgrade of this host to this executable, its
// rollback, their compatibility reports (--check), the run of a staged
// release's own upgrade (--staged); `orvanel upgrade fetch|stage|staged`: a release downloaded from the release
// service, or given as a file, or uploaded through the upgrade page, staged
// under the staging directory after its signed manifest verified; and the
// list of what is staged.
#pragma once

#include <string>
#include <vector>

#include "cmd/orvanel/cmd.h"
#include "internal/health/report.h"
#include "internal/release/manifest.h"
#include "internal/upgrade/upgrade.h"

namespace orvanel::cmd {

base::Status upgradeCmd(const Args& args);
base::Status upgradeFetchCmd(const Args& args);
base::Status upgradeStageCmd(const Args& args);
base::Status upgradeStagedCmd(const Args& args);

// "not running as root: sudo orvanel upgrade <sub>" on the real root as
// another user; a rehearsal root needs nothing.
base::Status upgradeRoot(const std::string& root, const std::string& sub);
// Who staged or upgraded, and through what: ORVANEL_ACTOR with "ui" when
// root (or under a rehearsal root), else the command-line actor with "cli".
std::pair<std::string, std::string> upgradeActor(const std::string& root);
// Whether this host may take the release; a downgrade is noted (note_only),
// allowed (force) or refused, and always refused from a page or a job.
base::Status takeRelease(bool force, bool note_only, const release::Manifest& m);
void printManifest(const release::Manifest& m);
// Runs the staged release's own upgrade with flags, from the descriptor its
// check hashed; its exit status passes on.
base::Status runStaged(const std::string& root, const std::string& version, bool force,
                       const std::vector<std::string>& flags);
// Prints a compatibility report (as JSON with as_json) and gives the
// refusal as the error when a row failed; otherwise, in text, the versions
// the run would move between.
base::Status printCheck(const health::Report& checks, std::string_view kind, bool as_json,
                        const upgrade::UpgradeRecord& rec, std::string_view refusal);

}  // namespace orvanel::cmd
