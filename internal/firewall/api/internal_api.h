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
#include "internal/firewall/listen.h"
#include "internal/ingest/api/api.h"
#include "internal/vector/metrics.h"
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
  ScopeMap vector_before;  // what Vector was meant to enforce before the save
};
// A negative version is not checked against the stored one. A self block
// fills *blocked (when given) besides failing with kErrSelfBlock. A dry save
// judges the change and writes nothing.
base::Result<saved> saveFirewall(const Deps& d, const server::Request& r, int64_t version, const ScopeMap& scopes,
                                 std::string_view actor, selfBlockError* blocked = nullptr, bool dry = false);
// Every node's record, this node's fresh from its guard, by node name.
base::Result<std::vector<PeersFile>> peersFiles(const Guard& g, state::Store& store);

// The Vector enforcement view.

// Ingestion halted by the resource guard; never until it is part of the engine.
bool ingestHalted();
// Vector's running vector.yaml; empty when there is none yet.
base::Result<std::string> runningVector(const ingest::api::VectorSettings& v);
// The input scopes whose planned digest differs from the running one, sorted.
std::vector<std::string> pendingRules(const std::map<std::string, std::string>& planned,
                                      const std::map<std::string, std::string>& running);
// {"pending", "pending_scopes"} or {"error"}; with scopes before a save, also
// "other_changes_pending". None without an inputs area that has Vector settings.
std::optional<json::Value> vectorFirewall(const Deps& d, const ScopeMap* before);
base::Result<ingest::Rendered> renderWith(const ingest::api::Area& a, const ingest::RenderOptions& opts);

struct VectorRefusals {
  std::map<std::string, int64_t> refused;  // input scope to refusals since Vector started
  double uptime = 0;                       // seconds
};
VectorRefusals refusalsFrom(const std::vector<vector::Metric>& metrics,
                            const std::map<std::string, std::string>& digests);
base::Result<VectorRefusals> vectorRefusals(const Deps& d, const base::Context& ctx);
// {"refused", "since"} or {"error"}, within 3 s.
json::Value vectorCounts(const Deps& d, const base::Context& ctx, base::Time now);
// The scopes of the enabled Vector inputs that the proposal covers, sorted.
std::vector<std::string> vectorScopesOf(const Deps& d, const ScopeMap& proposed);
// Per input scope (sorted list given), the IP senders of the last day read
// from the events, most events first.
base::Result<std::map<std::string, std::vector<MergedPeer>>> vectorPreviewRows(
    const Deps& d, const base::Context& ctx, const std::vector<std::string>& scopes);

}  // namespace orvanel::firewall::api
