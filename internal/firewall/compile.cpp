/*
 * Turns the scopes of a rules document into lists of prefixes and judges client addresses against
 * them. CompileScopes resolves entries through compileEntries, then indexes the finished lists;
 * Evaluate and RefuseAtAccept look addresses up through those indexes. Both unmap the client
 * address first, as the compiled hosts and proxy networks are unmapped too, so an IPv4 client gets
 * one answer in either form. SelfBlock and Watch compile a proposal and run the same Evaluate for
 * "ui", so a preview cannot drift from the real judgement.
 */
#include "internal/firewall/compile.h"

#include <algorithm>
#include <cstring>

namespace orvanel::firewall {

namespace {

using ScopePtr = std::shared_ptr<const CompiledScope>;

const ScopePtr* Find(const CompiledScopes& c, std::string_view name) {
  auto it = c.find(name);
  return it == c.end() ? nullptr : &it->second;
}

// The index stores positions, so it has to be asked together with the list it was built from. The
// result points into s.Deny and lives no longer than the scope.
const Matcher* MatchDeny(const CompiledScope& s, const Addr& a) {
  return s.DenyIndex.Find(s.Deny, a);
}
const Matcher* MatchAllow(const CompiledScope& s, const Addr& a) {
  return s.AllowIndex.Find(s.Allow, a);
}

bool IsOff(const CompiledScope& s) { return s.Mode == kModeOff; }
bool Enforcing(const CompiledScope& s) { return s.Mode == kModeEnforce; }

void AddHosts(const std::vector<Addr>& addrs, std::vector<Prefix>* out) {
  for (const Addr& a : addrs) {
    if (a.Valid()) out->push_back(Prefix::Host(a.Unmap()));  // the zero address stands for nothing
  }
}

// Only the "all" and "ui" scopes of a proposal, compiled.
CompiledScopes MainListener(const ScopeMap& proposed, const Sets& sets) {
  // Evaluate for "ui" reads just these two scopes, so the rest of the proposal need not be
  // compiled.
  ScopeMap taken;
  for (const char* name : {"all", "ui"}) {
    if (auto it = proposed.find(name); it != proposed.end()) taken.insert(*it);
  }
  return CompileScopes(taken, sets);
}

}  // namespace

const std::vector<Prefix>& privateNets() {
  static const std::vector<Prefix> nets = [] {
    std::vector<Prefix> out;
    for (const char* n : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                          "fc00::/7"}) {
      out.push_back(*ParseNetwork(n));
    }
    return out;
  }();
  return nets;
}

std::string Verdict::Reason() const {
  std::string_view scope = Scope();
  switch (why_) {
    case Why::kNone: return "";
    case Why::kLoopback: return "loopback is always allowed";
    case Why::kDenied: return fmt::format("on the deny list of {}", scope);
    case Why::kAllowed: return fmt::format("on the allow list of {}", scope);
    case Why::kAllowedAll: return "on the allow list of all, which every listener takes";
    case Why::kNotAllowed: return fmt::format("not on the allow list of {}", scope);
    case Why::kOff: return "the scope is off";
    case Why::kNoRule: return "no rule refuses it";
  }
  return "";
}

json::Value ToJSON(const Verdict& v) {
  json::Value out = json::Value::NewObject();
  out.Set("action", std::string(v.Action()));
  if (!v.Scope().empty()) out.Set("scope", std::string(v.Scope()));
  if (!v.Mode().empty()) out.Set("mode", std::string(v.Mode()));
  if (const Entry* e = v.Entry()) out.Set("entry", json::ToValue(*e));
  out.Set("reason", v.Reason());
  return out;
}

