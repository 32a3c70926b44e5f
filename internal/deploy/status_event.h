// An agent's check-in status as an event of the internal index, so that the
// fleet's recent history is searchable and each agent's last status can be
// read back after a restart.
//
//   HECEvent ev = deploy::StatusEvent(agent, groups, wanted_hash, now, req);
//   ev.Event   // the status text, also kept in memory as the last status
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/messages.h"
#include "internal/deploy/forwarder.h"
#include "internal/deploy/records.h"

namespace orvanel::deploy {

struct inputBrief {
  std::string ID;
  std::string State;
  std::string Error;
  std::string Note;
  int64_t Events = 0;
  int64_t Bytes = 0;
  int64_t Sources = 0;
  int64_t Lag = 0;
  int64_t Dropped = 0;
};
ORV_JSON_NAMED(inputBrief, "deploy.inputBrief", F("id", &inputBrief::ID), F("state", &inputBrief::State),
               F("error", &inputBrief::Error, kOmitEmpty), F("note", &inputBrief::Note, kOmitEmpty),
               F("events", &inputBrief::Events), F("bytes", &inputBrief::Bytes, kOmitEmpty),
               F("sources", &inputBrief::Sources, kOmitEmpty), F("lag_bytes", &inputBrief::Lag, kOmitEmpty),
               F("dropped", &inputBrief::Dropped, kOmitEmpty))

inline constexpr size_t kStatusInputs = 100;

HECEvent StatusEvent(const Agent& a, const std::vector<std::string>& groups, const std::string& wanted_hash,
                     absl::Time at, const agent::CheckinRequest& req);

}  // namespace orvanel::deploy
