// The upgrade of this host to the running executable's version: the check,
// the question, the round of a cluster node, the pre-upgrade backup, the kept
// copy of the engine it replaces, then the installer again with the install's
// own settings. upgrade.json says how far it came; nothing is undone on a
// failure, the rollback is the way back.
//
//   ORV_CHECK(Upgrade(ctx, release::Version(), {.Root = "/", .Yes = true}));
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/upgrade/upgrade.h"

namespace orvanel::upgrade {

base::Status Upgrade(const base::Context& ctx, std::string_view target, UpgradeOptions opts);

}  // namespace orvanel::upgrade
