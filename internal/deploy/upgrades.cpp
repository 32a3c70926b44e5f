/*
 * Runs group upgrades as a state machine that moves on only when someone calls in. An agent goes
 * from pending to offered, upgraded and healthy, or ends as failed, rolled back or cancelled.
 * Check-ins feed observe, which judges one agent, and then advance, which applies timeouts and
 * offers the next batch; the first failure ends the whole upgrade. The rollouts live in one stored
 * document, changed under the registry lock, and starting or listing rollouts advances them too.
 */
#include "internal/deploy/upgrades.h"

#include <re2/re2.h>

#include <algorithm>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/agent/version.h"
#include "internal/base/text.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

namespace {

// The text is compared before and after a change, so that callers can report kErrUnchanged when
// nothing moved.
std::string mustJSON(const std::vector<Rollout>& list) {
  auto text = json::Marshal(list);
  return text ? std::string(*text) : std::string();
}

}  // namespace

base::Result<RolloutOptions> RolloutOptions::WithDefaults() const {
  RolloutOptions o = *this;
  // Zero means not set, so the defaults go in before the ranges are checked.
  if (o.Batch == 0) o.Batch = 1;
  if (o.WaitS == 0) o.WaitS = 60;
  if (o.HealthS == 0) o.HealthS = 120;
  // The default grows with the health time: 120 gives max(720, 900) = 900, and 3600 gives 4200.
  if (o.TimeoutS == 0) o.TimeoutS = std::max<int64_t>(o.HealthS + 600, 900);
  if (o.Batch < 1 || o.Batch > 100) return invalid("batch is 1 to 100 agents at a time");
  if (o.WaitS < 0 || o.WaitS > 86400) return invalid("wait_s is 0 to 86400");
  if (o.HealthS < 30 || o.HealthS > 3600) return invalid("health_s is 30 to 3600");
  // The timeout runs from the offer and includes the health time, so at least a minute must remain
  // for taking the build.
  if (o.TimeoutS < o.HealthS + 60 || o.TimeoutS > 86400) {
    return invalid("timeout_s is at least health_s plus a minute, and at most 86400");
  }
  return o;
}

UpgradeReport ReportOf(const agent::CheckinRequest& req) {
  UpgradeReport rep{.version = req.facts.version,
                    .config_error = req.status.config_error,
                    .events_sent = req.status.events_sent,
                    .upgrade_state = req.status.upgrade_state};
  for (const auto& in : req.status.inputs) {
    if (in.state == "failed") rep.failing.push_back(in.id);
  }
  return rep;
}

void Rollout::end(absl::Time now, std::string_view state, std::string why) {
  // The first outcome stands: a later stop or failure does not overwrite it.
  if (State != "running") return;
  State = std::string(state);
  Why = std::move(why);
  Ended = wholeSeconds(now);
  for (auto& e : Agents) {
    // Only open offers are withdrawn. Pending agents stay pending, and upgraded ones keep their
    // state.
    if (e.State != "offered") continue;
    e.State = "cancelled";
    e.Why = "the group upgrade " + State + " before this agent took the build";
  }
}

void Rollout::fail(RolloutAgent& e, absl::Time now, std::string why, bool go_back) {
  e.Why = std::move(why);
  e.Done = now;
  // The state must be set before end, which would otherwise cancel an agent that is still offered
  // and replace its reason.
  e.State = go_back ? "rolling back" : "failed";
  end(now, "failed", e.Name + ": " + e.Why);
}

