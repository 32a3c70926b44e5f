// Configuration rollouts listed and steered, group upgrades started and
// stopped, and the check-in's follow-ups: the upgrade offer of a group
// upgrade, the history entries a check-in leaves, and the default fleet
// hooks the check-in calls.
#include <chrono>

#include "internal/agent/version.h"
#include "internal/agentbuilds/builds.h"
#include "internal/base/text.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/upgrades.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

using server::Request;
using server::ResponseWriter;

namespace {

// A start carries options only; the agents come from the group, so the body stays small.
constexpr int64_t kUpgradeBody = 4096;

// substr stops at the end of the text, so a hash shorter than 12 characters comes back whole and
// an empty one stays empty.
std::string shortHash(std::string_view h) { return std::string(h.substr(0, 12)); }

// Anything that is not an object gives a default status, and a parse error is dropped, so callers
// can compare two summaries without handling failures.
deploy::fleetStatus statusOf(const json::Value& v) {
  deploy::fleetStatus s;
  if (v.is_object()) (void)json::FromValue(v, &s);
  return s;
}

// The summary as the check-in keeps it: the digest plus the per-input
// counters the next check-in's rates need.
json::Value keptSummary(const deploy::fleetStatus& s) {
  json::Value v = json::ToValue(s);
  // The key is written only when counters exist, so "no counters" and "an empty set of counters"
  // remain distinct. An input "a" with the counts 10 and 20 is stored as "a": [10, 20].
  if (s.inputBytes) {
    json::Value counts = json::Value::NewObject();
    for (const auto& [id, c] : *s.inputBytes) counts.Set(id, json::ToValue(std::vector<int64_t>{c[0], c[1]}));
    v.Set("input_counts", std::move(counts));
  }
  return v;
}

// Reverses keptSummary. An empty "input_counts" object still gives an engaged, empty map, and an
// entry that is not exactly two integers is left out without affecting the others.
deploy::fleetStatus fromKept(const json::Value& v) {
  deploy::fleetStatus s = statusOf(v);
  if (const auto* counts = v.Find("input_counts"); counts && counts->is_object()) {
    s.inputBytes.emplace();
    for (const auto& [id, c] : counts->members()) {
      std::vector<int64_t> pair;
      if (json::FromValue(c, &pair) && pair.size() == 2) (*s.inputBytes)[id] = {pair[0], pair[1]};
    }
  }
  return s;
}

}  // namespace

void handleAgentConfigRollouts(const Deps& d, ResponseWriter& w, Request&) {
  if (!deployOn(d, w)) return;
  auto list = d.Registry->ConfigRollouts();
  if (!list) return writeDeployError(w, list.error());
  // Reading the list can report rollouts that have ended, so this plain GET also writes audit
  // entries for them.
  if (d.Audit) auditRolloutsEnded(*d.Audit, list->ended);
  json::Value out = json::Value::NewObject();
  out.Set("rollouts", json::ToValue(list->rollouts));
  server::writeJSON(w, 200, std::move(out));
}

// The action word from the path goes unchanged to the registry, which accepts or refuses it, and
// it also becomes part of the audit entry's name.
void handleAgentConfigRolloutAction(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  std::string id = r.PathValue("id"), action = r.PathValue("action");
  auto ro = d.Registry->StopConfigRollout(id, action, actorName(r));
  if (d.Audit) {
    // On failure the audit entry keeps the same fields, filled from this default object. It is
    // declared outside the reference so that it outlives it.
    deploy::ConfigRollout none;
    const deploy::ConfigRollout& got = ro ? *ro : none;
    d.Audit->audit(r, "agent.config.rollout." + action, id, ro ? nullptr : &ro.error(),
                   {{"group", json::Value(got.group)},
                    {"config", json::Value(got.config)},
                    {"to", json::Value(got.to)}});
  }
  if (!ro) return writeDeployError(w, ro.error());
  json::Value out = json::Value::NewObject();
  out.Set("rollout", json::ToValue(*ro));
  server::writeJSON(w, 200, std::move(out));
}

