// A child program of an upgrade or rollback: the kept engine's install run,
// its output passed on to the run's terminal as it comes, or a staged engine
// started from the very descriptor that was hashed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::upgrade {

struct ChildExit {
  int status = -1;  // -1 when a signal ended it
  int signal = 0;
  bool ok() const { return status == 0; }
  // "exit status 1" or "signal: killed".
  std::string text() const;
};

// Runs argv with this process's environment and an empty standard input.
// With out, standard output and error both go there; without, they are this
// process's. exec_fd at 0 or above is executed in place of argv[0]'s path
// (execveat, AT_EMPTY_PATH). The context's end kills the child. An error only
// when it cannot be started.
base::Result<ChildExit> runChild(const base::Context& ctx, const std::vector<std::string>& argv, std::ostream* out,
                                 int exec_fd = -1);

}  // namespace orvanel::upgrade
