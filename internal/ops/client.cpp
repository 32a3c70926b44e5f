#include "internal/ops/client.h"

#include "internal/helper/client/client.h"
#include "internal/logx/logx.h"
#include "internal/base/text.h"

namespace orvanel::ops {

helper::HelperActionFunc HelperFunc(Runner runner) {
  runner.sweepOrphans();
  return [runner](const base::Context& ctx, std::string_view data,
                  const logx::Logger& log) -> base::Result<std::string> {
    helperRequest req;
    if (auto st = json::Unmarshal(data, &req); !st) return base::Fail("bad request: " + st.error().message());
    if (req.Do == "start") {
      if (!req.Start) return base::Fail("bad request: nothing to start");
      const Request& s = *req.Start;
      Job job = ORV_TRY(runner.Start(s.Op, s.Params, s.Actor, s.Via, s.RequestID, s.Env, helper::HelperPeerUID(ctx)));
      log.Info("step started", {{"op", job.Op}, {"job", job.ID}, {"actor", job.Actor}, {"unit", job.Unit}});
      return json::Marshal(job);
    }
    if (req.Do == "status") {
      Job job = ORV_TRY(runner.Status(req.ID, req.Offset));
      return json::Marshal(job);
    }
    if (req.Do == "list") {
      std::vector<Job> jobs = ORV_TRY(runner.List());
      if (jobs.empty()) return std::string("[]");
      return json::Marshal(jobs);
    }
    return base::Fail("bad request: " + base::Quote(req.Do));
  };
}

template <typename T>
base::Status Client::exchange(const base::Context& ctx, T* out, const helperRequest& req) const {
  std::string data = ORV_TRY(json::Marshal(req));
  helper::HelperClient h{Socket};
  helper::HelperResponse resp = ORV_TRY(h.Do(ctx, {.Action = "ops", .Data = data}));
  if (!resp.OK) return base::Fail(base::Error(kErrRefusal, resp.Error));
  if (auto st = json::Unmarshal(resp.Output, out); !st) {
    return base::Fail("helper: bad reply to ops: " + st.error().message());
  }
  return base::kOk;
}

base::Result<Job> Client::Start(const base::Context& ctx, const std::string& step, const Params& params,
                                const std::string& actor, const std::string& via, const std::string& request_id,
                                const std::map<std::string, std::string>& env, int peer) const {
  Request req{.Op = step, .Params = params, .Actor = actor, .Via = via, .RequestID = request_id, .Env = env,
              .Peer = peer};
  // A release step fetches from the release service through this process's
  // proxies unless the caller named its own.
  if (const Op* op = Lookup(step); op && op->Release && req.Env.empty()) req.Env = ReleaseEnv();
  Job job;
  ORV_CHECK(exchange(ctx, &job, {.Do = "start", .Start = std::move(req)}));
  return job;
}

base::Result<Job> Client::Status(const base::Context& ctx, const std::string& id, int64_t offset) const {
  Job job;
  ORV_CHECK(exchange(ctx, &job, {.Do = "status", .ID = id, .Offset = offset}));
  return job;
}

base::Result<std::vector<Job>> Client::List(const base::Context& ctx) const {
  std::vector<Job> jobs;
  ORV_CHECK(exchange(ctx, &jobs, {.Do = "list"}));
  return jobs;
}

}  // namespace orvanel::ops
