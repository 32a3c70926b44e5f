// The phase log of a long host operation (install, upgrade, tune, backup,
// restore, cluster and storage changes): short lines for the operator on Out,
// and the same lines, time-stamped, plus phase boundaries and durations in the
// install log file. It never fails its caller, and belongs to the one task
// that runs the operation.
//
//   Log log{.Out = &std::cerr};
//   log.Open(p.InstallLog(), "install");
//   log.Step("Looking at this host");
//   log.Infof("{} CPUs", n);
//   auto end = log.Finish(err);     // start, total, phases, failed phase
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/error.h"

namespace orvanel::install {

struct PhaseTime {
  std::string Name;
  int64_t DurationMS = 0;  // truncated
};

struct LogEnd {
  absl::Time start;
  absl::Duration total;
  std::vector<PhaseTime> phases;
  std::string failed;  // the phase running when the run failed
};

// A duration as log lines write it: rounded to the millisecond, then in
// hours, minutes and seconds (1h0m3.25s, 850ms, 0s).
std::string DurationText(absl::Duration d);

// The program and its arguments as one line of text: arguments that are empty
// or hold a blank, tab, quote or dollar sign are double-quoted with escapes.
std::string shellJoin(std::string_view program, const std::vector<std::string>& args);

class Log {
 public:
  std::ostream* Out = nullptr;  // none: nothing reaches the terminal
  std::function<absl::Time()> Now = [] { return absl::Now(); };

  Log() = default;
  explicit Log(std::ostream* out) : Out(out) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  void Open(const std::string& path, std::string_view title);
  void line(std::string_view prefix, std::string_view message);
  void fileLine(std::string_view text);
  void Step(std::string_view name);
  void Phase(std::string_view name);
  LogEnd Finish(const base::Error* err);
  LogEnd Finish() { return Finish(nullptr); }
  LogEnd Finish(const base::Status& st) { return st ? Finish(nullptr) : Finish(&st.error()); }

  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    line("    ", fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    line("    warning: ", fmt::format(f, std::forward<A>(a)...));
  }
  void Cmdf(std::string_view program, const std::vector<std::string>& args) {
    line("    $ ", shellJoin(program, args));
  }

  bool fileOpen() const { return file_ != nullptr; }

 private:
  std::string endPhase(absl::Time now);
  void StartOnce(absl::Time now) {
    if (!started_) start_ = now, started_ = true;
  }

  std::FILE* file_ = nullptr;
  bool started_ = false;
  absl::Time start_;
  std::string phase_;
  absl::Time phaseStart_;
  std::vector<PhaseTime> phases_;
};

}  // namespace orvanel::install