// Builds one row for each agent of the group, either a candidate or skipped with a reason, and
// hands all of them to StartRollout, so the rollout can also show who was left out and why. Every
// refusal from decoding onward is audited before it is answered.
void handleStartRollout(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  std::string group = r.PathValue("name");
  json::Value raw;
  if (!decodeAudited(d, w, r, &raw, kUpgradeBody, "agent.rollout.start", group)) return;
  deploy::RolloutOptions opts;
  if (auto st = json::FromValue(raw, &opts); !st) {
    base::Error err = invalid("bad request body").error();
    if (d.Audit) d.Audit->audit(r, "agent.rollout.start", group, &err);
    return server::writeError(w, 400, "bad request body: " + server::bodyReason(st.error()));
  }
  std::string version;
  deploy::Rollout none;
  // The version is captured by reference: refusals before it is chosen record an empty one, later
  // ones the chosen one. The options come from the rollout passed in, so a failed start records
  // the defaults of `none`, not what was asked.
  auto audit = [&](const base::Error* err, int64_t agents, const deploy::Rollout& ro) {
    if (!d.Audit) return;
    d.Audit->audit(r, "agent.rollout.start", group, err,
                   {{"version", json::Value(version)},
                    {"agents", json::Value(agents)},
                    {"batch", json::Value(ro.Options.Batch)},
                    {"wait_s", json::Value(ro.Options.WaitS)},
                    {"health_s", json::Value(ro.Options.HealthS)},
                    {"require_events", json::Value(ro.Options.RequireEvents)}});
  };
  // Refusals before the registry is asked, audited like its own.
  auto refuse = [&](const base::Kind& why, int status, const std::string& message, std::string_view kind) {
    base::Error err = base::Fail(why, message).error();
    audit(&err, 0, none);
    server::writeError(w, status, message, kind);
  };
  auto fail = [&](const base::Error& err) {
    audit(&err, 0, none);
    writeDeployError(w, err);
  };
  std::vector<agentbuilds::Build> builds;
  if (d.AgentBuilds) builds = d.AgentBuilds->Builds();
  // An engine without a build set and one whose set is empty end alike here. The front() below
  // relies on this check.
  if (builds.empty()) return refuse(ErrRolloutRunning, 409, "this engine carries no agent builds to upgrade to", "conflict");
  version = builds.front().Version;
  auto groups = d.Registry->Groups();
  if (!groups) return fail(groups.error());
  // Points into `groups`, which therefore has to stay alive and unchanged through the loop over
  // the agents.
  const deploy::Group* g = nullptr;
  for (const auto& one : *groups) {
    if (one.Name == group) g = &one;
  }
  if (!g) return refuse(ErrNotFound, 404, "no such group", "not_found");
  auto list = d.Registry->Agents();
  if (!list) return fail(list.error());
  Samples samples = fleetSamples(d, r.ctx.WithTimeout(std::chrono::seconds(20)));
  absl::Time now = d.Registry->Now();
  std::vector<deploy::RolloutAgent> agents;
  for (const auto& a : *list) {
    // Refused agents are left out altogether, not listed as skipped. A group that holds nothing
    // else therefore ends in the "no agent matches" answer.
    if (!g->AppliesTo(a) || a.Refused()) continue;
    auto config = d.Registry->ConfigFor(a);
    if (!config) return fail(config.error());
    // An interval that is unset or not positive counts as 60 seconds. It sets how long this agent
    // may be quiet before it is taken as silent, so agents with different configurations get
    // different limits.
    int64_t checkin_s = config->first.settings.checkin_s > 0 ? config->first.settings.checkin_s : 60;
    const agentbuilds::Build* b = nullptr;
    for (const auto& one : builds) {
      if (one.OS == a.facts.os && one.Arch == a.facts.arch) {
        b = &one;
        break;
      }
    }
    deploy::RolloutAgent e{.ID = a.id, .Name = a.name, .From = a.facts.version};
    auto seen = samples.find(a.id);
    // The first reason that fits wins, so a pinned agent that is also silent is reported as
    // pinned. The order matters for more than wording: the branches that read b->Version come
    // after the test for no build, and the one that reads seen->second comes after the test for no
    // sample.
    if (!a.pin.empty()) {
      e.State = "skipped", e.Why = "pinned to " + a.pin;
    } else if (!b) {
      e.State = "skipped", e.Why = fmt::format("no build for {}/{} here", a.facts.os, a.facts.arch);
    } else if (a.facts.version == b->Version) {
      e.State = "skipped", e.Why = "already on " + b->Version;
    } else if (!agent::Older(a.facts.version, b->Version)) {
      e.State = "skipped", e.Why = "newer than " + b->Version;
    } else if (seen == samples.end()) {
      e.State = "skipped", e.Why = "not seen yet";
    } else if (now - seen->second.at > silentAfter(checkin_s)) {
      e.State = "skipped", e.Why = "silent since " + base::FormatRFC3339(seen->second.at);
    }
    agents.push_back(std::move(e));
  }
  // Skipped agents count as matches. A group whose agents are all skipped passes this check and is
  // left to StartRollout to judge.
  if (agents.empty()) return refuse(ValidationError, 400, "no agent matches the group " + group, "invalid");
  // Taken before the vector is moved into StartRollout; afterwards its size could not be relied
  // on.
  auto count = int64_t(agents.size());
  auto started = deploy::StartRollout(*d.Registry, group, version, std::move(agents), opts, actorName(r));
  audit(started ? nullptr : &started.error(), count, started ? *started : none);
  if (!started) {
    // Only a rollout that is already running is answered as a conflict here; other errors take the
    // common mapping.
    if (Is(started.error(), ErrRolloutRunning)) {
      return server::writeError(w, 409, started.error().message(), "conflict");
    }
    return writeDeployError(w, started.error());
  }
  json::Value out = json::Value::NewObject();
  out.Set("rollout", json::ToValue(*started));
  server::writeJSON(w, 201, std::move(out));
}