// Judges one report against the agent's state. Only the offered step needs a running rollout; an
// agent that is upgraded or rolling back can still move on after the rollout has ended.
void Rollout::observe(RolloutAgent& e, const UpgradeReport& rep, absl::Time now) {
  if (e.State == "offered" && State == "running") {
    if (rep.version == Version) {
      e.State = "upgraded";
      e.Upgraded = now;
      return;
    }
    // Refreshed on each report from before the upgrade, so the last one is the baseline for inputs
    // that were failing already.
    e.Failing = rep.failing;
    if (!e.Seen) {
      e.Seen = true;
      // Remembers the upgrade text of the first report, which may be left over from an earlier
      // attempt at the same version.
      e.Before = rep.upgrade_state;
    }
    const std::string& us = rep.upgrade_state;
    // The text must name this version. "not taken" counts at once, while "failed" and "undone"
    // count only when the text differs from the remembered one, so an old failure does not end a
    // new rollout.
    if (us.find(Version) != std::string::npos &&
        (us.find("not taken") != std::string::npos ||
         (us != e.Before && (us.find("failed") != std::string::npos || us.find("undone") != std::string::npos)))) {
      fail(e, now, "the agent did not take the build: " + us, false);
    }
    return;
  }
  if (e.State == "upgraded") {
    if (rep.version != Version) {
      std::string why = "it went back to " + rep.version + " on its own";
      if (!rep.upgrade_state.empty()) why += ": " + rep.upgrade_state;
      // No rollback is asked for, as the agent has already left the build.
      return fail(e, now, std::move(why), false);
    }
    if (!rep.config_error.empty()) {
      return fail(e, now, "the new build refused its configuration: " + rep.config_error, true);
    }
    std::vector<std::string> fresh;
    // Only inputs that did not fail before the upgrade count: with a failing before and a and b
    // now, just b is held against the build.
    for (const auto& id : rep.failing) {
      if (!contains(e.Failing, id)) fresh.push_back(id);
    }
    if (!fresh.empty()) {
      return fail(e, now, "failing inputs after the upgrade: " + absl::StrJoin(fresh, ", "), true);
    }
    // Health is decided on a report, so an agent that stays silent does not become healthy by
    // waiting; the timeout in advance catches it.
    if (now - e.Upgraded.t >= absl::Seconds(Options.HealthS)) {
      if (!Options.RequireEvents || rep.events_sent != 0) {
        e.State = "healthy";
        e.Done = now;
        // Keeps the latest time, from which advance measures the pause before the next batch.
        if (now > LastHealthy.t) LastHealthy = now;
      } else {
        fail(e, now, fmt::format("it sent no events in the {} seconds after the upgrade", Options.HealthS), true);
      }
    }
    return;
  }
  // The rollback counts as finished once the agent reports another version.
  if (e.State == "rolling back" && rep.version != Version) {
    e.State = "rolled back";
    e.Done = now;
  }
}

void Rollout::advance(absl::Time now) {
  if (State != "running") return;
  bool in_flight = false;
  for (auto& e : Agents) {
    if (e.State != "offered" && e.State != "upgraded") continue;
    // Both states are timed from the offer, so a slow download leaves less time for the health
    // check.
    if (now - e.Offered.t > absl::Seconds(Options.TimeoutS)) {
      int64_t minutes = Options.TimeoutS / 60;
      if (e.State == "offered") {
        fail(e, now, fmt::format("it did not take the build within {} minutes (silent, or its download failed)", minutes),
             false);
      } else {
        fail(e, now, fmt::format("it did not pass the health check within {} minutes of the offer", minutes), true);
      }
      // fail has ended the rollout, so there is nothing left to advance.
      return;
    }
    in_flight = true;
  }
  // The next batch waits until no agent is offered or upgraded any more.
  if (in_flight) return;
  bool pending = std::any_of(Agents.begin(), Agents.end(), [](const RolloutAgent& e) { return e.State == "pending"; });
  if (pending) {
    // The first batch goes out at once. Later ones wait: with WaitS 60 and the last agent healthy
    // at 12:00:00, the next goes out from 12:01:00.
    if (Batch > 0 && now < LastHealthy.t + absl::Seconds(Options.WaitS)) return;
    ++Batch;
    int64_t offered = 0;
    for (auto& e : Agents) {
      // Five pending agents with a batch size of 2 go out as 2, 2 and 1.
      if (offered == Options.Batch) break;
      if (e.State != "pending") continue;
      e.State = "offered";
      e.Offered = now;
      e.Batch = Batch;
      ++offered;
    }
    return;
  }
  // Nobody is pending or in flight, and a failure would have ended the rollout earlier, so it is
  // done.
  end(now, "done", "");
}

base::Result<Rollout> StartRollout(Registry& r, std::string_view group, std::string_view version,
                                   std::vector<RolloutAgent> agents, RolloutOptions options, std::string_view by) {
  auto opts = options.WithDefaults();
  if (!opts) return base::Fail(std::move(opts).error());
  static const RE2 versionRE{std::string(agent::versionPattern)};
  if (!RE2::FullMatch(version, versionRE)) {
    return invalid("{} is not a version", base::Quote(version));
  }
  // Held from the group check to the write, as both belong to one decision.
  std::lock_guard lock(r.mu());
  auto groups = r.groups();
  if (!groups) return base::Fail(std::move(groups).error());
  if (std::none_of(groups->value.begin(), groups->value.end(), [&](const Group& g) { return g.Name == group; })) {
    return base::Fail(ErrNotFound);
  }
  absl::Time now = wholeSeconds(r.Now());
  Rollout made;
  // A running upgrade elsewhere blocks the start; one that would end now is
  // ended first, and that end is stored with the new rollout.
  ORV_CHECK(r.mutate<std::vector<Rollout>>(kRolloutsDoc, [&](std::vector<Rollout>& list) -> base::Status {
    for (auto& old : list) {
      old.advance(now);
      if (old.State == "running") return base::Fail(ErrRolloutRunning);
    }
    std::vector<RolloutAgent> sorted = agents;
    // Agents are offered the build in this order; the id settles equal names.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RolloutAgent& a, const RolloutAgent& b) { return a.Name + a.ID < b.Name + b.ID; });
    bool any = false;
    for (auto& e : sorted) {
      // Skipped agents stay in the record with their reason but do not count as needing the
      // upgrade.
      if (e.State == "skipped") continue;
      e.State = "pending";
      e.Why.clear();
      any = true;
    }
    if (!any) return invalid("no agent of {} needs the upgrade to {}", group, version);
    made = Rollout{.ID = randomHex(6),
                   .Group = std::string(group),
                   .Version = std::string(version),
                   .Options = *opts,
                   .State = "running",
                   .Started = now,
                   .By = std::string(by),
                   .Agents = std::move(sorted)};
    // Offers the first batch before the rollout is stored, so it is not saved with everyone
    // pending.
    made.advance(now);
    list.push_back(made);
    // New rollouts go to the end, so the oldest are dropped from the front.
    if (list.size() > kRolloutsKept) list.erase(list.begin(), list.end() - kRolloutsKept);
    return base::kOk;
  }));
  return made;
}

