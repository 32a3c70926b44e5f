// Whether a SAML Response from an identity provider is accepted, and its one
// assertion read into a small record. The checks run in a fixed order and
// each has its own sentence, so the first thing wrong is the one reported.
// The element whose signature verified is the element read: exactly one
// assertion in the whole document, directly inside the Response, and each
// signature directly inside what it signs.
//
//   auto r = sso::verifyResponse(decoded, certs, absl::Now(), flow, p, &guard);
//   if (!r.status) show(r.status.error(), r.details);
//   auto [id, warnings] = sso::identityFromAssertion(p, r.record, {});
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/time/clock.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/ca.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/sso/identity.h"
#include "internal/sso/provider.h"
#include "internal/sso/xml.h"

namespace orvanel::sso {

inline constexpr std::string_view kSAMLProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
inline constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
inline constexpr std::string_view kNameIDTransient = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
inline constexpr auto kSAMLSkew = absl::Minutes(3);
inline constexpr std::string_view kSealed = "the encrypted assertion could not be opened or is not signed by the provider";
inline constexpr std::string_view kTooManyOpens = "too many failed SAML sign-ins from this address; try again later";

// One SAML sign-in in flight; the response check reads its expectations.
struct samlFlow {
  std::string provider;
  std::string requestID;  // empty for a sign-in started at the provider
  SAMLEndpoints endpoints;
  bool test = false;
  std::string link;  // the local account the identity is linked to; empty for a sign-in
  base::Time created = base::kZeroTime;
  bool unsolicited = false;  // only on the flow made up for checking; never stored
  std::string client;        // counted against the per-client limit; empty counts nowhere
};

struct samlAttr {
  std::string name, friendly;
  std::vector<std::string> values;
};

struct assertion {
  std::string id, nameID, nameIDFormat, sessionIndex;
  base::Time notOnOrAfter = base::kZeroTime;
  std::vector<samlAttr> attrs;
  bool addressed = false;

  // Names to a text or a list of texts; a name met again keeps its first value.
  json::Value claims() const;
  // Every value of every attribute named so (Name or FriendlyName, any case).
  std::vector<std::string> values(std::string_view name) const;
};

struct SAMLDetails {
  std::string Signed;  // "response", "assertion" or "both"
  std::string NameID, NameIDFormat, AssertionID;
  bool Encrypted = false;
  bool Unsolicited = false;
  bool Artifact = false;
  std::string SessionIndex;
};

// Failed openings of CBC-encrypted assertions in unsigned responses, per
// client: nothing authenticates such a ciphertext before it is opened, so a
// client that keeps sending ones that fail is stopped before the RSA key is
// used again. At most kMax failures an hour.
class openBudget {
 public:
  static constexpr int kMax = 10;
  static constexpr size_t kClients = 4096;

  bool exhausted(std::string_view client, base::Time now);
  void failed(std::string_view client, base::Time now);

 private:
  void pruneLocked(base::Time now);

  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::Time>> fails_;  // guarded by mu_
};

// The caller's client for the budget; without a budget nothing is limited.
struct responseGuard {
  openBudget* budget = nullptr;
  std::string client;                 // FlowClient of the sender's address
  std::shared_ptr<logx::Logger> log;  // debug lines; the default logger when none
};

struct responseResult {
  assertion record;
  SAMLDetails details;  // what was established before a failing step too
  base::Status status;
};

responseResult verifyResponse(std::string_view data, const std::vector<egress::Certificate>& certs, base::Time now,
                              const samlFlow& flow, const Provider& p, const responseGuard* guard = nullptr);
responseResult verifyResponseNode(const xmlNode& r, const std::vector<egress::Certificate>& certs, base::Time now,
                                  const samlFlow& flow, const Provider& p, const responseGuard* guard = nullptr);
base::Result<assertion> readAssertion(const xmlNode& a, base::Time now, const samlFlow& flow, const Provider& p);

// The part after the last colon; the whole text without one.
std::string_view shortURN(std::string_view s);
// An XML Schema date-time, with the offset it was written in (UTC without one).
base::Result<base::ParsedTime> samlTime(std::string_view s);

std::pair<Identity, std::vector<std::string>> identityFromAssertion(const Provider& p, const assertion& a,
                                                                    std::vector<std::string> warnings);

}  // namespace orvanel::sso
