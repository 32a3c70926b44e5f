// Event-collector tokens: what a sender of a hec input presents, and what the
// token says about its events (default index, sourcetype, source, host, the
// indexes it may write to, whether it is live). Tokens live in their input;
// their secrets are sealed in the stored document.
//
//   HECToken t{.Name = "ci", .Enabled = true, .Secret = NewToken()};
//   t.SecretKey("web-in");   // "hec_web_in_ci", its key in Vector's secrets
//   t.Hash();                // SHA-256 of the secret, what the VRL compares
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::ingest {

struct HECToken {
  std::string Name;
  bool Enabled = false;
  std::string Secret;
  std::string Index;
  std::string Sourcetype;
  std::string Source;
  std::string Host;
  // Present (even empty): the only indexes this token's events may go to.
  std::optional<std::vector<std::string>> Indexes;
  std::optional<base::Time> Expires;
  base::Time Created = base::kZeroTime;

  base::Status Validate() const;
  // "hec_" + input id + "_" + name, each lower-cased with runs outside
  // [a-z0-9_] made one "_".
  std::string SecretKey(std::string_view input_id) const;
  // 64 lower-case hex digits of the SHA-256 of the secret.
  std::string Hash() const;
  // From the expiry on (an expiry equal to now included).
  bool Expired(base::Time now) const;
  bool Live(base::Time now) const { return Enabled && !Expired(now); }

  bool operator==(const HECToken&) const = default;
};
ORV_JSON(HECToken, F("name", &HECToken::Name), F("enabled", &HECToken::Enabled),
         F("secret", &HECToken::Secret, kOmitEmpty), F("index", &HECToken::Index, kOmitEmpty),
         F("sourcetype", &HECToken::Sourcetype, kOmitEmpty),
         F("source", &HECToken::Source, kOmitEmpty), F("host", &HECToken::Host, kOmitEmpty),
         F("indexes", &HECToken::Indexes, kOmitEmpty),
         F("expires", &HECToken::Expires, kOmitEmpty), F("created", &HECToken::Created))

// A new secret: 16 random bytes as 32 hex digits grouped 8-4-4-4-12. When the
// system's random source fails this throws (an internal error); there is no
// weaker fallback.
std::string NewToken();

// The current time in UTC to the whole second, as tokens record it.
base::Time TokenNow();

}  // namespace orvanel::ingest
