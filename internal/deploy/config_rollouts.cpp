/*
 * Moves a group's agents from one configuration version to another in stages, as a state machine
 * kept in a stored document. The ConfigRollout methods change only the object in memory: observe
 * applies one agent's report, advance handles timeouts and offers stages, and both can end the
 * rollout through fail. The Registry methods wrap these in a read, a step and a versioned write
 * under mu_, and Retried repeats the whole cycle when another writer got there first. An ending is
 * settled in the groups document before the rollouts document is written, so a lost second write
 * can be repeated from fresh reads.
 */
#include "internal/deploy/config_rollouts.h"

#include <algorithm>
#include <numeric>

#include <absl/strings/str_join.h>

#include "internal/base/text.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {
namespace {

constexpr std::string_view kPausedWhy = "the canaries passed; continue to roll out to the rest, or roll back";

// n × percent / 100, rounded up.
int64_t ShareOf(int64_t n, int64_t percent) { return (n * percent + 99) / 100; }

// Such an agent has neither passed nor failed yet. While one is within its timeout, advance
// neither offers the next stage nor ends the rollout.
bool InFlight(const ConfigRolloutAgent& a) { return a.state == "offered" || a.state == "applied"; }

// The entries of failed that are inputs of the configuration.
std::vector<std::string> OwnInputs(const std::vector<std::string>& failed, const std::string& config) {
  // The slash is part of the match: for app, the prefix "app/" takes app/b but not app2/b.
  std::string prefix = config + "/";
  std::vector<std::string> out;
  for (const auto& id : failed) {
    if (id.starts_with(prefix)) out.push_back(id);
  }
  return out;
}

// Runs one read-modify-write again from fresh reads while it loses a write
// to another engine.
template <typename F>
auto Retried(F&& attempt) -> decltype(attempt()) {
  // The last try returns its result even when that is still the conflict. Any other error returns
  // at once, so a refusal is not tried again.
  for (int i = 1;; ++i) {
    auto r = attempt();
    if (r || !Is(r.error(), state::kErrDocumentChanged) || i == Registry::kWriteTries) return r;
  }
}

// Ended rollouts beyond the limit go, oldest first; live ones always stay.
void Trim(std::vector<ConfigRollout>& list) {
  // The size is tested before each step, so erasing stops as soon as the list is back at the
  // limit. erase returns the entry that follows, so none is passed over.
  for (auto it = list.begin(); list.size() > kMaxConfigRollouts && it != list.end();) {
    it = it->active() ? it + 1 : list.erase(it);
  }
}

// Callers also compare with the state before the step, so an ending is settled and returned by the
// step that made it and not by later ones.
bool Ended(std::string_view state) { return state == "done" || state == "halted" || state == "rolled back"; }

}  // namespace

configReport configReportOf(const agent::CheckinRequest& req, std::string want) {
  configReport rep{.current = req.config_hash, .want = std::move(want),
                   .rolledBack = req.status.config_rolled_back, .configError = req.status.config_error};
  for (const auto& in : req.status.inputs) {
    if (in.state == "failed") rep.failed.push_back(in.id);
  }
  return rep;
}

