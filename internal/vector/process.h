// One short-lived child process with its output captured, killed when the
// context ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::vector {

struct ProcessRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;  // standard output (and error, when merged)
  std::string err;
};

// Runs argv[0] from the search path with the process environment plus env.
// An error only when it cannot be started; a killed run has status -1.
base::Result<ProcessRun> RunProcess(const base::Context& ctx, const std::vector<std::string>& argv,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    bool merge_stderr);

}  // namespace orvanel::vector
