// helper.log: the root helper's record of the host-changing steps it ran on
// somebody's behalf, one JSON line per step, appended before the step.
//
//   ORV_CHECK(AppendHelperLog("/", false, {.Step = "restart", .Command = "systemctl restart x", .PeerUID = uid}));
//   auto last = ReadHelperLog("/", 10);   // newest first
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::helper {

struct HelperLogEntry {
  absl::Time Time = base::kZeroTime;
  std::string Step;
  std::string Title;
  std::string Command;
  std::string Job;
  std::string Actor;
  std::string Via;
  std::string RequestID;
  int PeerUID = 0;
};
ORV_JSON(HelperLogEntry, F("time", &HelperLogEntry::Time), F("step", &HelperLogEntry::Step),
         F("title", &HelperLogEntry::Title, kOmitEmpty), F("command", &HelperLogEntry::Command),
         F("job", &HelperLogEntry::Job, kOmitEmpty), F("actor", &HelperLogEntry::Actor, kOmitEmpty),
         F("via", &HelperLogEntry::Via, kOmitEmpty), F("request_id", &HelperLogEntry::RequestID, kOmitEmpty),
         F("peer_uid", &HelperLogEntry::PeerUID))

// Appends one line; anything but a regular file at the name is refused.
// skip_owner (a root other than "/") leaves owner and mode as they are.
base::Status AppendHelperLog(std::string_view root, bool skip_owner, HelperLogEntry entry);
// At most count entries of the last 1 MiB, newest first; no file, none.
base::Result<std::vector<HelperLogEntry>> ReadHelperLog(std::string_view root, int count);

}  // namespace orvanel::helper
