// The fleet's routes (the fleet view, an agent's page, saved filters,
// actions, configurations and their rollouts, group upgrades) and what the
// check-in hands to the fleet: upgrade offers, history entries and the audit
// of configuration rollouts that a step ended.
//
//   auto step = reg->ConfigRolloutCheckin(agent.id, deploy::configReportOf(req, want));
//   if (step) deploy::api::auditRolloutsEnded(*auditor, step->ended);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/deploy/api/api.h"
#include "internal/deploy/config_rollouts.h"
#include "internal/deploy/configs.h"
#include "internal/deploy/groups.h"
#include "internal/deploy/jobs.h"
#include "internal/server/reply.h"

namespace orvanel::deploy::api {

// One audit event per ended rollout, by the engine itself:
// "agent.config.rollout.done", or ".halted" for a halted or rolled-back one.
void auditRolloutsEnded(const server::Auditor& audit, const std::vector<deploy::ConfigRollout>& ended);

// The whole fleet table, in order; called first by Register.
void registerFleetRoutes(server::Router& router, std::shared_ptr<const Deps> d);

// An action start whose selection is no longer the one its preview showed.
inline constexpr base::Kind ErrSelectionMoved{"agent_selection_moved", "the selection changed since the preview",
                                              base::Category::kConflict};

// The agents an action names: picked ids, or a fleet query's rows less some.
struct selection {
  std::vector<std::string> IDs;
  std::optional<std::map<std::string, std::string>> Filter;  // when present it decides
  std::vector<std::string> Except;
};
ORV_JSON(selection, F("ids", &selection::IDs), F("filter", &selection::Filter), F("except", &selection::Except))

struct resolvedSelection {
  std::vector<std::string> ids;
  std::string description;
};
// A bad query or no selection is a ValidationError.
base::Result<resolvedSelection> resolveSelection(const Deps& d, const base::Context& ctx, const selection& sel);

// What planning an action needs of the engine: its builds, and whether
// client certificates are off fleet-wide.
struct jobEnvironment {
  deploy::BuildLookup builds;
  bool certs_off = false;
};
jobEnvironment jobEnv(const Deps& d);

// A job as the routes show it: one page of its agents, filtered by state.
json::Value jobPage(const deploy::Job& job, int64_t offset, int64_t limit, std::string_view state);

// The configuration list's summaries, in name order.
json::Value configSummaries(const std::vector<deploy::Configuration>& configs,
                            const std::vector<deploy::Group>& groups,
                            const std::vector<deploy::ConfigRollout>& rollouts);

// Each agent's latest check-in, as the fleet rows read it.
deploy::Samples fleetSamples(const Deps& d, const base::Context& ctx);
// The user name of the request's principal, "" when none.
std::string actorName(const server::Request& r);
// Reads a JSON body of at most cap bytes; a refusal is answered and, as a
// failed change, audited under event and target.
bool decodeAudited(const Deps& d, server::ResponseWriter& w, server::Request& r, json::Value* out, int64_t cap,
                   std::string_view event, std::string_view target);
// A whole integer, else 0.
int64_t IntOr0(std::string_view s);

// The check-in's default fleet hooks where the caller set none; the deps
// must outlive the hooks.
void fillFleetHooks(Deps& d);

void handleFleet(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentFilters(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePutAgentFilter(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteAgentFilter(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentDetail(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentHistory(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleStartAgentJob(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentJobs(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentJob(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleCancelAgentJob(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentConfigs(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleCheckAgentConfig(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentConfig(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePutAgentConfig(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteAgentConfig(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentConfigDiff(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeployAgentConfig(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleUnassignAgentConfig(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentConfigRollouts(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentConfigRolloutAction(const Deps& d, server::ResponseWriter& w, server::Request& r);
// POST /api/agent-groups/{name}/upgrade and /api/agent-rollouts/{id}/stop,
// with the agent administration routes.
void handleStartRollout(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleStopRollout(const Deps& d, server::ResponseWriter& w, server::Request& r);

// The check-in's follow-ups.
std::optional<agent::Upgrade> rolloutUpgrade(const Deps& d, const deploy::Agent& a, std::string_view version);
void noteCheckinEvents(const Deps& d, std::string_view id, bool had_prev, std::string_view wanted_hash,
                       const json::Value& prev, const json::Value& now);

}  // namespace orvanel::deploy::api
