// The record of the followed conversations ("support/threads.json"): what
// the support service last reported of each sent case, and the state of the
// checks for replies. The cases listing reads it; the check for replies
// writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::support {

inline constexpr std::string_view kThreadsDoc = "support/threads.json";
inline constexpr int64_t kPollDefault = 600;
inline constexpr int64_t kPollMin = 60;

// One message of a case; author "staff" marks the maintainers.
struct Reply {
  int64_t id = 0;
  std::string author;
  std::string name;
  std::string text;
  base::Time at = base::kZeroTime;
};
ORV_JSON(Reply, F("id", &Reply::id), F("author", &Reply::author), F("name", &Reply::name, json::kOmitEmpty),
         F("text", &Reply::text), F("at", &Reply::at))

// One followed case.
struct caseThread {
  std::string id;
  std::string state;
  std::string subject;
  std::string url;
  std::optional<base::Time> updated_at;
  std::vector<Reply> replies;
  int64_t seen = 0;
};
ORV_JSON(caseThread, F("id", &caseThread::id), F("state", &caseThread::state),
         F("subject", &caseThread::subject, json::kOmitEmpty), F("url", &caseThread::url, json::kOmitEmpty),
         F("updated_at", &caseThread::updated_at, json::kOmitEmpty), F("replies", &caseThread::replies),
         F("seen", &caseThread::seen))

struct threadsState {
  std::vector<caseThread> cases;
  std::optional<base::Time> checked_at;
  std::optional<base::Time> synced_at;
  int64_t poll_seconds = 0;
  std::optional<base::Time> retry_at;
  std::string error;
};
ORV_JSON(threadsState, F("cases", &threadsState::cases), F("checked_at", &threadsState::checked_at, json::kOmitEmpty),
         F("synced_at", &threadsState::synced_at, json::kOmitEmpty),
         F("poll_seconds", &threadsState::poll_seconds, json::kOmitEmpty),
         F("retry_at", &threadsState::retry_at, json::kOmitEmpty), F("error", &threadsState::error, json::kOmitEmpty))

// A time the record holds, or none when absent or zero.
inline std::optional<base::Time> knownTime(const std::optional<base::Time>& t) {
  if (!t || *t == base::kZeroTime) return std::nullopt;
  return t;
}

// The poll period in force: 600 s for none or less, else at least 60 s.
inline int64_t EffectivePoll(int64_t seconds) {
  if (seconds <= 0) return kPollDefault;
  return seconds < kPollMin ? kPollMin : seconds;
}

}  // namespace orvanel::support