std::vector<Matcher> compileEntries(const std::vector<Entry>& entries, const Sets& sets) {
  std::vector<Matcher> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    auto parsed = ParseEntry(e.Match);
    if (!parsed) continue;  // normalisation lets none through
    // The entry is kept as the document spells it, for verdicts to show; lookups below use the
    // parsed text.
    Matcher m{.Entry = e, .Prefixes = {}};
    switch (parsed->kind) {
      case KindAddress:
      case KindNetwork:
        m.Prefixes.push_back(*parsed->prefix);
        break;
      case KindName:
        // A name without addresses still yields a matcher, with no prefixes. Dropping it could
        // empty an allow list, and Evaluate takes an empty allow list as admitting everyone.
        if (auto it = sets.Names.find(parsed->text); it != sets.Names.end()) {
          AddHosts(it->second, &m.Prefixes);
        }
        break;
      case KindSet:
        if (parsed->text == "@cluster") {
          AddHosts(sets.Cluster, &m.Prefixes);
        } else if (parsed->text == "@private") {
          m.Prefixes = privateNets();
        } else {
          // This branch takes whatever set is not named above, so a further set needs its own test
          // before it.
          for (const Prefix& p : sets.TrustedProxies) m.Prefixes.push_back(unmapPrefix(p));
        }
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

CompiledScopes CompileScopes(const ScopeMap& scopes, const Sets& sets) {
  CompiledScopes out;
  for (const auto& [name, s] : scopes) {
    auto c = std::make_shared<CompiledScope>();
    c->Name = name;
    c->Mode = std::string(ModeOf(s));
    c->Allow = compileEntries(s.Allow, sets);
    c->Deny = compileEntries(s.Deny, sets);
    c->TLSMin = std::string(TLSMinOf(s));
    c->MaxConnections = s.MaxConnections;
    // Build the indexes after the lists are complete: they hold positions, which a later insertion
    // or reordering would shift.
    c->AllowIndex = PrefixIndex(c->Allow);
    c->DenyIndex = PrefixIndex(c->Deny);
    out.emplace(name, std::move(c));
  }
  return out;
}

namespace {

// Past this many prefixes a scan costs more than one hash lookup per length.
constexpr size_t kScanAtMost = 24;

std::array<uint8_t, 16> maskedBytes(const uint8_t* addr, int bits) {
  std::array<uint8_t, 16> out{};
  int full = bits / 8;
  std::memcpy(out.data(), addr, static_cast<size_t>(full));
  // At 128 bits full is 16, one past the array; the remainder is then 0 and this line touches
  // nothing.
  if (bits % 8) out[static_cast<size_t>(full)] = addr[full] & static_cast<uint8_t>(0xff << (8 - bits % 8));
  return out;
}

}  // namespace

size_t PrefixIndex::bytesHash::operator()(const std::array<uint8_t, 16>& b) const {
  uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  return static_cast<size_t>((hi * 0x9E3779B97F4A7C15ull) ^ (lo + 0x632BE59BD9B4E019ull + (hi >> 29)));
}

// Flattens the list in order: matchers with two, no and one prefixes give the positions 0, 0, 2.
// Scan order is therefore list order.
PrefixIndex::PrefixIndex(const std::vector<Matcher>& list) {
  for (uint32_t i = 0; i < list.size(); ++i) {
    for (const Prefix& p : list[i].Prefixes) {
      prefixes.push_back(p);
      matcher.push_back(i);
    }
  }
  // Leaving lengths empty is what tells Find to scan.
  if (prefixes.size() <= kScanAtMost) return;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const Prefix& p = prefixes[i];
    int bits = std::clamp(p.bits, 0, p.MaxBits());
    auto it = std::find_if(lengths.begin(), lengths.end(),
                           [&](const byLength& l) { return l.v4 == p.v4 && l.bits == bits; });
    if (it == lengths.end()) {
      lengths.push_back({.v4 = p.v4, .bits = bits, .first = {}});
      it = std::prev(lengths.end());
    }
    // The earlier matcher wins, as in the scan.
    it->first.try_emplace(maskedBytes(p.addr.data(), bits), matcher[i]);
  }
}

const Matcher* PrefixIndex::Find(const std::vector<Matcher>& list, const Addr& a) const {
  if (lengths.empty()) {
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (prefixes[i].Contains(a)) return &list[matcher[i]];
    }
    return nullptr;
  }
  // A /0 network masks any bytes to the same key, so the zero address has to be turned away before
  // the hashes are asked.
  if (!a.Valid()) return nullptr;
  uint32_t best = UINT32_MAX;
  for (const byLength& l : lengths) {
    if (l.v4 != a.Is4()) continue;
    auto it = l.first.find(maskedBytes(a.bytes.data(), l.bits));
    if (it != l.first.end()) best = std::min(best, it->second);
  }
  return best == UINT32_MAX ? nullptr : &list[best];
}

// PrefixIndex::Find has to give the same answer, so a change to which matcher wins must be made in
// both.
const Matcher* match(const std::vector<Matcher>& list, const Addr& a) {
  for (const Matcher& m : list) {
    for (const Prefix& p : m.Prefixes) {
      if (p.Contains(a)) return &m;
    }
  }
  return nullptr;
}

