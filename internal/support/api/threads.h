// Following the sent cases' conversations: the engine asks the support
// service about them (each minute when due and only on the leader, after a
// send, or when an administrator asks), keeps what it reports in
// "support/threads.json" and hands new replies from the maintainers to the
// inbox. POST /api/support/sync asks now; POST /api/support/cases/{id}/reply
// answers a case.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/server/handler.h"
#include "internal/support/sent.h"
#include "internal/support/sync.h"
#include "internal/support/threads.h"

namespace orvanel::support::api {

class Area;

inline constexpr base::Duration kSyncTick = std::chrono::seconds(60);
inline constexpr base::Duration kSyncLimit = std::chrono::seconds(30);
inline constexpr base::Duration kManualGap = std::chrono::seconds(60);
inline constexpr size_t kThreadsMax = 100;

// A sync that may not start yet; the error carries a throttleWait.
inline constexpr base::Kind kErrThrottled{"throttled", "checked for replies a moment ago", base::Category::kBusy};
struct throttleWait : base::Detail {
  base::Duration wait{0};
};
base::Error errThrottled(base::Duration wait);
// The wait in whole seconds as the message gives it: rounded, at least 1.
int64_t throttleSeconds(base::Duration wait);

inline constexpr base::Kind kErrNoCase{
    "no_case", "there is no case to ask about: no case with a claim code was sent from this host",
    base::Category::kConflict};

// A thread and its new replies from the maintainers, for one sync.
struct freshReply {
  caseThread thread;
  std::vector<Reply> replies;
};

// Which cases to ask about (the first 50 sent ones with a claim code), and
// whether asking is worth it: a sent case without a thread, or an open
// thread that can still be asked about.
std::pair<std::vector<Claim>, bool> supportAsking(const std::vector<SentCase>& sent, const threadsState& doc);

// Merges an answer into the record and gives the threads with new replies,
// in the answer's order. Only a thread asked about (asked) and left out of
// the answer turns "closed".
std::vector<freshReply> mergeThreads(threadsState& doc, const SyncAnswer& answer, const std::vector<SentCase>& sent,
                                     const std::set<std::string>& asked, base::Time now);

// Open threads of sent cases first, then closed ones of sent cases, then
// those whose case left the sent list, the newest of each first; keeps 100
// and orders them newest first.
void trimThreads(std::vector<caseThread>& cases, const std::set<std::string>& sent);

void handleSupportReply(Area& a, server::ResponseWriter& w, server::Request& r);
void handleSupportSync(Area& a, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::support::api
