/*
 * Decides what a fleet action does to each selected agent and starts the job that records it.
 * StartJob checks the arguments, runs planJob on every selected agent inside one change of the
 * agents' document, and then stores the job document. Plan and PreviewJob run the same planJob on
 * copies, so a preview follows the same rules as the real job. Actions that cannot finish at once
 * stay in the agent's record under the job's id, and that id ties later check-ins back to the job.
 * StartJob and PreviewJob hold the registry's mutex while they work.
 */
#include "internal/deploy/jobs.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/agent/version.h"
#include "internal/base/text.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

namespace {

// Atomic because newJobID takes no lock of its own; relaxed order is enough, as the number orders
// no other data.
std::atomic<uint32_t> jobCounter{0};

const RE2& versionRE() {
  static const RE2 re{std::string(agent::versionPattern)};
  return re;
}

// A missing argument reads the same as an empty one, and pin and move give the empty value a
// meaning of its own.
std::string argOf(const JobArgs& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? std::string() : it->second;
}

// Used for accepted entries too, despite the name: it fills in whatever state and message it is
// given.
JobAgent skipped(JobAgent e, std::string_view state, std::string msg) {
  e.state = std::string(state);
  e.message = std::move(msg);
  return e;
}

bool versionOK(std::string_view v) { return RE2::FullMatch(v, versionRE()); }

}  // namespace

// A kind added here passes checkJob but also needs a branch in planJob, which otherwise refuses it
// as unknown.
const std::vector<std::string>& jobKinds() {
  static const std::vector<std::string> kinds{"restart", "stop",    "start",  "upgrade",  "cancel-upgrade",
                                              "pin",     "unpin",   "rollback", "rotate-certificate", "move",
                                              "tag",     "untag",   "revoke", "reinstate", "decommission",
                                              "forget"};
  return kinds;
}

// planJob uses the looked-up entry for restart, stop, start and decommission without testing that
// it was found, so these four must stay in the map.
const std::map<std::string, std::string, std::less<>>& agentKinds() {
  static const std::map<std::string, std::string, std::less<>> kinds{{"restart", "restart"},
                                                                    {"stop", "stop_collection"},
                                                                    {"start", "start_collection"},
                                                                    {"rollback", "rollback_upgrade"},
                                                                    {"decommission", "decommission"}};
  return kinds;
}

// A state not listed counts as pending and keeps its job running. sweepJob times out just queued,
// waiting, sent and running, so a new pending state needs a limit there as well.
bool finalState(std::string_view s) {
  return s == "done" || s == "failed" || s == "expired" || s == "cancelled" || s == "skipped" || s == "unsupported";
}

void Job::recount(absl::Time now) {
  // Rebuilt from the entries instead of adjusted, so calling it again cannot count an entry twice.
  counts.clear();
  bool pending = false;
  for (const auto& e : agents) {
    ++counts[e.state];
    if (!finalState(e.state)) pending = true;
  }
  // "done" means that nothing is pending, not that all went well: entries done, failed and skipped
  // still give a done job. A cancelled job keeps its state, and an end time already set stays.
  if (state == "running" && !pending) {
    state = "done";
    if (ended.IsZero()) ended = wholeSeconds(now);
  }
}

// Splits at commas and spaces, drops empty pieces and repeats, and keeps the first order: "web,
// db,web" gives web and db.
std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(", ", i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) {
      std::string tag(text.substr(i, j - i));
      if (!contains(out, tag)) out.push_back(std::move(tag));
    }
    i = j + 1;
  }
  return out;
}

// Looks at the kind and its arguments only; whether the action suits a given agent is for planJob
// to say.
base::Status checkJob(Registry& r, std::string_view kind, const JobArgs& args) {
  if (!contains(jobKinds(), kind)) return invalid("the actions are {}", absl::StrJoin(jobKinds(), ", "));
  if (kind == "pin") {
    std::string v = argOf(args, "version");
    // An empty version is allowed: each agent is then pinned to the one it runs.
    if (!v.empty() && !versionOK(v)) return invalid("{} is not a version", base::Quote(v));
  } else if (kind == "tag" || kind == "untag") {
    auto tags = splitTags(argOf(args, "tags"));
    if (tags.empty()) return invalid("name the tags");
    for (const auto& t : tags) {
      if (!TagOK(t)) return invalid("{} is not a tag", base::Quote(t));
    }
  } else if (kind == "move") {
    std::string g = argOf(args, "group");
    // An empty group needs no lookup, as it means going back to the groups' rules.
    if (!g.empty()) {
      auto groups = r.groups();
      if (!groups) return base::Fail(std::move(groups).error());
      bool found = std::any_of(groups->value.begin(), groups->value.end(),
                               [&](const Group& x) { return x.Name == g; });
      if (!found) return invalid("there is no group {}", g);
    }
  }
  return base::kOk;
}