void handleStopRollout(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  std::string id = r.PathValue("id");
  auto stopped = deploy::StopRollout(*d.Registry, id, actorName(r));
  if (d.Audit) {
    d.Audit->audit(r, "agent.rollout.stop", id, stopped ? nullptr : &stopped.error(),
                   {{"group", json::Value(stopped ? stopped->Group : std::string())}});
  }
  if (!stopped) return writeDeployError(w, stopped.error());
  json::Value out = json::Value::NewObject();
  out.Set("rollout", json::ToValue(*stopped));
  server::writeJSON(w, 200, std::move(out));
}

// Offers a build only if the engine's build for this platform is exactly the rollout's version. If
// the rollout is for 1.1.0 and the engine now carries 1.2.0, the agent gets no offer rather than a
// version the rollout did not name.
std::optional<agent::Upgrade> rolloutUpgrade(const Deps& d, const deploy::Agent& a, std::string_view version) {
  auto [b, found] = agentbuilds::Find(d.AgentBuilds.get(), a.facts.os, a.facts.arch);
  if (!found || b.Version != version) return std::nullopt;
  return buildOffer(b);
}

// Compares the summaries of two successive check-ins and records one history entry for each
// change, all with the same time. A state that merely persists adds nothing, so an agent that
// keeps sending the same report does not fill its history.
void noteCheckinEvents(const Deps& d, std::string_view id, bool had_prev, std::string_view wanted_hash,
                       const json::Value& prev, const json::Value& now) {
  // Samples live from the engine's start: the first check-in after it
  // compares with nothing.
  if (!had_prev) return;
  deploy::fleetStatus was = statusOf(prev), is = statusOf(now);
  absl::Time at = d.Registry->Now();
  std::vector<HistoryEntry> entries;
  auto add = [&](std::string what, std::string state, std::string message) {
    entries.push_back({.at = at, .what = std::move(what), .state = std::move(state), .message = std::move(message)});
  };
  // An earlier summary without a version gives no entry, since there is nothing to name as the old
  // one.
  if (!was.Version.empty() && is.Version != was.Version) {
    add("version", "done", "now runs " + is.Version + " (was " + was.Version + ")");
  }
  // Keyed on the hash that was rolled back: repeating it is quiet, and a rollback from another
  // hash is recorded again.
  if (!is.RolledBack.empty() && is.RolledBack != was.RolledBack) {
    add("configuration rolled back", "failed", "went back from " + shortHash(is.RolledBack) + ": " + is.ConfigError);
  }
  if (is.Collection != was.Collection) {
    add(is.Collection == "stopped" ? "reading stopped" : "reading started", "done", "");
  }
  // The reported hash must be new and also the wanted one. An agent that returns to an older
  // configuration reports a changed hash but gets no "taken" entry.
  if (!is.Reported.empty() && is.Reported != was.Reported && is.Reported == wanted_hash) {
    add("configuration taken", "done", "runs " + shortHash(is.Reported));
  }
  // All entries go to the registry in one call, and an unchanged check-in makes none.
  if (!entries.empty()) d.Registry->Record(id, std::move(entries));
}

