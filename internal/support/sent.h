// The cases this installation sent to the support service, newest first, at
// most 50, in the state document "support/sent.json". The engine follows
// them for replies.
//
//   ORV_CHECK(support::RecordSent(store, {.id = r.id, .url = r.url, .kind = "bundle", ...}));
//   auto sent = support::ReadSent(store);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::support {

inline constexpr std::string_view kSentDoc = "support/sent.json";
inline constexpr size_t kSentMax = 50;

struct SentCase {
  std::string id;
  std::string url;
  std::string claim;
  std::string kind;
  std::string subject;
  base::Time at = base::kZeroTime;
  std::vector<std::string> parts;
  int64_t bytes = 0;
  std::string actor;
};
ORV_JSON(SentCase, F("id", &SentCase::id), F("url", &SentCase::url), F("claim", &SentCase::claim, json::kOmitEmpty),
         F("kind", &SentCase::kind), F("subject", &SentCase::subject), F("at", &SentCase::at),
         F("parts", &SentCase::parts, json::kOmitEmpty), F("bytes", &SentCase::bytes, json::kOmitEmpty),
         F("actor", &SentCase::actor, json::kOmitEmpty))

// c in front of list, cut to the 50 newest.
std::vector<SentCase> PrependSent(std::vector<SentCase> list, SentCase c);
// The list; empty when the document is missing.
base::Result<std::vector<SentCase>> ReadSent(state::Store& store);
// Prepends c through a versioned update: two recorders never lose a case. A
// document that is no list of cases is replaced.
base::Status RecordSent(state::Store& store, const SentCase& c);

}  // namespace orvanel::support
