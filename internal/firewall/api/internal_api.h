// The firewall routes' pieces that their tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/firewall/api/api.h"
#include "internal/firewall/compile.h"
#include "internal/firewall/doc.h"
#include "internal/firewall/guard.h"
#include "internal/json/json.h"
#include "internal/server/http.h"

namespace orvanel::firewall::api {

inline constexpr base::Kind ErrFirewallUnreadable{
    "firewall_unreadable", "the firewall rules cannot be read from the store now; try again",
    base::Category::kUnavailable};
inline constexpr base::Kind kErrSelfBlock{"firewall_self_block", "this change would block the caller",
                                          base::Category::kConflict};

// A save that would lock out the caller, or the trusted proxy it came through.
struct selfBlockError {
  std::string address;
  bool proxy = false;
  Verdict verdict;
  std::string message() const;
};

// {"state": "none"}, or "running" with "remaining_s", or "expired"; with "until" and "by".
json::Value trialView(const Document& doc, base::Time now);
// Why a confirm over r would lock its browser out of the rules on trial; none when it would not.
std::optional<std::string> confirmTLSRefusal(const server::Request& r, const Document& doc);

struct callers {
  Addr client;
  std::optional<Addr> proxy;  // only through a trusted proxy
  bool headers = false;       // X-Forwarded-For or X-Real-IP came
};
callers callerAddrs(const server::Request& r);

// The warnings of the proposed scopes against the inputs, or the first scope
// an input cannot hold.
base::Result<std::vector<std::string>> checkInputScopes(const Deps& d, const ScopeMap& scopes);

// Each changed scope name to {"before", "after"}, {} for a side without it.
json::Value scopeChanges(const ScopeMap& before, const ScopeMap& after);

struct saved {
  Document before;  // settled at the save
  Document after;   // as written
  std::vector<std::string> warnings;  // sorted
};
// A negative version is not checked against the stored one. A self block
// fills *blocked (when given) besides failing with kErrSelfBlock.
base::Result<saved> saveFirewall(const Deps& d, const server::Request& r, int64_t version, const ScopeMap& scopes,
                                 std::string_view actor, selfBlockError* blocked = nullptr);
// Every node's record, this node's fresh from its guard, by node name.
base::Result<std::vector<PeersFile>> peersFiles(const Guard& g, state::Store& store);

}  // namespace orvanel::firewall::api
