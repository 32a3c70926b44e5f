// The fleet jobs' and group upgrades' share of a check-in: the hooks that
// settle and hand out actions and that move the group upgrades.
//
//   deploy::api::FillJobHooks(deps.FleetHooks, registry);
#pragma once

#include <memory>

#include "internal/deploy/api/api.h"

namespace orvanel::deploy::api {

// Fills CheckinActions and RolloutCheckin where they are absent.
void FillJobHooks(Fleet& f, std::shared_ptr<deploy::Registry> reg);

}  // namespace orvanel::deploy::api