// Zero in a percent or time field means not given and is replaced before the bounds are checked.
// For max_failures zero is a real value: the first failure halts.
std::pair<ConfigRolloutOptions, base::Status> ConfigRolloutOptions::WithDefaults() const {
  ConfigRolloutOptions o = *this;
  if (o.canary_percent == 0 && o.canary.empty()) o.canary_percent = 10;
  if (o.batch_percent == 0) o.batch_percent = 100;
  if (o.wait_s == 0) o.wait_s = 30;
  if (o.health_s == 0) o.health_s = 60;
  // This must follow the line that fills in health_s. A health_s of 60 gives max(360, 600) = 600,
  // and 600 gives max(900, 600) = 900.
  if (o.timeout_s == 0) o.timeout_s = std::max<int64_t>(o.health_s + 300, 600);
  auto check = [&]() -> base::Status {
    // Zero passes here because a canary list leaves the percent at 0; without a list it has become
    // 10 above.
    if (o.canary_percent < 0 || o.canary_percent > 100) return invalid("canary_percent is 1 to 100");
    if (o.batch_percent < 1 || o.batch_percent > 100) return invalid("batch_percent is 1 to 100");
    if (o.wait_s < 0 || o.wait_s > 86400) return invalid("wait_s is 0 to 86400");
    if (o.health_s < 10 || o.health_s > 3600) return invalid("health_s is 10 to 3600");
    if (o.max_failures < 0 || o.max_failures > 10000) return invalid("max_failures is 0 or more");
    // The timeout counts from the offer and so has to hold the health window as well as the time
    // to apply. With health_s 600, 660 is accepted and 650 refused.
    if (o.timeout_s < o.health_s + 60 || o.timeout_s > 86400) {
      return invalid("timeout_s is at least health_s plus a minute, and at most 86400");
    }
    if (o.canary.size() > 1000) return invalid("at most 1000 canaries");
    return base::kOk;
  };
  // The check reads o by reference, so it has to finish before o is moved into the result.
  base::Status st = check();
  return {std::move(o), std::move(st)};
}

// An ended rollout still needs check-ins while agents go back, because observe is what turns
// "rolling back" into "rolled back".
bool ConfigRollout::live() const {
  return active() ||
         std::any_of(agents.begin(), agents.end(), [](const ConfigRolloutAgent& a) { return a.state == "rolling back"; });
}

// fail and end send an agent back merely by changing its state: this then answers from for it. An
// agent not in the list gets from too.
int64_t ConfigRollout::versionFor(std::string_view agent_id) const {
  for (const auto& a : agents) {
    if (a.id != agent_id) continue;
    if (a.state == "offered" || a.state == "applied" || a.state == "healthy") return to;
    break;
  }
  return from;
}

int64_t ConfigRollout::Stages() const {
  int64_t most = 0;
  for (const auto& a : agents) most = std::max(most, a.stage);
  return most;
}

// Numbers the pending agents in list order; StartConfigRollout sorts them first. Shares are of the
// pending agents only, and skipped ones keep stage 0. For 25 pending, 10 percent gives (250 + 99)
// / 100 = 3 canaries and 20 percent gives batches of 5, so the 22 others fill stages 2 to 5 and
// leave 2 for stage 6.
void ConfigRollout::assignStages() {
  std::vector<ConfigRolloutAgent*> pending;
  for (auto& a : agents) {
    if (a.state == "pending") pending.push_back(&a);
  }
  auto n = static_cast<int64_t>(pending.size());
  // At least one canary, at most all of them. The upper limit is raised to 1 for an empty list
  // because clamp needs low <= high.
  int64_t canaries = std::clamp<int64_t>(ShareOf(n, options.canary_percent), 1, std::max<int64_t>(n, 1));
  // A share of all pending agents, canaries included: 6 agents at 50 percent make batches of 3,
  // although only 4 may be left after the canaries.
  int64_t batch = std::max<int64_t>(ShareOf(n, options.batch_percent), 1);
  int64_t stage = 2, filled = 0, taken = 0;
  for (auto* a : pending) {
    // A list replaces the count altogether, and its agents may stand anywhere in the order.
    bool canary = options.canary.empty() ? taken++ < canaries : contains(options.canary, a->id);
    if (canary) {
      a->stage = 1;
      continue;
    }
    // A new stage opens only when another agent needs a place, so there is no empty last batch.
    if (filled == batch) {
      ++stage;
      filled = 0;
    }
    a->stage = stage;
    ++filled;
  }
}

