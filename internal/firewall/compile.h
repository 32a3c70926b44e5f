// Scopes of the rules document compiled into lists of prefixes, and the
// judgement of one client address for one scope. Pure: what named sets and
// DNS names stand for is passed in. Compiled scopes are never changed after
// they are built, so the guard publishes them behind one atomic pointer and
// every accept and request evaluates against them without a lock.
//
//   auto scopes = firewall::CompileScopes(doc.Scopes, sets);
//   auto v = firewall::Evaluate(scopes, "ui", addr);
//   v.Action();   // "allow", "refuse" or "would_refuse"
//   v.Reason();   // "not on the allow list of ui"
//
// An evaluation allocates nothing: a verdict holds the compiled scope that
// decided (shared, so it stays valid after the rules are replaced) and points
// at its entry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/firewall/doc.h"
#include "internal/firewall/prefix.h"
#include "internal/json/json.h"

namespace orvanel::firewall {

// What the names in entries stand for at compile time (filled by the guard).
struct Sets {
  std::vector<Addr> Cluster;            // "@cluster"
  std::vector<Prefix> TrustedProxies;   // "@trusted-proxies"
  std::map<std::string, std::vector<Addr>> Names;  // canonical DNS name to its addresses
};

// "@private": 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7.
const std::vector<Prefix>& privateNets();

// One compiled entry: the networks it stands for, possibly none.
struct Matcher {
  firewall::Entry Entry;
  std::vector<Prefix> Prefixes;
};

// The prefixes of one list in the order match takes them, each with the
// position of its matcher: one contiguous scan on every accept and request.
// A long list is looked up instead by prefix length: for each length in it,
// the masked address in a hash of networks to their first matcher.
struct PrefixIndex {
  std::vector<Prefix> prefixes;
  std::vector<uint32_t> matcher;
  struct bytesHash {
    size_t operator()(const std::array<uint8_t, 16>& b) const;
  };
  struct byLength {
    bool v4 = true;
    int bits = 0;
    std::unordered_map<std::array<uint8_t, 16>, uint32_t, bytesHash> first;
  };
  std::vector<byLength> lengths;  // empty for a short list, which is scanned

  explicit PrefixIndex(const std::vector<Matcher>& list);
  PrefixIndex() = default;
  // What match(list, a) gives, for the list this was built from.
  const Matcher* Find(const std::vector<Matcher>& list, const Addr& a) const;
};

struct CompiledScope {
  std::string Name;
  firewall::Mode Mode;  // "off" when the document leaves it empty
  std::vector<Matcher> Allow;
  std::vector<Matcher> Deny;
  std::string TLSMin;  // "1.2" when the document leaves it empty
  int64_t MaxConnections = 0;
  // Built by CompileScopes from Allow and Deny.
  PrefixIndex AllowIndex;
  PrefixIndex DenyIndex;
};

// Scope name to compiled scope; found by string_view without a copy.
using CompiledScopes = std::map<std::string, std::shared_ptr<const CompiledScope>, std::less<>>;

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kRefuse = "refuse";
inline constexpr std::string_view kWouldRefuse = "would_refuse";

// The answer for one address in one scope. A default verdict is empty (no
// action, no reason).
class Verdict {
 public:
  enum class Why : uint8_t {
    kNone,
    kLoopback,    // "loopback is always allowed"
    kDenied,      // "on the deny list of " + scope
    kAllowed,     // "on the allow list of " + scope
    kAllowedAll,  // "on the allow list of all, which every listener takes"
    kNotAllowed,  // "not on the allow list of " + scope
    kOff,         // "the scope is off"
    kNoRule,      // "no rule refuses it"
  };

  Verdict() = default;
  // entry, when given, belongs to *scope.
  Verdict(std::string_view action, Why why, std::shared_ptr<const CompiledScope> scope = nullptr,
          const Matcher* entry = nullptr)
      : action_(action), why_(why), scope_(std::move(scope)), entry_(entry) {}

  std::string_view Action() const { return action_; }
  // The scope that decided and its mode; empty when none did.
  std::string_view Scope() const { return scope_ ? std::string_view(scope_->Name) : ""; }
  std::string_view Mode() const { return scope_ ? std::string_view(scope_->Mode) : ""; }
  // The entry that matched, or null.
  const firewall::Entry* Entry() const { return entry_ ? &entry_->Entry : nullptr; }
  // The decision in words.
  std::string Reason() const;

  bool Refused() const { return action_ == kRefuse; }
  bool WouldRefuse() const { return action_ == kWouldRefuse; }

 private:
  std::string_view action_;  // one of the constants above, or empty
  Why why_ = Why::kNone;
  std::shared_ptr<const CompiledScope> scope_;
  const Matcher* entry_ = nullptr;
};
// {"action", "scope" and "mode" unless empty, "entry" unless none, "reason"}.
json::Value ToJSON(const Verdict& v);

// The compiled form of a whole document.
struct Rules {
  std::shared_ptr<const Document> Doc;  // may be absent
  CompiledScopes Current;               // empty without a document
  std::optional<CompiledScopes> Previous;  // only with a trial: its previous scopes
  base::Time Until = base::kZeroTime;      // only with a trial: Current before, Previous from then

  // The scopes in force at t.
  const CompiledScopes& At(base::Time t) const { return Previous && !(t < Until) ? *Previous : Current; }
};

// Every scope of the map, compiled; the input is not changed.
CompiledScopes CompileScopes(const ScopeMap& scopes, const Sets& sets);
// The matchers of one list, in order; an entry that does not parse is left out.
std::vector<Matcher> compileEntries(const std::vector<Entry>& entries, const Sets& sets);
// The first matcher with a prefix that holds a, or null.
const Matcher* match(const std::vector<Matcher>& list, const Addr& a);

// The scopes as they would act once enforced: every mode "enforce" except an
// "off" scope with no entries, which stays as it is.
CompiledScopes AsEnforced(const CompiledScopes& c);

// The verdict for address a (the zero address matches nothing) in scope S.
Verdict Evaluate(const CompiledScopes& c, std::string_view scope, const Addr& a);
// The check at accept, before any request is read: only the deny lists of
// enforcing "all" and scope (skipped when empty). The verdict and whether the
// connection is refused.
std::pair<Verdict, bool> RefuseAtAccept(const CompiledScopes& c, std::string_view scope,
                                        const Addr& a);
Rules Compile(std::shared_ptr<const Document> doc, const Sets& sets);

// The first address (unmapped) that the proposal would refuse in "ui", its
// verdict, and true when none would be.
std::tuple<Addr, Verdict, bool> SelfBlock(const ScopeMap& proposed, const Sets& sets,
                                          const std::vector<Addr>& addrs);
// The addresses (unmapped) that the proposal would refuse in "ui" once
// enforced, with their verdicts.
std::map<Addr, Verdict> Watch(const ScopeMap& proposed, const Sets& sets,
                              const std::vector<Addr>& addrs);

}  // namespace orvanel::firewall