namespace {

// The four refusals of an agent-side action, in order; nullopt: accepted.
std::optional<std::pair<std::string, std::string>> agentSideRefusal(const deploy::Agent& a,
                                                                    std::string_view agent_kind,
                                                                    std::string_view revoked_state) {
  // The state is the caller's choice: a revoked agent counts as skipped for a restart but as
  // unsupported for a rollback.
  if (a.revoked) {
    return std::pair{std::string(revoked_state), std::string("revoked: it is refused at its check-ins; reinstate it first")};
  }
  const auto& caps = agent::actionCapabilities();
  auto it = caps.find(agent_kind);
  // An action kind without an entry in the map is itself the name of the capability.
  std::string cap = it == caps.end() ? std::string(agent_kind) : it->second;
  if (a.facts.Has(cap)) return std::nullopt;
  // Here an agent on 1.4.2 is told that its capabilities are missing, and one on 1.2.0 that it
  // needs 1.3 or later.
  if (!a.facts.Has("actions")) {
    // A version that should take actions but names none: its report is
    // what is missing, not a newer agent.
    if (agent::VersionReads(a.facts.version) && !agent::Older(a.facts.version, "1.3.0")) {
      return std::pair{std::string("unsupported"), "this agent runs " + a.facts.version +
                                                       " but its check-ins name no capabilities, so it takes no "
                                                       "actions; restart it, or reinstall it from this engine"};
    }
    return std::pair{std::string("unsupported"),
                     "needs agent 1.3 or later; this one runs " +
                         (a.facts.version.empty() ? std::string("not seen yet") : a.facts.version)};
  }
  // Reached by agents that do take actions but did not name this one. The comparison is with
  // capability names, not with job kinds.
  if (cap == "restart" || cap == "rollback") {
    return std::pair{std::string("unsupported"),
                     std::string("this agent is not run as an installed service, which a service manager starts again")};
  }
  return std::pair{std::string("unsupported"), "this agent's version (" + a.facts.version + ") cannot do it"};
}

}  // namespace