// Makes at most one transition for an agent per report, so a check-in that applies the
// configuration can't also pass the health window. Reports of pending, skipped, healthy and failed
// agents change nothing: once healthy, an agent is not judged again.
void ConfigRollout::observe(size_t i, absl::Time now, const configReport& rep) {
  ConfigRolloutAgent& a = agents[i];
  const std::string went_back = "the agent went back from the configuration: " + rep.configError;
  if (a.state == "offered" && active()) {
    // The first report after the offer fixes the target hash and the inputs that were failing
    // before the change. moveConfigRollouts observes before it advances, so an offer made during a
    // check-in gets its hash from the agent's next one.
    if (a.hash.empty()) {
      a.hash = rep.want;
      a.failing = OwnInputs(rep.failed, config);
    }
    // The hash may have been set just above: an agent that already runs what it is to run becomes
    // applied at its first report.
    if (!rep.current.empty() && rep.current == a.hash) {
      a.state = "applied";
      a.applied = now;
    } else if (!a.hash.empty() && a.hash == rep.rolledBack) {
      fail(i, now, went_back);
    } else if (!rep.configError.empty() && rep.rolledBack.empty()) {
      // Only an error without a rolled-back hash counts here. If rolledBack names some other hash,
      // the agent stays offered until it reports the target or times out.
      fail(i, now, "the agent refused the configuration: " + rep.configError);
    }
  } else if (a.state == "applied" && active()) {
    std::vector<std::string> fresh;
    // With app/a failing at the first report, a later report of app/a and app/b leaves only app/b
    // as fresh. The baseline is not updated, so app/a may recover and fail again without counting.
    for (auto& id : OwnInputs(rep.failed, config)) {
      if (!contains(a.failing, id)) fresh.push_back(std::move(id));
    }
    if (!a.hash.empty() && rep.rolledBack == a.hash) {
      fail(i, now, went_back);
    } else if (!fresh.empty()) {
      fail(i, now, "failing inputs after the change: " + absl::StrJoin(fresh, ", "));
    } else if (now - a.applied.t >= absl::Seconds(options.health_s)) {
      // Reached only by a report without new failures. An agent that falls silent after applying
      // does not turn healthy by itself; advance times it out.
      a.state = "healthy";
      a.done = now;
    }
  } else if (a.state == "rolling back") {
    // Running what is wanted is not enough: while resolution still gives the tried hash, the agent
    // has not gone back. This branch does not ask for active(), since end puts agents in this
    // state when the rollout is over.
    if (!rep.current.empty() && rep.current == rep.want && rep.current != a.hash) {
      a.state = "rolled back";
      a.done = now;
    }
  }
}

// The allowance must be exceeded, not reached: with max_failures 1 the second failure halts. The
// agent's state is set before end runs, or end would find it offered or applied and mark it as
// rolling back.
void ConfigRollout::fail(size_t i, absl::Time now, std::string why) {
  ConfigRolloutAgent& a = agents[i];
  a.state = "failed";
  a.why = std::move(why);
  a.done = now;
  ++failures;
  if (failures > options.max_failures) end(now, "halted", a.name + ": " + a.why);
}

// A second call does nothing, so the first ending keeps its state, reason and time. The state is
// assigned before the loop because the agents' reasons are built from it.
void ConfigRollout::end(absl::Time now, std::string_view to_state, std::string reason) {
  if (!active()) return;
  state = std::string(to_state);
  why = std::move(reason);
  ended = wholeSeconds(now);
  // Agents keep their healthy or failed state here; after "done" the group's reference carries the
  // new version to all of them.
  if (state == "done") return;
  for (auto& a : agents) {
    if (a.state == "offered" || a.state == "applied" || a.state == "healthy") {
      a.state = "rolling back";
      a.why = "the rollout " + state;
    } else if (a.state == "pending") {
      a.state = "skipped";
      a.why = "the rollout " + state + " before this agent's stage";
    }
  }
}