base::Result<Rollout> StopRollout(Registry& r, std::string_view id, std::string_view by) {
  std::lock_guard lock(r.mu());
  absl::Time now = wholeSeconds(r.Now());
  Rollout stopped;
  ORV_CHECK(r.mutate<std::vector<Rollout>>(kRolloutsDoc, [&](std::vector<Rollout>& list) -> base::Status {
    auto it = std::find_if(list.begin(), list.end(), [&](const Rollout& x) { return x.ID == id; });
    if (it == list.end()) return base::Fail(ErrNotFound);
    if (it->State != "running") return invalid("the group upgrade is {} already", it->State);
    // Withdraws open offers; agents already on the build are not sent back.
    it->end(now, "stopped", "stopped by " + std::string(by));
    stopped = *it;
    return base::kOk;
  }));
  return stopped;
}

base::Result<RolloutOffer> RolloutCheckin(Registry& r, std::string_view id, const UpgradeReport& report) {
  {
    // A first look at the cached document avoids the lock and the mutation when no rollout is
    // running and this agent is not rolling back.
    auto cached = r.cached<std::vector<Rollout>>(kRolloutsDoc);
    if (!cached) return base::Fail(std::move(cached).error());
    bool needed = false;
    for (const auto& ro : **cached) {
      if (ro.State == "running") needed = true;
      for (const auto& e : ro.Agents) {
        if (e.ID == id && e.State == "rolling back") needed = true;
      }
      if (needed) break;
    }
    if (!needed) return RolloutOffer{};
  }
  std::lock_guard lock(r.mu());
  absl::Time now = r.Now();
  RolloutOffer out;
  auto st = r.mutate<std::vector<Rollout>>(kRolloutsDoc, [&](std::vector<Rollout>& list) -> base::Status {
    // Cleared on each run of the function, so an earlier run cannot leave an answer behind.
    out = {};
    std::string before = mustJSON(list);
    for (auto& ro : list) {
      for (auto& e : ro.Agents) {
        if (e.ID == id) ro.observe(e, report, now);
      }
      // The report is applied first and the answer read last, so an agent that this very call
      // offers the build hears of it in the same check-in.
      ro.advance(now);
      for (const auto& e : ro.Agents) {
        if (e.ID != id) continue;
        // The offer is repeated at each check-in until the agent reports the version; the rollback
        // below is repeated until it reports another.
        if (e.State == "offered" && ro.State == "running" && report.version != ro.Version) {
          out.offer = ro.Version;
        } else if (e.State == "rolling back" && report.version == ro.Version) {
          out.rollback = true;
        }
      }
    }
    if (mustJSON(list) == before) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  });
  if (!st) return base::Fail(std::move(st).error());
  return out;
}

base::Result<std::vector<Rollout>> Rollouts(Registry& r) {
  std::lock_guard lock(r.mu());
  absl::Time now = r.Now();
  std::vector<Rollout> out;
  ORV_CHECK(r.mutate<std::vector<Rollout>>(kRolloutsDoc, [&](std::vector<Rollout>& list) -> base::Status {
    std::string before = mustJSON(list);
    // Listing advances too, so a timeout shows even when no agent checks in.
    for (auto& ro : list) ro.advance(now);
    out = list;
    if (mustJSON(list) == before) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  }));
  // Newest first; rollouts with equal start times keep their stored order.
  std::stable_sort(out.begin(), out.end(), [](const Rollout& a, const Rollout& b) { return a.Started > b.Started; });
  return out;
}

}  // namespace orvanel::deploy
