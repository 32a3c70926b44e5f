// The record an installer run leaves for the engine: which command ran,
// from which version to which, how long each phase took and where a failed
// run stopped. The engine logs it once at its next start and removes it.
//
//   ORV_CHECK(WriteInstallSummary(sys, p.InstallSummary(), s));
//   auto [found, err] = LogInstallSummary(*logger, data + "/install-summary.json");
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/install/log.h"
#include "internal/json/json.h"

namespace orvanel::logx {
class Logger;
}

namespace orvanel::install {

class Sys;

ORV_JSON(PhaseTime, F("name", &PhaseTime::Name), F("duration_ms", &PhaseTime::DurationMS))

struct InstallSummary {
  std::string Command;
  std::string Version;
  std::string PreviousVersion;
  bool Upgrade = false;
  bool Rehearsal = false;
  base::Time Started = base::kZeroTime;
  int64_t DurationMS = 0;
  std::vector<PhaseTime> Phases;
  std::string Outcome;
  std::string FailedPhase;
  std::string Error;
};
ORV_JSON(InstallSummary, F("command", &InstallSummary::Command), F("version", &InstallSummary::Version),
         F("previous_version", &InstallSummary::PreviousVersion, json::kOmitEmpty),
         F("upgrade", &InstallSummary::Upgrade), F("rehearsal", &InstallSummary::Rehearsal, json::kOmitEmpty),
         F("started", &InstallSummary::Started), F("duration_ms", &InstallSummary::DurationMS),
         F("phases", &InstallSummary::Phases), F("outcome", &InstallSummary::Outcome),
         F("failed_phase", &InstallSummary::FailedPhase, json::kOmitEmpty),
         F("error", &InstallSummary::Error, json::kOmitEmpty))

// Two-space JSON and a newline, written atomically with mode 0640 and given
// to orvanel:orvanel beneath its directory (no owner change in a rehearsal).
base::Status WriteInstallSummary(Sys& sys, const std::string& path, const InstallSummary& s);

struct LoggedSummary {
  bool found = false;
  base::Status status;
};
// Logs the waiting summary as one "install" record and removes the file. No
// file: nothing found. One that does not decode stays where it is.
LoggedSummary LogInstallSummary(const logx::Logger& log, const std::string& path);

}  // namespace orvanel::install