// Makes one pass: time out agents, wait for those in flight, then finish, pause, wait or offer a
// single stage. At stage 0 neither the pause nor the wait applies, so a start offers the canaries
// at once.
void ConfigRollout::advance(absl::Time now) {
  if (state != "running") return;
  bool in_flight = false;
  for (size_t i = 0; i < agents.size(); ++i) {
    const ConfigRolloutAgent& a = agents[i];
    if (!InFlight(a)) continue;
    // Applying does not restart this clock. With a timeout of 600, an agent is still in flight at
    // exactly 600 seconds and fails after that.
    if (now - a.offered.t > absl::Seconds(options.timeout_s)) {
      int64_t minutes = options.timeout_s / 60;
      fail(i, now,
           a.state == "offered"
               ? fmt::format("it did not report the configuration within {} minutes (silent, or still on the old one)",
                             minutes)
               : fmt::format("it did not pass the health window within {} minutes", minutes));
      // The failure may have halted the rollout, and end has then moved the other agents on. Going
      // further would offer a stage of an ended rollout.
      if (state != "running") return;
    } else {
      in_flight = true;
    }
  }
  if (in_flight) return;
  auto pending = [](const ConfigRolloutAgent& a) { return a.state == "pending"; };
  // Nobody is in flight or pending, so each agent is healthy, failed or skipped. Failures within
  // the allowance still end as done, and no pause or wait follows the last stage.
  if (std::none_of(agents.begin(), agents.end(), pending)) return end(now, "done", "");
  if (stage > 0) {
    // The wait starts at the step that first finds the stage settled, not at the time its last
    // agent finished.
    if (stage_done.IsZero()) stage_done = now;
    if (stage == 1 && options.pause && !continued) {
      state = "paused";
      why = std::string(kPausedWhy);
      return;
    }
    if (now < stage_done.t + absl::Seconds(options.wait_s)) return;
  }
  int64_t last = Stages();
  // A stage without pending agents is passed over. Offered empty, it would count as settled at the
  // next step and cost a wait for nothing.
  for (int64_t next = stage + 1; next <= last; ++next) {
    bool any = false;
    for (auto& a : agents) {
      if (a.stage != next || a.state != "pending") continue;
      a.state = "offered";
      a.offered = now;
      any = true;
    }
    if (!any) continue;
    stage = next;
    // With the old time left in place, the stage after this one would go out without its own wait.
    stage_done = {};
    return;
  }
  end(now, "done", "");
}

// The document holds the bare list; live is worked out from it at each decode and is not stored.
base::Status FromJSON(const json::Value& v, ConfigRolloutList* out) {
  ORV_CHECK(json::FromValue(v, &out->list));
  out->live = std::any_of(out->list.begin(), out->list.end(), [](const ConfigRollout& r) { return r.live(); });
  return base::kOk;
}

// The result points into rollouts and is good only while that vector stays as it is.
const ConfigRollout* runningConfigRollout(const std::vector<ConfigRollout>& rollouts, std::string_view group,
                                          std::string_view config) {
  for (const auto& r : rollouts) {
    if (r.group == group && r.config == config && r.active()) return &r;
  }
  return nullptr;
}

// Carries endings over to the groups. "done" sets the reference to the new version; other endings
// remove a reference at version 0, which StartConfigRollout made for a configuration new to the
// group, and leave the rest. So app from 1 to 2 ends at 2 when done and at 1 when halted.
base::Status Registry::settleGroups(const std::vector<ConfigRollout>& ended, absl::Time now,
                                    std::string_view version) {
  return mutate<std::vector<Group>>(kGroupsDoc, [&](std::vector<Group>& groups) -> base::Status {
    // A step read from rollouts another engine has moved since settles
    // nothing: the step starts again from them.
    if (version != state::kAnyVersion) {
      auto now_at = st_->Stat(kConfigRolloutsDoc);
      if (!now_at) return base::Fail(std::move(now_at).error());
      if (*now_at != version) return base::Fail(state::kErrDocumentChanged);
    }
    bool any = false;
    for (const auto& r : ended) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.Name == r.group; });
      // A missing group or one without references is no error, so its rollout can still be stored
      // as ended.
      if (g == groups.end() || !g->Configs) continue;
      bool changed = false;
      auto& refs = *g->Configs;
      for (auto it = refs.begin(); it != refs.end();) {
        if (it->Name != r.config) {
          ++it;
        } else if (r.state == "done") {
          // The version may be there already when an earlier try wrote the groups and then lost
          // the rollouts write. The group is not stamped a second time then.
          changed = changed || it->Version != r.to;
          it->Version = r.to;
          ++it;
        } else if (it->Version == 0) {
          it = refs.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      if (!changed) continue;
      if (refs.empty()) g->Configs.reset();
      g->Updated = wholeSeconds(now);
      g->UpdatedBy = "rollout " + r.id;
      any = true;
    }
    return any ? base::kOk : base::Status(base::Fail(state::kErrUnchanged));
  });
}

