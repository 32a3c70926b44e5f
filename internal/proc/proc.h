// The one way the engine starts a short-lived child program: a fixed argument
// vector (no shell), standard input from /dev/null, standard output and error
// collected, and SIGKILL when the context ends.
//
//   auto run = proc::Run(ctx, {"systemctl", "is-active", unit});
//   if (!run) ...                        // could not be started
//   if (run->status != 0) ...            // run->ExitText(): "exit status 3"
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::proc {

struct Exit {
  int status = -1;  // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, else 0
  std::string out;  // standard output (and error, when merged)
  std::string err;

  bool ok() const { return status == 0; }
  // "exit status 1" or "signal: killed"; empty on success.
  std::string ExitText() const;
};

struct Options {
  // Added to (or replacing in) the process environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool merge_stderr = false;
};

// Runs argv[0] from the search path. An error only when it cannot be started:
// "exec: \"prog\": <reason>".
base::Result<Exit> Run(const base::Context& ctx, const std::vector<std::string>& argv, const Options& opts = {});

}  // namespace orvanel::proc