Verdict Evaluate(const CompiledScopes& c, std::string_view scope, const Addr& addr) {
  using Why = Verdict::Why;
  const Addr a = addr.Unmap();
  if (a.IsLoopback()) return Verdict(kAllow, Why::kLoopback);

  std::optional<Verdict> pending;  // a monitored refusal, which outweighs any allow
  const ScopePtr* all = Find(c, "all");
  bool all_on = all && !IsOff(**all);
  if (all_on) {
    if (const Matcher* m = MatchDeny(**all, a)) {
      if (Enforcing(**all)) return Verdict(kRefuse, Why::kDenied, *all, m);
      // No return yet: the scope itself may still enforce a refusal, which outranks this one.
      pending = Verdict(kWouldRefuse, Why::kDenied, *all, m);
    }
  }
  Verdict fallback(kAllow, Why::kNoRule);
  // For "all" itself the deny list was judged above and its allow list is not applied, since that
  // list only adds to those of other scopes.
  const ScopePtr* s = scope == "all" ? nullptr : Find(c, scope);
  if (s) {
    const CompiledScope& sc = **s;
    // Returns a verdict only when the scope enforces. Otherwise it notes the refusal, unless one
    // from "all" is already pending, and the evaluation goes on.
    auto refusal = [&](Why why, const Matcher* m) -> std::optional<Verdict> {
      if (Enforcing(sc)) return Verdict(kRefuse, why, *s, m);
      if (!pending) pending = Verdict(kWouldRefuse, why, *s, m);
      return std::nullopt;
    };
    if (IsOff(sc)) {
      fallback = Verdict(kAllow, Why::kOff);
    } else if (const Matcher* m = MatchDeny(sc, a)) {
      if (auto v = refusal(Why::kDenied, m)) return std::move(*v);
    } else if (!sc.Allow.empty()) {
      if (const Matcher* m = MatchAllow(sc, a)) {
        fallback = Verdict(kAllow, Why::kAllowed, *s, m);
      } else if (const Matcher* am = all_on ? MatchAllow(**all, a) : nullptr) {
        // The allow list of "all" admits even while "all" merely monitors; switched off, it does
        // not.
        fallback = Verdict(kAllow, Why::kAllowedAll, *all, am);
      } else if (auto v = refusal(Why::kNotAllowed, nullptr)) {
        return std::move(*v);
      }
    }
  }
  return pending ? std::move(*pending) : fallback;
}

std::pair<Verdict, bool> RefuseAtAccept(const CompiledScopes& c, std::string_view scope,
                                        const Addr& addr) {
  const Addr a = addr.Unmap();
  if (a.IsLoopback()) return {Verdict(), false};
  // "all" goes first, so it is the scope named when both lists deny the address.
  for (std::string_view name : {std::string_view("all"), scope}) {
    if (name.empty()) continue;
    const ScopePtr* s = Find(c, name);
    if (!s || !Enforcing(**s)) continue;
    if (const Matcher* m = MatchDeny(**s, a)) {
      return {Verdict(kRefuse, Verdict::Why::kDenied, *s, m), true};
    }
  }
  return {Verdict(), false};
}

Rules Compile(std::shared_ptr<const Document> doc, const Sets& sets) {
  Rules r;
  // Without a document Current stays empty, and Evaluate then allows any address.
  if (!doc) return r;
  r.Current = CompileScopes(doc->Scopes, sets);
  if (doc->Trial) {
    r.Previous = CompileScopes(doc->Trial->Previous, sets);
    r.Until = doc->Trial->Until;
  }
  // Moved last, because the steps above still read through doc.
  r.Doc = std::move(doc);
  return r;
}

std::tuple<Addr, Verdict, bool> SelfBlock(const ScopeMap& proposed, const Sets& sets,
                                          const std::vector<Addr>& addrs) {
  CompiledScopes c = MainListener(proposed, sets);
  for (const Addr& a : addrs) {
    // The zero address is on no allow list, so an enforced one would refuse it and report a block
    // for no real caller.
    if (!a.Valid()) continue;
    Verdict v = Evaluate(c, "ui", a);
    if (v.Refused()) return {a.Unmap(), std::move(v), false};
  }
  return {Addr{}, Verdict(), true};
}

std::map<Addr, Verdict> Watch(const ScopeMap& proposed, const Sets& sets,
                              const std::vector<Addr>& addrs) {
  CompiledScopes c = MainListener(proposed, sets);
  std::map<Addr, Verdict> out;
  for (const Addr& a : addrs) {
    if (!a.Valid()) continue;
    Verdict v = Evaluate(c, "ui", a);
    // The same client given in plain and mapped form ends up as one key.
    if (v.WouldRefuse()) out.emplace(a.Unmap(), std::move(v));
  }
  return out;
}

CompiledScopes AsEnforced(const CompiledScopes& c) {
  CompiledScopes out;
  for (const auto& [name, s] : c) {
    if (s->Mode == kModeOff && s->Allow.empty() && s->Deny.empty()) {
      out[name] = s;
      continue;
    }
    // Compiled scopes are shared and must not change, so the mode is set on a copy. The copied
    // indexes stay right because they hold positions, not pointers.
    auto copy = std::make_shared<CompiledScope>(*s);
    copy->Mode = std::string(kModeEnforce);
    out[name] = std::move(copy);
  }
  return out;
}

}  // namespace orvanel::firewall
