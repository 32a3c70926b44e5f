// Jobs after their start: results and hand-out at check-in, certificate
// rotations, time-outs, cancel, pruning, listing and the agents' histories.
#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "internal/agent/version.h"
#include "internal/deploy/jobs.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

namespace {

// A handed-out action without a final result is offered again once this much time has passed, so
// an agent can be given the same job id more than once.
constexpr absl::Duration kResend = absl::Seconds(120);
// sweepJob writes this limit out in words in its message ("within a day"), and the next one as
// "fifteen minutes"; change the texts together with the numbers.
constexpr absl::Duration kQueuedFor = absl::Hours(24);
constexpr absl::Duration kSentFor = absl::Minutes(15);
constexpr size_t kResultMessage = 500;

// Only collects: nothing reaches a job document until the caller passes the map to
// applyJobUpdates.
void add(JobUpdates& u, const std::string& job, const std::string& agent, std::string state, std::string msg) {
  u[job].push_back({.agent = agent, .state = std::move(state), .msg = std::move(msg)});
}

std::vector<deploy::Agent>::iterator findAgent(std::vector<deploy::Agent>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const deploy::Agent& a) { return a.id == id; });
}

// The job's pending actions dropped from the agents whose entries changed.
base::Status dropActions(Registry& r, const Job& j, const absl::flat_hash_set<std::string>& agents) {
  return r.mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    bool changed = false;
    for (auto& a : list) {
      if (!agents.contains(a.id)) continue;
      // Matching is by job id, so the agent's actions from other jobs stay.
      changed |= std::erase_if(a.actions, [&](const PendingAction& p) { return p.job == j.id; }) > 0;
      if (j.kind == "upgrade" && !a.upgrade.empty()) a.upgrade.clear(), changed = true;
      // Reads the state that CancelJob's change has just set on the job. A rotation that merely
      // timed out keeps the flag.
      if (j.kind == "rotate-certificate" && j.state == "cancelled" && a.rotate_cert) {
        a.rotate_cert = false, changed = true;
      }
    }
    if (!changed) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  });
}

// One job's read-modify-write: change edits the fresh job and names the
// agents whose entries it changed (none: nothing written); the agents lose
// their actions of the job, then the job is written with the version read.
template <typename F>
base::Status changeJob(Registry& r, std::string_view id, Job* out, F&& change) {
  // Each attempt starts from a fresh job and an empty touched set, so change may run several times
  // and must work from its arguments alone.
  for (int attempt = 1;; ++attempt) {
    Job j;
    auto v = state::ReadJSON(r.store(), jobDoc(id), &j);
    if (!v) return base::Fail(std::move(v).error());
    if (v->empty()) return base::Fail(ErrNotFound);
    absl::flat_hash_set<std::string> touched;
    ORV_CHECK(change(j, touched));
    if (touched.empty()) {
      *out = std::move(j);
      return base::kOk;
    }
    // Agents come first: if the job's write then fails, the job is still running in the store and
    // a later sweep or cancel repeats the work. The other way round, an entry could be final while
    // its action was still waiting to be handed out.
    ORV_CHECK(dropActions(r, j, touched));
    auto written = state::WriteJSON(r.store(), jobDoc(id), j, *v);
    if (written) {
      *out = std::move(j);
      return base::kOk;
    }
    if (!Is(written.error(), state::kErrDocumentChanged) || attempt == Registry::kWriteTries) {
      return base::Fail(std::move(written).error());
    }
  }
}

}  // namespace

