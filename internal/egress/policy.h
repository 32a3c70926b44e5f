// The address policy: which addresses a call may connect to, whatever name
// led there (cloud metadata, this deployment's own ports, loopback and private
// ranges for the features that take URLs from users, configured internal
// services as the exception).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/allow.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::egress {

struct Policy {
  std::string Private;  // "monitor", "enforce" or "allow"; empty reads as "monitor"
  std::vector<AllowEntry> Internal;
  std::vector<std::string> Kept;

  base::Status Validate();
  std::string PrivateMode() const { return Private.empty() ? "monitor" : Private; }
};
ORV_JSON(Policy, F("private", &Policy::Private, kOmitEmpty), F("internal", &Policy::Internal, kOmitEmpty),
         F("kept", &Policy::Kept, kOmitEmpty))
inline bool IsEmptyJSON(const Policy& p) { return p.Private.empty() && p.Internal.empty() && p.Kept.empty(); }

struct config;

// An address the policy refused; found in a refused call's error chain.
struct PolicyError : base::Detail {
  std::string Rule;
  std::string Purpose;
  std::string Host;
  std::optional<IP> Addr;  // none for a metadata name
  int Port = 0;
  std::string Error() const;
};
const PolicyError* AsPolicy(const base::Error& err);
base::Error policyError(PolicyError e);

// The compiled internal services: port-less entries as an allow-list, and
// "host:port" entries that count for their port only.
struct internalList {
  allowList hosts;
  std::set<std::string, std::less<>> at;
  std::set<std::pair<IP, int>, bool (*)(const std::pair<IP, int>&, const std::pair<IP, int>&)> addrs_at{
      [](const std::pair<IP, int>& a, const std::pair<IP, int>& b) {
        return IPLess{}(a.first, b.first) || (a.first == b.first && a.second < b.second);
      }};
  bool allowsAt(std::string_view host, int port) const;
  // An address (unmapped), with no text made.
  bool allowsAddrAt(const IP& addr, int port) const;
};
internalList compileInternal(const std::vector<AllowEntry>& entries);

// What a deployment's own services listen on: Local on loopback only, Node
// on every address of this host.
struct Ports {
  std::vector<int> Local;
  std::vector<int> Node;
};

// The addresses of this machine's interfaces; replaceable.
using LocalAddrs = std::function<base::Result<std::vector<IP>>()>;
LocalAddrs& localAddrs();

// The rule every call obeys for an address, or "".
std::string alwaysRule(const IP& addr);
bool isPrivate(const IP& addr);
bool guarded(std::string_view purpose);
// The three metadata host names, refused whatever they resolve to.
bool isMetadataName(std::string_view normal);

struct AddrJudgement {
  std::string rule;
  bool refuse = false;
};
AddrJudgement judgeAddr(const config& cfg, std::string_view purpose, std::string_view host, const IP& addr, int port,
                        bool internal);

// A host name refused whatever it resolves to (cloud metadata names).
base::Status refuseName(const config& cfg, std::string_view purpose, std::string_view host);
// The policy's judgement of one address a call would connect to; counted and logged.
base::Status enforce(const config& cfg, std::string_view purpose, std::string_view host, const IP& addr, int port,
                     bool internal);
// A call's own address guard on one address (none: allowed); its refusal is
// counted and logged with the policy's blocks, under the rule "address-guard".
base::Status guardAddr(const config& cfg, std::string_view purpose, const std::function<base::Status(const IP&)>& guard,
                       const IP& addr);
// The whole policy for a host; a name that does not resolve is not refused here.
base::Status checkPolicy(const base::Context& ctx, const config& cfg, std::string_view purpose, std::string_view host,
                         int port, bool internal);

// The answer of a preview that counts nothing.
struct Verdict {
  std::string Result;
  std::string Rule;
  std::string Reason;
  std::vector<std::string> Addrs;
  bool Internal = false;
};
ORV_JSON(Verdict, F("result", &Verdict::Result), F("rule", &Verdict::Rule, kOmitEmpty),
         F("reason", &Verdict::Reason, kOmitEmpty), F("addrs", &Verdict::Addrs, kOmitEmpty),
         F("internal", &Verdict::Internal, kOmitEmpty))

// The kept list after a change: what the given list keeps of the current one.
std::vector<std::string> keptOf(const std::vector<std::string>& current, const std::vector<std::string>& given);
// The canonical form of an internal service's match, or the reason it has none.
base::Result<std::string> normalizeInternal(std::string_view match);
// As normalizeInternal; false when it has none.
bool normalizeInternalMatch(const std::string& match, std::string* out);

}  // namespace orvanel::egress