base::Result<std::vector<ConfigRollout>> Registry::moveConfigRollouts(std::vector<ConfigRollout>& list,
                                                                      std::string_view id, absl::Time now,
                                                                      const configReport& report,
                                                                      std::string_view version, bool* changed) {
  // The step is compared with this copy as a whole, so a field left out of operator== could change
  // without being written.
  const std::vector<ConfigRollout> before = list;
  std::vector<ConfigRollout> ended;
  for (auto& r : list) {
    // Taken before observe, since a failure reported there can already end the rollout.
    std::string was = r.state;
    if (!id.empty()) {
      for (size_t i = 0; i < r.agents.size(); ++i) {
        if (r.agents[i].id == id) r.observe(i, now, report);
      }
    }
    r.advance(now);
    if (r.state != was && Ended(r.state)) ended.push_back(r);
  }
  bool moved = list != before;
  if (changed) *changed = moved;
  if (!moved) return std::vector<ConfigRollout>{};
  // The groups go first. Were the ending stored first and the group write then failed, later steps
  // would see an ended rollout and never settle it. In this order the step is repeated, and
  // settling twice changes nothing.
  if (!ended.empty()) ORV_CHECK(settleGroups(ended, now, version));
  ORV_CHECK(put(kConfigRolloutsDoc, list, version));
  return ended;
}

base::Result<Registry::RolloutList> Registry::ConfigRollouts() {
  std::lock_guard lock(mu_);
  return Retried([&]() -> base::Result<RolloutList> {
    auto doc = configRollouts();
    if (!doc) return base::Fail(std::move(doc).error());
    RolloutList out;
    // The empty id means no agent reports; timeouts, waits and due stages still move. doc->value
    // is changed in place, so the caller sees the list after the step.
    auto ended = moveConfigRollouts(doc->value, "", Now(), {}, doc->version);
    if (!ended) return base::Fail(std::move(ended).error());
    out.ended = std::move(*ended);
    out.rollouts = std::move(doc->value);
    // Newest first; among equal starts the later in the document first.
    std::reverse(out.rollouts.begin(), out.rollouts.end());
    std::stable_sort(out.rollouts.begin(), out.rollouts.end(),
                     [](const ConfigRollout& a, const ConfigRollout& b) { return a.started > b.started; });
    return out;
  });
}

base::Result<ConfigRolloutStep> Registry::ConfigRolloutCheckin(std::string_view id, const configReport& report) {
  // A quiet fleet is answered from the cache without the lock. A live list
  // changes at nearly every step, so a miss decodes it once, here, and the
  // step under the lock takes that decode while the document stays put.
  auto version = st_->Stat(kConfigRolloutsDoc);
  if (!version) return base::Fail(std::move(version).error());
  std::optional<Fresh<std::vector<ConfigRollout>>> unlocked;
  if (auto hit = peek<ConfigRolloutList>(kConfigRolloutsDoc, *version)) {
    if (!hit->live) return ConfigRolloutStep{};
  } else {
    auto doc = configRollouts();
    if (!doc) return base::Fail(std::move(doc).error());
    auto seen = std::make_shared<ConfigRolloutList>();
    seen->live = std::any_of(doc->value.begin(), doc->value.end(), [](const ConfigRollout& r) { return r.live(); });
    if (!seen->live) {
      seen->list = std::move(doc->value);
      // Stored under the version that came with this read, which may be newer than the one Stat
      // gave above.
      keep<ConfigRolloutList>(kConfigRolloutsDoc, doc->version, std::move(seen));
      return ConfigRolloutStep{};
    }
    unlocked = std::move(*doc);
  }
  std::lock_guard lock(mu_);
  return Retried([&]() -> base::Result<ConfigRolloutStep> {
    std::optional<Fresh<std::vector<ConfigRollout>>> doc;
    if (unlocked) {
      auto now_at = st_->Stat(kConfigRolloutsDoc);
      if (!now_at) return base::Fail(std::move(now_at).error());
      if (*now_at == unlocked->version) doc = std::move(*unlocked);
      // The early decode serves one try at most. moveConfigRollouts changes its list in place, so
      // a repeated try has to read again.
      unlocked.reset();
    }
    if (!doc) {
      auto read = configRollouts();
      if (!read) return base::Fail(std::move(read).error());
      doc = std::move(*read);
    }
    bool changed = false;
    auto ended = moveConfigRollouts(doc->value, id, Now(), report, doc->version, &changed);
    if (!ended) return base::Fail(std::move(ended).error());
    return ConfigRolloutStep{.changed = changed, .ended = std::move(*ended)};
  });
}

