// The fleet's routes (the fleet view, saved filters; the rest of the table
// answers 501 until its handlers land) and what the check-in hands to the
// fleet: the audit of configuration rollouts that a step ended.
//
//   auto step = reg->ConfigRolloutCheckin(agent.id, deploy::configReportOf(req, want));
//   if (step) deploy::api::auditRolloutsEnded(*auditor, step->ended);
#pragma once

#include <memory>
#include <vector>

#include "internal/deploy/api/api.h"
#include "internal/deploy/config_rollouts.h"
#include "internal/server/reply.h"

namespace orvanel::deploy::api {

// One audit event per ended rollout, by the engine itself:
// "agent.config.rollout.done", or ".halted" for a halted or rolled-back one.
void auditRolloutsEnded(const server::Auditor& audit, const std::vector<deploy::ConfigRollout>& ended);

// The whole fleet table, in order; called first by Register.
void registerFleetRoutes(server::Router& router, std::shared_ptr<const Deps> d);

void handleFleet(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentFilters(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePutAgentFilter(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteAgentFilter(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::deploy::api