// Edits the record in place, so each branch has to refuse before its first change: StartJob writes
// the whole list back as soon as any one agent was accepted.
std::pair<JobAgent, bool> planJob(std::string_view kind, const JobArgs& args, deploy::Agent& a,
                                  const BuildLookup& builds, bool certs_off, std::string_view job_id,
                                  std::string_view by, absl::Time now) {
  JobAgent e{.id = a.id, .name = a.name, .at = now};
  auto refuse = [&](std::string_view state, std::string msg) { return std::pair{skipped(e, state, std::move(msg)), false}; };
  auto accept = [&](std::string_view state, std::string msg) {
    // Refusals do not pass here, so the record's last action is the last one that was accepted.
    a.last_action = LastAction{.job = std::string(job_id), .kind = std::string(kind), .by = std::string(by),
                               .at = wholeSeconds(now)};
    return std::pair{skipped(e, state, std::move(msg)), true};
  };
  auto pending = [&](std::string agent_kind, std::string target) {
    // An empty agent kind means that nothing is sent to the agent: the engine settles the action
    // at a later check-in or when a certificate is issued.
    a.actions.push_back(PendingAction{.job = std::string(job_id), .kind = std::string(kind),
                                      .agent = std::move(agent_kind), .target = std::move(target), .created = now});
  };
  // Forget and the tags concern the engine's record alone, so they still work after the agent has
  // gone.
  if (kind != "forget" && kind != "tag" && kind != "untag" && !a.decommissioned.IsZero()) {
    return refuse("skipped", "decommissioned; forget it, or tag it");
  }
  if (kind == "restart" || kind == "stop" || kind == "start" || kind == "decommission") {
    std::string ak = agentKinds().find(kind)->second;
    if (auto no = agentSideRefusal(a, ak, "skipped")) return refuse(no->first, no->second);
    // The wanted state is recorded at once, before the agent has confirmed anything; cancelling
    // the job does not put it back.
    if (kind == "stop") a.collection = "stopped";
    if (kind == "start") a.collection.clear();
    pending(ak, "");
    return accept("queued", "asked at its next check-in");
  }
  if (kind == "rollback") {
    if (auto no = agentSideRefusal(a, "rollback_upgrade", "unsupported")) return refuse(no->first, no->second);
    // The version being left is the target; CheckinActions takes the rollback as done once the
    // agent reports an older one.
    std::string v = a.facts.version;
    pending("rollback_upgrade", v);
    return accept("queued", fmt::format("asked to go back to the build before {} at its next check-in", v));
  }
  if (kind == "upgrade") {
    // An empty lookup function gives no build, and the upgrade is then refused below.
    std::optional<std::string> build = builds ? builds(a.facts.os, a.facts.arch) : std::nullopt;
    if (a.revoked) return refuse("skipped", "revoked");
    if (!a.pin.empty()) return refuse("skipped", fmt::format("pinned to {}; unpin it first", a.pin));
    if (!build) return refuse("skipped", fmt::format("this engine has no agent build for {}/{}", a.facts.os, a.facts.arch));
    if (a.facts.version == *build) return refuse("skipped", "already on " + *build);
    // With a build of 1.5.0, an agent on 1.4.2 goes on and one on 1.6.0 is refused. An agent whose
    // version is not known yet is let through.
    if (!a.facts.version.empty() && !agent::Older(a.facts.version, *build)) {
      return refuse("skipped", fmt::format("{} is newer than this engine's build, {}", a.facts.version, *build));
    }
    // Two records of one upgrade: this field holds the version asked for, and the pending action
    // lets a check-in with that version settle the job.
    a.upgrade = *build;
    pending("", *build);
    return accept("waiting", fmt::format("upgrades to {} at its next check-ins (the engine offers a build to at most "
                                         "20 agents in ten minutes)",
                                         *build));
  }
  if (kind == "cancel-upgrade") {
    if (a.upgrade.empty()) return refuse("skipped", "no upgrade asked");
    a.upgrade.clear();
    std::erase_if(a.actions, [](const PendingAction& p) { return p.kind == "upgrade"; });
    return accept("done", "the upgrade is not offered any more");
  }
  if (kind == "pin") {
    std::string v = argOf(args, "version");
    // Without an argument the agent is held where it is: one that reports 1.4.2 is pinned to
    // 1.4.2.
    if (v.empty()) v = a.facts.version;
    if (v.empty()) return refuse("skipped", "its version is not known yet");
    a.pin = v;
    a.upgrade.clear();
    return accept("done", fmt::format("held at {}: no upgrade until it is unpinned", v));
  }
  if (kind == "unpin") {
    if (a.pin.empty()) return refuse("skipped", "not pinned");
    a.pin.clear();
    return accept("done", "unpinned");
  }
  if (kind == "rotate-certificate") {
    if (certs_off) return refuse("skipped", "client certificates are off (Settings, Agents)");
    if (a.revoked) return refuse("skipped", "revoked");
    if (a.cert_revoked) return refuse("skipped", "its certificate is revoked; allow a new one instead");
    if (!a.cert) return refuse("skipped", "it holds no certificate yet; it gets its first at a check-in");
    // With this capability the agent makes a new key first, and rotate_cert is raised when it
    // reports "running".
    if (a.facts.Has("rotate-key")) {
      pending("rotate_key", "");
      return accept("queued", "asked for a new key pair at its next check-in, then given a certificate for it");
    }
    // Otherwise the flag is raised now and the key stays. The action has no agent kind, which is
    // how certIssued recognises it and settles the job.
    a.rotate_cert = true;
    pending("", "");
    return accept("waiting", "a new certificate for its key at its next check-in (this version cannot make a new key pair)");
  }
  if (kind == "move") {
    std::string g = argOf(args, "group");
    if (g == a.group) {
      return refuse("skipped", g.empty() ? std::string("it follows the groups' rules already") : "in " + g + " already");
    }
    a.group = g;
    return accept("done", g.empty() ? std::string("back to the groups' rules")
                                    : "moved to " + g +
                                          "; it takes that group and the groups that match every agent at its next "
                                          "check-in");
  }
  if (kind == "tag" || kind == "untag") {
    auto tags = splitTags(argOf(args, "tags"));
    // Comparing sizes is enough, since one call either only adds or only removes. Tagging an agent
    // that has just web with web leaves 1 and 1, and the action is refused.
    size_t before = a.tags.size();
    if (kind == "tag") {
      for (auto& t : tags) {
        if (!contains(a.tags, t)) a.tags.push_back(t);
      }
    } else {
      std::erase_if(a.tags, [&](const std::string& t) { return contains(tags, t); });
    }
    if (a.tags.size() == before) return refuse("skipped", "nothing to change");
    return accept("done", "tags " + absl::StrJoin(a.tags, ", "));
  }
  if (kind == "revoke") {
    if (a.revoked) return refuse("skipped", "revoked already");
    a.revoked = true;
    return accept("done",
                  "its credential is refused from its next request; it stops reading and asks again every ten minutes");
  }
  if (kind == "reinstate") {
    if (!a.revoked) return refuse("skipped", "not revoked");
    a.revoked = false;
    return accept("done", "taken again at its next check-in (within ten minutes)");
  }
  // Only accepts; the record itself is taken out of the list by StartJob, since planJob sees a
  // single agent.
  if (kind == "forget") {
    return accept("done",
                  "forgotten: its record is gone and its credential refused; it stays installed on the host until "
                  "uninstalled there");
  }
  return refuse("skipped", "unknown action");
}

