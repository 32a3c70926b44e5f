// One operations job as the root helper keeps it (job.json) and answers it,
// its result (result.json), and the rules over a list of jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/ops/ops.h"

namespace orvanel::ops {

struct Job {
  std::string ID;
  std::string Op;
  std::string Title;
  std::string Command;
  ops::Params Params;
  bool Changes = false;
  std::string Actor;
  std::string Via;
  std::string RequestID;
  absl::Time Started = base::kZeroTime;
  std::string Unit;
  std::vector<std::string> Args;  // job.json only, never answered
  std::string State;
  std::optional<absl::Time> Ended;
  int Exit = 0;
  std::string Error;
  std::string Output;
  int64_t Offset = 0;
  std::string Stdout;
  // Why the runner could not tell whether a running job's unit still runs;
  // never stored or answered.
  std::string Unsure;
};
ORV_JSON(Job, F("id", &Job::ID), F("op", &Job::Op), F("title", &Job::Title), F("command", &Job::Command),
         F("params", &Job::Params), F("changes", &Job::Changes), F("actor", &Job::Actor),
         F("via", &Job::Via, kOmitEmpty), F("request_id", &Job::RequestID, kOmitEmpty), F("started", &Job::Started),
         F("unit", &Job::Unit, kOmitEmpty), F("args", &Job::Args, kOmitEmpty), F("state", &Job::State),
         F("ended", &Job::Ended, kOmitEmpty), F("exit", &Job::Exit), F("error", &Job::Error, kOmitEmpty),
         F("output", &Job::Output, kOmitEmpty), F("offset", &Job::Offset), F("stdout", &Job::Stdout, kOmitEmpty))

struct result {
  absl::Time Ended = base::kZeroTime;
  int Exit = 0;  // -1: killed, never ran, or its unit died
  bool OK = false;
  std::string Error;
};
ORV_JSON(result, F("ended", &result::Ended), F("exit", &result::Exit), F("ok", &result::OK),
         F("error", &result::Error, kOmitEmpty))

// "20260101T020000Z-" and six random hexadecimal digits.
std::string newID(absl::Time t);
// The one test of a job id that comes from outside.
bool ValidID(std::string_view id);

// A "restore-check" of the same backup, place and kind ended done less than
// a day before now.
bool dryRunPassed(const std::vector<Job>& jobs, const Params& p, absl::Time now);
// A job of the preview step with the same "node", "addr" (spaces trimmed),
// "version" and reading of "force" ended done less than an hour before now.
bool previewPassed(const std::vector<Job>& jobs, std::string_view preview, const Params& p, absl::Time now);

}  // namespace orvanel::ops
