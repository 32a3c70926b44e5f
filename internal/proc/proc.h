// Short-lived child processes: argv run directly (no shell), the whole
// environment built before the fork, standard input from a buffer, output
// captured, the child killed when the context ends.
//
//   auto run = proc::Run(ctx, {"git", "--version"}, {.env = proc::Environ()});
//   if (!run) return Fail(run.error());       // could not start
//   if (run->status != 0) ... run->err ...    // ran and failed
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::proc {

struct Output {
  int status = -1;      // exit status; -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, else 0
  bool killed = false;  // ended by the context, or for output past max_out
  bool over = false;    // standard output passed max_out
  std::string out;      // standard output (and error, when merged)
  std::string err;

  bool ok() const { return status == 0; }
  // "exit status 1" or "signal: killed", as Go's exec says; empty on success.
  std::string ExitText() const;
};

struct Options {
  // The child's whole environment as NAME=value entries; none: this
  // process's environment with extra_env set on top.
  std::optional<std::vector<std::string>> env;
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Standard input; none reads /dev/null.
  std::optional<std::string> stdin_data;
  bool merge_stderr = false;
  // Standard output kept at most; past it the child is killed. 0: no limit.
  size_t max_out = 0;
};

// This process's environment as NAME=value entries.
std::vector<std::string> Environ();

// The program's absolute path: name itself when it holds a slash, else the
// first executable file of that name on PATH. Go's wording when none:
// exec: "name": executable file not found in $PATH.
base::Result<std::string> LookPath(std::string_view name);

// Runs argv[0] (looked up as LookPath does). An error only when it cannot
// be started; a run killed by the context has killed set and status -1.
base::Result<Output> Run(const base::Context& ctx, const std::vector<std::string>& argv,
                         const Options& opts = {});

}  // namespace orvanel::proc