base::Result<ConfigRollout> Registry::StartConfigRollout(std::string_view group, std::string_view config,
                                                         int64_t version, std::vector<ConfigRolloutAgent> agents,
                                                         const ConfigRolloutOptions& options, std::string_view by) {
  auto [opts, bad] = options.WithDefaults();
  if (!bad) return base::Fail(std::move(bad).error());
  std::lock_guard lock(mu_);
  // Once this start wrote the group, a retry keeps the version it found
  // there: the group now holds this start's own reference.
  std::optional<int64_t> from_found;
  return Retried([&]() -> base::Result<ConfigRollout> {
    auto configs = this->configs();
    if (!configs) return base::Fail(std::move(configs).error());
    if (!findVersion(configs->value, config, version)) {
      return invalid("the configuration {} has no version {}", config, version);
    }
    absl::Time now = Now();
    {
      // Due timeouts and endings are stored first, so a rollout that is over by now does not block
      // this start, and the groups read below hold the settled version.
      auto doc = configRollouts();
      if (!doc) return base::Fail(std::move(doc).error());
      auto moved = moveConfigRollouts(doc->value, "", now, {}, doc->version);
      if (!moved) return base::Fail(std::move(moved).error());
    }
    // The step above may have written the document. Its old version would make the last put lose.
    auto rollouts = configRollouts();
    if (!rollouts) return base::Fail(std::move(rollouts).error());
    auto groups = this->groups();
    if (!groups) return base::Fail(std::move(groups).error());
    auto g = std::find_if(groups->value.begin(), groups->value.end(),
                          [&](const Group& x) { return x.Name == group; });
    if (g == groups->value.end()) return base::Fail(ErrNotFound);
    for (const auto& r : rollouts->value) {
      if (r.group == group && r.active()) {
        return invalid("a rollout of {} to {} runs; let it finish or roll it back first", r.config, group);
      }
    }
    if (!g->Configs) g->Configs.emplace();
    auto ref = std::find_if(g->Configs->begin(), g->Configs->end(),
                            [&](const ConfigRef& c) { return c.Name == config; });
    // Take a start from 1 to 2 with no agent to offer it to: the first try writes 2 to the group,
    // and if the list write is then lost, a plain reread would find 2 and refuse. from_found keeps
    // it at 1.
    int64_t current = from_found ? *from_found : ref == g->Configs->end() ? 0 : ref->Version;
    if (!from_found && current == version) {
      return invalid("the group {} runs version {} of {} already", group, version, config);
    }

    // agents is copied, not moved, because another try needs it again.
    ConfigRollout r{.id = randomHex(6), .group = std::string(group), .config = std::string(config),
                    .from = current, .to = version, .options = opts, .state = "running",
                    .started = wholeSeconds(now), .by = std::string(by), .agents = agents};
    // This order decides who becomes a canary when no list is given, and who shares a batch.
    std::stable_sort(r.agents.begin(), r.agents.end(), [](const ConfigRolloutAgent& a, const ConfigRolloutAgent& b) {
      return a.name + a.id < b.name + b.id;
    });
    int64_t pending = 0;
    for (auto& a : r.agents) {
      if (a.state == "skipped") continue;
      a.state = "pending";
      a.why.clear();
      ++pending;
    }
    // Runs after the states are set, so a listed agent that is skipped is refused like an unknown
    // one.
    for (const auto& c : opts.canary) {
      bool ok = std::any_of(r.agents.begin(), r.agents.end(),
                            [&](const ConfigRolloutAgent& a) { return a.id == c && a.state == "pending"; });
      if (!ok) return invalid("the canary {} is not one of the group's agents that check in", c);
    }
    // push_back may move the elements, so ref is taken anew. The version stays 0 until the rollout
    // ends.
    if (ref == g->Configs->end()) {
      g->Configs->push_back({std::string(config), 0});
      ref = g->Configs->end() - 1;
    }
    if (pending > 0) {
      r.assignStages();
      r.advance(now);
    } else {
      r.state = "done";
      r.why = "no agent of the group checks in now; deployed at once";
      r.ended = r.started;
      ref->Version = version;
    }
    g->Updated = wholeSeconds(now);
    g->UpdatedBy = std::string(by);
    ORV_CHECK(put(kGroupsDoc, groups->value, groups->version));
    from_found = current;
    rollouts->value.push_back(r);
    Trim(rollouts->value);
    ORV_CHECK(put(kConfigRolloutsDoc, rollouts->value, rollouts->version));
    return r;
  });
}

