// The compatibility check before a host upgrade: what is installed against
// what this release installs, and what an upgrade needs (root, a readable
// install record, a running ClickHouse, a finished last upgrade, a cluster
// that can lose this node for a moment). Every problem is a row; the check
// changes nothing and never fails.
//
//   auto [report, rec] = UpgradeCheck(ctx, root, sys, release::Version(), force);
//   report.Print(std::cout);
//   if (report.Failed()) ...   // the upgrade would be refused
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/health/report.h"
#include "internal/install/sys.h"
#include "internal/upgrade/upgrade.h"

namespace orvanel::upgrade {

struct CheckResult {
  health::Report Report;
  UpgradeRecord Record;
  // The unfinished run to the same target that this one takes up: its kept
  // copy stays, and its from-versions and start stand.
  std::optional<UpgradeRecord> Resumed;
};

// Whether the installed engine is, byte for byte, the executable running
// now: an interrupted upgrade's installer already put it in place. Runs
// nothing, so it answers in a rehearsal too.
bool installedIsRunning(const std::string& engine);

// A witness host's own check: none when the host at root is no witness.
using WitnessCheckFunc = std::function<std::optional<CheckResult>(
    const base::Context&, const std::string& root, install::Sys&, std::string_view target, bool force)>;
// The witness's own rows (witness_upgrade.h); tests may put another in.
WitnessCheckFunc& witnessCheck();

CheckResult UpgradeCheck(const base::Context& ctx, const std::string& root, install::Sys& sys,
                         std::string_view target, bool force);

}  // namespace orvanel::upgrade