// Each hook is set only where it is empty, so hooks installed earlier win. Several closures keep
// the raw address of deps: it must outlive them and must not be moved or copied elsewhere and then
// destroyed. The registry is held by shared_ptr instead. Without a registry nothing is filled.
void fillFleetHooks(Deps& deps) {
  if (!deps.Registry) return;
  const Deps* d = &deps;
  Fleet& f = deps.FleetHooks;
  auto reg = deps.Registry;
  // FillJobHooks installs the same closure here and for RolloutCheckin, so it makes no difference
  // which of the two functions runs first.
  if (!f.CheckinActions) {
    f.CheckinActions = [reg](std::string_view id, const std::vector<agent::ActionResult>& results,
                             const agent::Facts& facts) { return deploy::CheckinActions(*reg, id, results, facts); };
  }
  if (!f.ConfigRolloutCheckin) {
    f.ConfigRolloutCheckin = [reg](std::string_view id, const checkinReport& r) -> base::Result<configRollouts> {
      deploy::configReport report{.current = r.reported_hash,
                                  .want = r.wanted_hash,
                                  .rolledBack = r.rolled_back,
                                  .configError = r.config_error,
                                  .failed = r.failed_inputs};
      auto step = reg->ConfigRolloutCheckin(id, report);
      if (!step) return std::unexpected(step.error());
      configRollouts out{.changed = step->changed};
      // Ended rollouts cross the hook as JSON; the audit hook below turns them back into their own
      // type.
      for (const auto& e : step->ended) out.ended.push_back(json::ToValue(e));
      return out;
    };
  }
  // Without an audit log this hook stays empty.
  if (!f.auditRolloutsEnded && deps.Audit) {
    f.auditRolloutsEnded = [audit = deps.Audit](const std::vector<json::Value>& ended) {
      std::vector<deploy::ConfigRollout> rollouts;
      for (const auto& v : ended) {
        deploy::ConfigRollout c;
        // An entry that cannot be decoded is dropped, and the others are still audited.
        if (json::FromValue(v, &c)) rollouts.push_back(std::move(c));
      }
      if (!rollouts.empty()) auditRolloutsEnded(*audit, rollouts);
    };
  }
  // The check-in offers the engine's build unless the fleet brings its own.
  if (!f.agentUpgrade) {
    f.agentUpgrade = [d](const deploy::Agent& a, const agent::Settings& s) { return agentUpgrade(*d, a, s); };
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
  if (!f.rolloutUpgrade) {
    f.rolloutUpgrade = [d](const deploy::Agent& a, std::string_view v) { return rolloutUpgrade(*d, a, v); };
  }
  if (!f.summarize) {
    f.summarize = [](const agentSeen* prev, absl::Time at, const agent::CheckinRequest& req) {
      // A first check-in has no earlier sample, so it is summarized against nothing and the zero
      // time. Later ones go through fromKept, because statusOf alone does not restore the
      // "input_counts" that keptSummary added.
      if (!prev) return keptSummary(deploy::summarize(nullptr, base::kZeroTime, at, req));
      deploy::fleetStatus was = fromKept(prev->Sum);
      return keptSummary(deploy::summarize(&was, prev->At, at, req));
    };
  }
  if (!f.summarizeEvent) {
    f.summarizeEvent = [](std::string_view raw) { return json::ToValue(deploy::summarizeEvent(raw)); };
  }
  if (!f.noteCheckinEvents) {
    f.noteCheckinEvents = [d](std::string_view id, bool had_prev, std::string_view wanted, const json::Value& prev,
                              const json::Value& now) { noteCheckinEvents(*d, id, had_prev, wanted, prev, now); };
  }
  if (!deps.LastCheckins) {
    deps.LastCheckins = [d](const base::Context& ctx) {
      Samples out;
      // Uses statusOf rather than fromKept, so these samples carry the digest without decoding the
      // stored per-input counters.
      for (const auto& [id, seen] : lastCheckins(*d, ctx)) out[id] = {.at = seen.At, .sum = statusOf(seen.Sum)};
      return out;
    };
  }
}

}  // namespace orvanel::deploy::api
