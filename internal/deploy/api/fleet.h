// What the check-in and the configuration routes hand to the fleet: the
// audit of configuration rollouts that a step ended.
//
//   auto step = reg->ConfigRolloutCheckin(agent.id, deploy::configReportOf(req, want));
//   if (step) deploy::api::auditRolloutsEnded(*auditor, step->ended);
#pragma once

#include <vector>

#include "internal/deploy/config_rollouts.h"
#include "internal/server/reply.h"

namespace orvanel::deploy::api {

// One audit event per ended rollout, by the engine itself:
// "agent.config.rollout.done", or ".halted" for a halted or rolled-back one.
void auditRolloutsEnded(const server::Auditor& audit, const std::vector<deploy::ConfigRollout>& ended);

}  // namespace orvanel::deploy::api