JobAgent Plan(Registry& r, std::string_view kind, const JobArgs& args, const BuildLookup& builds, bool certs_off,
              const deploy::Agent& a) {
  // planJob edits what it is given, so the copy takes the changes and the "preview" job id and is
  // then dropped.
  deploy::Agent copy = a;
  return planJob(kind, args, copy, builds, certs_off, "preview", "", r.Now()).first;
}

base::Result<JobPreview> PreviewJob(Registry& r, std::string_view kind, const JobArgs& args,
                                    const std::vector<std::string>& ids, const BuildLookup& builds, bool certs_off) {
  std::lock_guard lock(r.mu());
  ORV_CHECK(checkJob(r, kind, args));
  auto list = r.cached<AgentList>(kAgentsDoc);
  if (!list) return base::Fail(std::move(list).error());
  absl::Time now = r.Now();
  JobPreview out;
  for (const auto& id : ids) {
    const deploy::Agent* a = (*list)->Find(id);
    if (!a) {
      ++out.counts["skipped"];
      continue;
    }
    deploy::Agent copy = *a;
    JobAgent e = planJob(kind, args, copy, builds, certs_off, "preview", "", now).first;
    ++out.counts[e.state];
    // The counts cover all entries, the list just the first 20: with 30 refusals, the counts say
    // 30 and 20 are shown.
    if ((e.state == "skipped" || e.state == "unsupported") && out.notable.size() < 20) {
      out.notable.push_back(std::move(e));
    }
  }
  return out;
}

std::string newJobID(absl::Time now) {
  uint32_t n = jobCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The time fills exactly 11 hex digits (44 bits), so ids sort by age as plain text, which Jobs
  // and pruneJobs rely on. At 1700000000000 ms the first id of a process starts with
  // 18bcfe568000001, followed by the random part.
  return fmt::format("{:011x}{:04x}{}", static_cast<uint64_t>(absl::ToUnixMillis(now)) & 0xFFFFFFFFFFFull,
                     n & 0xFFFF, randomHex(2));
}

// Ids end up in document names; allowing only lower-case hex keeps slashes and dots out of them.
bool jobIDOK(std::string_view id) {
  if (id.size() < 8 || id.size() > 40) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string jobDoc(std::string_view id) { return std::string(kJobsPrefix) + std::string(id) + ".json"; }

base::Result<Job> job(Registry& r, std::string_view id) {
  if (!jobIDOK(id)) return base::Fail(ErrNotFound);
  Job j;
  auto v = state::ReadJSON(r.store(), jobDoc(id), &j);
  if (!v) return base::Fail(std::move(v).error());
  if (v->empty()) return base::Fail(ErrNotFound);
  return j;
}

namespace {

// The job's id in the records it planned, after its id clashed with another
// engine's job document.
base::Status renameJob(Registry& r, const std::string& from, const std::string& to) {
  // Both places must follow: results are matched by the id in the pending actions, and last_action
  // names the job as well.
  return r.mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    bool changed = false;
    for (auto& a : list) {
      for (auto& p : a.actions) {
        if (p.job == from) p.job = to, changed = true;
      }
      if (a.last_action && a.last_action->job == from) a.last_action->job = to, changed = true;
    }
    if (!changed) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  });
}

}  // namespace

