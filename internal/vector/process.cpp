/*
 * Runs a child through proc::Run and repacks the result as a ProcessRun, passing on an error from
 * the run.
 */
#include "internal/vector/process.h"

#include "internal/proc/proc.h"

namespace orvanel::vector {

base::Result<ProcessRun> RunProcess(const base::Context& ctx, const std::vector<std::string>& argv,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    bool merge_stderr) {
  auto run = proc::Run(ctx, argv, {.env = env, .merge_stderr = merge_stderr});
  if (!run) return base::Fail(run.error());
  // A death by signal after the context ended becomes -1; otherwise the status from proc::Run
  // stands.
  return ProcessRun{.status = ctx.Done() && run->signal != 0 ? -1 : run->status,
                    .out = std::move(run->out),
                    .err = std::move(run->err)};
}

}  // namespace orvanel::vector