base::Result<std::vector<agent::Action>> CheckinActions(Registry& r, std::string_view id,
                                                        const std::vector<agent::ActionResult>& results,
                                                        const agent::Facts& facts) {
  {
    // The usual check-in: looked at in the cached list, not copied.
    auto cached = r.cached<AgentList>(kAgentsDoc);
    if (!cached) return base::Fail(std::move(cached).error());
    const deploy::Agent* a = (*cached)->Find(id);
    if (!a) return base::Fail(ErrNotFound);
    // With nothing pending and nothing reported there is nothing to settle, so neither the lock
    // nor a write is needed.
    if (a->actions.empty() && results.empty()) return std::vector<agent::Action>{};
  }

  std::lock_guard lock(r.mu());
  absl::Time now = r.Now();
  std::vector<agent::Action> out;
  JobUpdates updates;
  std::vector<HistoryEntry> history;
  ORV_CHECK(r.mutate<std::vector<deploy::Agent>>(kAgentsDoc, [&](std::vector<deploy::Agent>& list) -> base::Status {
    // mutate may run this again on fresh records; without the clearing, a second pass would hand
    // out actions and report updates twice.
    out.clear();
    updates.clear();
    history.clear();
    auto it = findAgent(list, id);
    if (it == list.end()) return base::Fail(ErrNotFound);
    deploy::Agent& a = *it;
    // Kept to tell at the end whether anything in the record moved.
    const deploy::Agent before = a;
    std::vector<PendingAction> kept;
    for (auto& p : a.actions) {
      bool settled = false;
      // An empty agent kind marks an action the engine settles itself, from the facts or in
      // certIssued; results are not matched against it.
      if (!p.agent.empty()) {
        for (const auto& res : results) {
          if (res.id != p.job || settled) continue;
          std::string msg = clip(res.message, kResultMessage);
          // For a rollback, "done" from the agent does not settle the action. That takes a
          // check-in with an older version: with target 1.4.0, the result gives "running", and a
          // later 1.3.2 in the facts gives "back to 1.3.2 from 1.4.0".
          if (res.state == "done" && p.kind == "rollback") {
            add(updates, p.job, a.id, "running", msg);
          } else if (res.state == "done") {
            add(updates, p.job, a.id, "done", msg);
            settled = true;
            if (p.kind == "decommission") {
              a.decommissioned = wholeSeconds(now);
              history.push_back({.at = now,
                                 .what = "decommissioned",
                                 .job = p.job,
                                 .message = "the agent confirmed: it forgets its identity and its credential is "
                                            "refused from now on"});
            }
          } else if (res.state == "running") {
            add(updates, p.job, a.id, "running", msg);
            // The flag is raised when the agent reports that it has started on the new key.
            // certIssued lowers it again but leaves this action, which ends with the agent's own
            // result.
            if (p.agent == "rotate_key") a.rotate_cert = true;
          } else {
            // Any state other than "done" and "running" lands here, unknown words included.
            add(updates, p.job, a.id, "failed", msg);
            settled = true;
            if (p.kind == "rotate-certificate") a.rotate_cert = false;
          }
        }
      }
      // The target means opposite things in the two branches: for an upgrade the version to reach,
      // for a rollback the version to leave.
      if (!settled && p.kind == "upgrade" && !p.target.empty() && facts.version == p.target) {
        add(updates, p.job, a.id, "done", "upgraded to " + p.target);
        settled = true;
      } else if (!settled && p.kind == "rollback" && !facts.version.empty() && facts.version != p.target &&
                 agent::Older(facts.version, p.target)) {
        add(updates, p.job, a.id, "done", "back to " + facts.version + " from " + p.target);
        settled = true;
      }
      if (!settled) kept.push_back(p);
    }
    // A decommissioned agent gets nothing more, not even actions that other jobs still had
    // pending.
    if (!a.decommissioned.IsZero()) kept.clear();
    for (auto& p : kept) {
      if (p.agent.empty()) continue;
      // With 120 seconds, an action sent at 12:00:00 is held back at 12:01:00 and goes out again
      // at 12:03:00.
      if (!p.sent.IsZero() && now - p.sent.t < kResend) continue;
      out.push_back({.id = p.job, .kind = p.agent});
      // Reported for the first hand-out only, so sending again does not restart the time limit
      // that sweepJob measures from the entry's last change.
      if (p.sent.IsZero()) add(updates, p.job, a.id, "sent", "sent at its check-in");
      p.sent = now;
    }
    a.actions = std::move(kept);
    // An engine-side action waits for days: its agent's check-ins rewrite
    // nothing until something moves.
    if (a == before) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  }));
  // Runs even when the agent's record stayed the same, since a "running" result can change the
  // job's entry alone.
  auto applied = applyJobUpdates(r, updates, now);
  // Recorded before the job updates are checked for failure: the record already holds the
  // decommissioning, and no later check-in would report it again.
  if (!history.empty()) r.record(id, std::move(history));
  if (!applied) return base::Fail(std::move(applied).error());
  return out;
}