base::Result<Job> StartJob(Registry& r, std::string_view kind, const JobArgs& args,
                           const std::vector<std::string>& ids, std::string_view selection,
                           const BuildLookup& builds, bool certs_off, std::string_view by) {
  if (ids.empty()) return invalid("no agents selected");
  if (ids.size() > kMaxJobAgents) return invalid("at most {} agents in one job", kMaxJobAgents);
  std::lock_guard lock(r.mu());
  ORV_CHECK(checkJob(r, kind, args));
  absl::Time now = r.Now();
  // The id has to exist before the agents are planned, because planJob writes it into their
  // records.
  Job j{.id = newJobID(now), .kind = std::string(kind), .args = args, .by = std::string(by),
        .selection = std::string(selection), .created = wholeSeconds(now), .state = "running"};
  std::vector<std::string> forgotten;
  ORV_CHECK(r.mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    // Redone from the fresh records when another engine wrote meanwhile.
    j.agents.clear();
    forgotten.clear();
    // The keys are views into the list's own strings, so the list must not be resized while the
    // index is in use. The first of two equal ids wins.
    absl::flat_hash_map<std::string_view, size_t> index;
    index.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) index.try_emplace(list[i].id, i);
    absl::flat_hash_set<std::string_view> seen;
    seen.reserve(ids.size());
    absl::flat_hash_set<size_t> gone;
    bool changed = false;
    j.agents.reserve(ids.size());
    for (const auto& id : ids) {
      // An id selected twice is planned once and gets one entry.
      if (!seen.insert(id).second) continue;
      auto it = index.find(id);
      if (it == index.end()) {
        j.agents.push_back({.id = id, .name = id, .state = "skipped", .message = "no such agent", .at = now});
        continue;
      }
      auto [e, ch] = planJob(kind, args, list[it->second], builds, certs_off, j.id, by, now);
      changed = changed || ch;
      if (kind == "forget" && e.state == "done") {
        // Noted by position and erased after the loop, because erasing now would shift the
        // positions and break the index.
        gone.insert(it->second);
        forgotten.push_back(id);
      }
      j.agents.push_back(std::move(e));
    }
    if (!gone.empty()) {
      size_t i = 0;
      // The counter lives outside the predicate and steps once per element: with 1 and 3 noted in
      // a list of four, 0 and 2 stay.
      std::erase_if(list, [&](const deploy::Agent&) { return gone.contains(i++); });
    }
    // When every agent refused, their document is left as it is; the job is still stored, with the
    // reasons in its entries.
    if (!changed) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  }));
  // Histories go after the records are written, so a failed change of the agents' document loses
  // none of them.
  for (const auto& id : forgotten) {
    if (hexID(id)) (void)r.store().Remove(std::string(kHistoryPrefix) + id + ".json");
  }
  // A job whose changes all took effect at once, such as tagging, is already stored as done with
  // its counts.
  j.recount(now);
  // Ids are unique within one process only: a document of the same name
  // from another engine is never written over.
  for (int attempt = 1;; ++attempt) {
    auto written = state::WriteJSON(r.store(), jobDoc(j.id), j, "");
    if (written) break;
    if (!Is(written.error(), state::kErrDocumentChanged) || attempt == Registry::kWriteTries) {
      return base::Fail(std::move(written).error());
    }
    std::string fresh = newJobID(now);
    // The agents' records already carry the old id, which belongs to another job, so they are
    // moved to the new one before the job is stored under it.
    ORV_CHECK(renameJob(r, j.id, fresh));
    j.id = fresh;
  }
  // Last, so that the new job is counted among the documents kept.
  pruneJobs(r, now);
  return j;
}

}  // namespace orvanel::deploy
