/*
 * Installs two check-in hooks on a Fleet, each a closure that forwards to the deploy function of
 * the same name. Both hold the registry by shared_ptr, so it lives as long as they do; the rollout
 * hook also translates report and answer between the two packages' types.
 */
#include "internal/deploy/api/fleet_jobs.h"

#include "internal/deploy/jobs.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/upgrades.h"

namespace orvanel::deploy::api {

void FillJobHooks(Fleet& f, std::shared_ptr<deploy::Registry> reg) {
  if (!reg) return;
  // A hook that is already set stays, so a second call changes nothing.
  if (!f.CheckinActions) {
    f.CheckinActions = [reg](std::string_view id, const std::vector<agent::ActionResult>& results,
                             const agent::Facts& facts) { return deploy::CheckinActions(*reg, id, results, facts); };
  }
  if (!f.RolloutCheckin) {
    f.RolloutCheckin = [reg](std::string_view id, const checkinReport& r) -> base::Result<rolloutAnswer> {
      deploy::UpgradeReport rep{.version = r.version,
                                .failing = r.failed_inputs,
                                .config_error = r.config_error,
                                .events_sent = r.events_sent,
                                .upgrade_state = r.upgrade_state};
      auto got = deploy::RolloutCheckin(*reg, id, rep);
      if (!got) return base::Fail(std::move(got).error());
      return rolloutAnswer{.offer = got->offer, .rollback = got->rollback};
    };
  }
}

}  // namespace orvanel::deploy::api