base::Status applyJobUpdates(Registry& r, const JobUpdates& updates, absl::Time now) {
  for (const auto& [id, list] : updates) {
    // A job that cannot be read (pruned, say) is passed over.
    for (int attempt = 1;; ++attempt) {
      Job j;
      auto v = state::ReadJSON(r.store(), jobDoc(id), &j);
      if (!v || v->empty()) break;
      bool changed = false;
      // Updates apply in their order, so "running" followed by "done" from one check-in ends as
      // done.
      for (const auto& u : list) {
        for (auto& e : j.agents) {
          if (e.id != u.agent) continue;
          // Re-read on every attempt: a final entry settled by another
          // engine stays as it is.
          if (finalState(e.state)) break;
          // A repeated report with the same text, or with none, leaves the time alone. An agent
          // that keeps sending an identical "running" therefore still runs into the fifteen
          // minutes; a new text starts them afresh.
          if (e.state == u.state && (u.msg.empty() || e.message == u.msg)) break;
          e.state = u.state;
          e.at = now;
          if (!u.msg.empty()) e.message = u.msg;
          changed = true;
          break;
        }
      }
      if (!changed) break;
      // May also end the job, when this was its last pending entry.
      j.recount(now);
      auto written = state::WriteJSON(r.store(), jobDoc(id), j, *v);
      if (written) break;
      if (!Is(written.error(), state::kErrDocumentChanged) || attempt == Registry::kWriteTries) {
        return base::Fail(std::move(written).error());
      }
    }
  }
  return base::kOk;
}

// Settles rotations where the agent keeps its key; those with an agent-side action wait for the
// agent's result. The caller must pass the collected updates on to applyJobUpdates, and updates
// must not be null when such a rotation is pending.
void certIssued(deploy::Agent& a, std::string_view serial, JobUpdates* updates) {
  a.rotate_cert = false;
  std::erase_if(a.actions, [&](const PendingAction& p) {
    if (p.kind != "rotate-certificate" || !p.agent.empty()) return false;
    add(*updates, p.job, a.id, "done", "a new certificate, " + std::string(serial));
    return true;
  });
}

base::Status sweepJob(Registry& r, Job& job, absl::Time now) {
  if (job.state != "running") return base::kOk;
  // A copy, because job is also the output that changeJob overwrites while it holds a view of the
  // id.
  std::string id = job.id;
  return changeJob(r, id, &job, [&](Job& j, absl::flat_hash_set<std::string>& touched) -> base::Status {
    // Asked again on the fresh document: another engine may have ended the job since the caller
    // read it.
    if (j.state != "running") return base::kOk;
    for (auto& e : j.agents) {
      // The time counts from the entry's last change, not from the job's start. An entry queued at
      // 10:00 and sent at 09:00 the next day has until 09:15 to answer.
      if ((e.state == "queued" || e.state == "waiting") && now - e.at > kQueuedFor) {
        e.state = "expired";
        e.message = "the agent did not check in, or did not get there, within a day";
      } else if ((e.state == "sent" || e.state == "running") && now - e.at > kSentFor) {
        e.state = "failed";
        e.message = "no answer from the agent within fifteen minutes";
      } else {
        continue;
      }
      e.at = now;
      touched.insert(e.id);
    }
    if (!touched.empty()) j.recount(now);
    return base::kOk;
  });
}

base::Result<Job> CancelJob(Registry& r, std::string_view id, std::string_view by) {
  std::lock_guard lock(r.mu());
  // Turns a malformed or missing id into "not found" before the id becomes part of a document
  // name.
  ORV_CHECK(job(r, id));
  absl::Time now = r.Now();
  Job out;
  ORV_CHECK(changeJob(r, id, &out, [&](Job& j, absl::flat_hash_set<std::string>& touched) -> base::Status {
    if (j.state != "running") return invalid("the job is {} already", j.state);
    for (auto& e : j.agents) {
      if (finalState(e.state)) continue;
      std::string msg = "cancelled by " + std::string(by);
      if (e.state == "sent" || e.state == "running") msg += "; the agent had it already and may still do it";
      e.state = "cancelled";
      e.message = std::move(msg);
      e.at = now;
      touched.insert(e.id);
    }
    // Must come before recount, which would turn a running job without pending entries into
    // "done".
    j.state = "cancelled";
    j.ended = wholeSeconds(now);
    j.recount(now);
    // A job with nothing pending is still written as cancelled.
    if (touched.empty()) touched.insert("");
    return base::kOk;
  }));
  return out;
}

