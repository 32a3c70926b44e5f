// Following a sent case at the support service: Sync asks for the state and
// the messages of the cases this installation opened, each named with the
// claim code the service gave when it opened; Reply posts one message of the
// administrator's into a case. Both go through postJSON.
//
//   auto answer = sender.Sync(ctx, {{.id = "C1", .claim = "K-C1"}});
//   auto stored = sender.Reply(ctx, "C1", {.Text = "thanks", .Name = "Uma", .Claim = "K-C1"});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/support/send.h"
#include "internal/support/threads.h"

namespace orvanel::support {

inline constexpr size_t kClaimsMax = 50;
inline constexpr size_t kReplyMax = 20000;
inline constexpr size_t kReplyNameMax = 80;

inline constexpr base::Kind kErrNoClaim{"no_claim", "there is no claim code to ask about the cases with"};

// One case to ask about.
struct Claim {
  std::string id;
  std::string claim;
};
ORV_JSON(Claim, F("id", &Claim::id), F("claim", &Claim::claim))

// One case as the service reports it.
struct Thread {
  std::string id;
  std::string state;
  std::string subject;
  std::string url;
  std::optional<base::Time> updated_at;
  std::vector<Reply> replies;
};
ORV_JSON(Thread, F("id", &Thread::id), F("state", &Thread::state), F("subject", &Thread::subject),
         F("url", &Thread::url), F("updated_at", &Thread::updated_at, json::kOmitEmpty),
         F("replies", &Thread::replies))

struct SyncAnswer {
  std::vector<Thread> cases;
  int64_t poll_seconds = 0;
};
ORV_JSON(SyncAnswer, F("cases", &SyncAnswer::cases), F("poll_seconds", &SyncAnswer::poll_seconds, json::kOmitEmpty))

// The administrator's message.
struct ReplyMessage {
  std::string Text;
  std::string Name;
  std::string Claim;
};

struct ReplyAnswer {
  Reply reply;
  std::string state;
};
ORV_JSON(ReplyAnswer, F("reply", &ReplyAnswer::reply), F("state", &ReplyAnswer::state))

// The text trimmed, or why it cannot go: blank, or over 20,000 characters.
base::Result<std::string> CheckReply(std::string_view text);

// The first n code points of s, an invalid byte counting as one.
std::string firstChars(std::string_view s, size_t n);

}  // namespace orvanel::support