base::Result<ConfigRollout> Registry::StopConfigRollout(std::string_view id, std::string_view action,
                                                        std::string_view by) {
  std::lock_guard lock(mu_);
  return Retried([&]() -> base::Result<ConfigRollout> {
    auto doc = configRollouts();
    if (!doc) return base::Fail(std::move(doc).error());
    auto r = std::find_if(doc->value.begin(), doc->value.end(), [&](const ConfigRollout& x) { return x.id == id; });
    if (r == doc->value.end()) return base::Fail(ErrNotFound);
    absl::Time now = Now();
    std::string was = r->state;
    if (action == "continue") {
      if (r->state != "paused") return invalid("the rollout is {}, not paused", r->state);
      r->state = "running";
      r->why.clear();
      // Has to be set before advance, which would otherwise pause the rollout again.
      r->continued = true;
      // Dated back by the whole wait, so in advance now equals stage_done plus wait_s. That
      // comparison is strict, so the next stage is offered within this call.
      r->stage_done = now - absl::Seconds(r->options.wait_s);
      r->advance(now);
    } else if (action == "rollback") {
      if (!r->active()) return invalid("the rollout is {} already", r->state);
      r->end(now, "rolled back", "rolled back by " + std::string(by));
    } else {
      return invalid("the actions are rollback and continue");
    }
    if (r->state != was && Ended(r->state)) ORV_CHECK(settleGroups({*r}, now, doc->version));
    ORV_CHECK(put(kConfigRolloutsDoc, doc->value, doc->version));
    return *r;
  });
}

base::Status Registry::UnassignConfig(std::string_view group, std::string_view config, std::string_view by) {
  std::lock_guard lock(mu_);
  return mutate<std::vector<Group>>(kGroupsDoc, [&](std::vector<Group>& groups) -> base::Status {
    auto rollouts = configRollouts();
    if (!rollouts) return base::Fail(std::move(rollouts).error());
    // Without its reference a rollout that ends as done would have nothing to set in settleGroups,
    // and the new version would reach no group.
    if (runningConfigRollout(rollouts->value, group, config)) {
      return invalid("a rollout of {} to {} runs; roll it back first", config, group);
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.Name == group; });
    if (g == groups.end() || !g->Configs) return base::Fail(ErrNotFound);
    if (std::erase_if(*g->Configs, [&](const ConfigRef& c) { return c.Name == config; }) == 0) {
      return base::Fail(ErrNotFound);
    }
    if (g->Configs->empty()) g->Configs.reset();
    g->Updated = wholeSeconds(Now());
    g->UpdatedBy = std::string(by);
    return base::kOk;
  });
}

}  // namespace orvanel::deploy