void pruneJobs(Registry& r, absl::Time now) {
  auto names = r.store().List(kJobsPrefix);
  if (!names) return;
  // Ids begin with their creation time in fixed-width hex, so name order is age order. Of 140
  // documents, the first 40 go, without being read.
  std::sort(names->begin(), names->end());
  size_t n = names->size();
  size_t first = n > kJobsKept ? n - kJobsKept : 0;
  for (size_t i = 0; i < first; ++i) (void)r.store().Remove((*names)[i]);
  for (size_t i = first; i < n; ++i) {
    std::string_view name = std::string_view((*names)[i]).substr(kJobsPrefix.size());
    // Past the count limit, age decides, read from the first 11 hex digits: 18bcfe56800 is
    // 1700000000000 ms. Names without such a beginning are left alone.
    if (name.size() < 11) continue;
    uint64_t ms = 0;
    bool hex = true;
    for (char c : name.substr(0, 11)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) {
        hex = false;
        break;
      }
      ms = ms * 16 + static_cast<uint64_t>(d);
    }
    if (!hex || now - absl::FromUnixMillis(static_cast<int64_t>(ms)) <= absl::Hours(24 * 30)) continue;
    Job j;
    auto v = state::ReadJSON(r.store(), (*names)[i], &j);
    // Read last, for old documents only. Age alone does not remove a running job, nor one that
    // cannot be read.
    if (!v || v->empty() || j.state == "running") continue;
    (void)r.store().Remove((*names)[i]);
  }
}

base::Result<std::vector<Job>> Jobs(Registry& r) {
  std::lock_guard lock(r.mu());
  auto names = r.store().List(kJobsPrefix);
  if (!names) return base::Fail(std::move(names).error());
  // Sorting through reverse iterators puts the newest id first.
  std::sort(names->rbegin(), names->rend());
  absl::Time now = r.Now();
  std::vector<Job> out;
  for (const auto& name : *names) {
    Job j;
    auto v = state::ReadJSON(r.store(), name, &j);
    if (!v) return base::Fail(std::move(v).error());
    if (v->empty()) continue;  // removed since the listing
    // Listing can therefore write: overdue entries are settled in the store, which is why the lock
    // is held.
    ORV_CHECK(sweepJob(r, j, now));
    out.push_back(std::move(j));
  }
  return out;
}

base::Result<Job> GetJob(Registry& r, std::string_view id) {
  std::lock_guard lock(r.mu());
  auto j = job(r, id);
  if (!j) return j;
  ORV_CHECK(sweepJob(r, *j, r.Now()));
  return j;
}

base::Result<std::vector<HistoryEntry>> AgentJobs(Registry& r, std::string_view id) {
  auto names = r.store().List(kJobsPrefix);
  if (!names) return base::Fail(std::move(names).error());
  std::vector<HistoryEntry> out;
  for (const auto& name : *names) {
    // Uses the cached documents and applies no time-outs, so an overdue entry shows its old state
    // until Jobs or GetJob sweeps it.
    auto j = r.cached<Job>(name);
    if (!j) return base::Fail(std::move(j).error());
    const Job& job = **j;
    std::string what = job.kind;
    if (job.kind == "move") {
      auto g = job.args.find("group");
      // An absent group and an empty one mean the same, as in planJob.
      what = g == job.args.end() || g->second.empty() ? std::string("move back to the groups' rules")
                                                      : "move to " + g->second;
    } else if (job.kind == "tag" || job.kind == "untag") {
      auto t = job.args.find("tags");
      what = job.kind + " " + (t == job.args.end() ? std::string() : t->second);
    }
    for (const auto& e : job.agents) {
      if (e.id != id) continue;
      out.push_back({.at = job.created,
                     .what = what,
                     .job = job.id,
                     .by = job.by,
                     .state = e.state,
                     .message = e.message,
                     .updated = e.at});
    }
  }
  return out;
}

base::Result<std::vector<HistoryEntry>> History(Registry& r, std::string_view id) {
  // The id becomes part of a document name below, so anything but hex is refused first.
  if (!hexID(id)) return base::Fail(ErrNotFound);
  std::vector<HistoryEntry> out;
  auto v = state::ReadJSON(r.store(), std::string(kHistoryPrefix) + std::string(id) + ".json", &out);
  if (!v) return base::Fail(std::move(v).error());
  auto jobs = AgentJobs(r, id);
  if (!jobs) return base::Fail(std::move(jobs).error());
  out.insert(out.end(), std::make_move_iterator(jobs->begin()), std::make_move_iterator(jobs->end()));
  // Job times are stored in whole seconds, so both sides are compared that way. Within one second
  // the stable sort keeps the stored history ahead of the jobs.
  std::stable_sort(out.begin(), out.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return wholeSeconds(a.at) > wholeSeconds(b.at); });
  return out;
}

}  // namespace orvanel::deploy
