// Fleet actions ("jobs"): one of sixteen kinds of change or command applied
// to a selection of agents. Some change the agent's record at once, the rest
// leave a pending action in the record that a later check-in hands to the
// agent or settles on the engine's side. Each job is one document
// agent-jobs/<id>.json with one entry per selected agent.
//
//   auto job = deploy::StartJob(*reg, "restart", {}, ids, "3 agents", builds, false, "alice");
//   auto actions = deploy::CheckinActions(*reg, agent_id, req.results, req.facts);
//   auto listed = deploy::Jobs(*reg);  // newest first, time-outs applied
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/base/error.h"
#include "internal/deploy/records.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

class Registry;

inline constexpr std::string_view kJobsPrefix = "agent-jobs/";
inline constexpr size_t kMaxJobAgents = 50000;
inline constexpr size_t kJobsKept = 100;

// The kinds, in the order of the refusal's list.
const std::vector<std::string>& jobKinds();
// Job kind to the agent action kind it hands out (the five agent-side kinds).
const std::map<std::string, std::string, std::less<>>& agentKinds();

using JobArgs = std::map<std::string, std::string>;
using StateCounts = std::map<std::string, int64_t>;

struct JobAgent {
  std::string id;
  std::string name;
  std::string state;
  std::string message;
  absl::Time at = base::kZeroTime;
  bool operator==(const JobAgent&) const = default;
};
ORV_JSON_NAMED(JobAgent, "deploy.JobAgent", F("id", &JobAgent::id), F("name", &JobAgent::name),
               F("state", &JobAgent::state), F("message", &JobAgent::message, kOmitEmpty), F("at", &JobAgent::at))

struct Job {
  std::string id;
  std::string kind;
  JobArgs args;
  std::string by;
  std::string selection;
  absl::Time created = base::kZeroTime;
  Stamp ended;
  std::string state;
  StateCounts counts;
  std::vector<JobAgent> agents;

  // Counts rebuilt; a running job with nothing pending is done.
  void recount(absl::Time now);
  bool operator==(const Job&) const = default;
};
ORV_JSON_NAMED(Job, "deploy.Job", F("id", &Job::id), F("kind", &Job::kind), F("args", &Job::args, kOmitEmpty),
               F("by", &Job::by, kOmitEmpty), F("selection", &Job::selection, kOmitEmpty),
               F("created", &Job::created), F("ended", &Job::ended, kOmitEmpty), F("state", &Job::state),
               F("counts", &Job::counts), F("agents", &Job::agents))

// done, failed, expired, cancelled, skipped, unsupported: never change again.
bool finalState(std::string_view state);

// The version of the agent build carried for an OS and architecture.
using BuildLookup = std::function<std::optional<std::string>(std::string_view os, std::string_view arch)>;

struct JobPreview {
  StateCounts counts;
  std::vector<JobAgent> notable;  // skipped or unsupported, at most 20
};

base::Status checkJob(Registry& r, std::string_view kind, const JobArgs& args);
std::vector<std::string> splitTags(std::string_view text);
// Plans one action for one agent, changing the record; gives the entry and
// whether the record changed.
std::pair<JobAgent, bool> planJob(std::string_view kind, const JobArgs& args, deploy::Agent& a,
                                  const BuildLookup& builds, bool certs_off, std::string_view job_id,
                                  std::string_view by, absl::Time now);
// What the action would do to this agent, on a copy.
JobAgent Plan(Registry& r, std::string_view kind, const JobArgs& args, const BuildLookup& builds, bool certs_off,
              const deploy::Agent& a);
base::Result<JobPreview> PreviewJob(Registry& r, std::string_view kind, const JobArgs& args,
                                    const std::vector<std::string>& ids, const BuildLookup& builds, bool certs_off);
base::Result<Job> StartJob(Registry& r, std::string_view kind, const JobArgs& args,
                           const std::vector<std::string>& ids, std::string_view selection,
                           const BuildLookup& builds, bool certs_off, std::string_view by);
std::string newJobID(absl::Time now);
bool jobIDOK(std::string_view id);
std::string jobDoc(std::string_view id);
// One job document read fresh; "not found" for a malformed or missing id.
base::Result<Job> job(Registry& r, std::string_view id);

// ---- at check-in and afterwards ----

struct jobUpdate {
  std::string agent;
  std::string state;
  std::string msg;  // "" keeps the entry's message
};
using JobUpdates = std::map<std::string, std::vector<jobUpdate>>;

// Settles the agent's pending actions from its results and facts and gives
// the actions to hand out now.
base::Result<std::vector<agent::Action>> CheckinActions(Registry& r, std::string_view id,
                                                        const std::vector<agent::ActionResult>& results,
                                                        const agent::Facts& facts);
base::Status applyJobUpdates(Registry& r, const JobUpdates& updates, absl::Time now);
// The record's part of a new client certificate, inside the caller's change
// of agents.json: the engine-side rotations it settles.
void certIssued(deploy::Agent& a, std::string_view serial, JobUpdates* updates);
// Times out the pending entries of a running job; with mu held.
base::Status sweepJob(Registry& r, Job& job, absl::Time now);
base::Result<Job> CancelJob(Registry& r, std::string_view id, std::string_view by);
void pruneJobs(Registry& r, absl::Time now);
base::Result<std::vector<Job>> Jobs(Registry& r);
base::Result<Job> GetJob(Registry& r, std::string_view id);
base::Result<std::vector<HistoryEntry>> AgentJobs(Registry& r, std::string_view id);
// The stored history merged with the agent's jobs, newest first.
base::Result<std::vector<HistoryEntry>> History(Registry& r, std::string_view id);

}  // namespace orvanel::deploy
