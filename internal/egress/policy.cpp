/*
 * Decides whether an outbound call may connect to a host or address, and words the refusal.
 * checkPolicy tests the name in refuseName, then hands a literal address, or the addresses the
 * name resolves to, to enforce. judgeAddr picks the rule; enforce reports a hit to the manager and
 * turns a refusal into an error that carries a PolicyError. Policy::Validate brings the settings
 * to canonical form, and compileInternal turns the internal services into the sets judgeAddr looks
 * up. Entries and hosts need the same normalisation, because those lookups compare exact text.
 */
#include "internal/egress/policy.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/egress/manager.h"

namespace orvanel::egress {

bool hasControl(std::string_view s);  // allow.cpp

namespace {

struct tables {
  std::vector<Prefix> priv{*ParsePrefix("10.0.0.0/8"), *ParsePrefix("172.16.0.0/12"),
                           *ParsePrefix("192.168.0.0/16"), *ParsePrefix("fc00::/7"), *ParsePrefix("100.64.0.0/10")};
};
const tables& T() {
  static const tables t;
  return t;
}

// Brackets keep the port apart from the colons of an IPv6 address: ::1 with 8123 gives [::1]:8123.
std::string addrPort(const IP& ip, int port) {
  if (ip.v4) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

std::string_view what(std::string_view purpose) {
  if (purpose == "webhook") return "webhooks";
  if (purpose == "connectors") return "connectors";
  if (purpose == "destinations") return "chat and paging destinations";
  return "outbound calls";
}

// Used for the private and loopback rules only, because the other rules have no exception to
// advise.
std::string_view fixOf(std::string_view purpose) {
  if (purpose == "connectors")
    return "name the host as an internal service under Settings, Outbound and proxy, or install the app with its "
           "internal endpoints acknowledged";
  if (purpose == "destinations")
    return "mark the destination as an internal service on its page, or name the host as one under Settings, "
           "Outbound and proxy";
  return "mark it as an internal service under Settings, Outbound and proxy";
}

base::Result<std::vector<IP>> systemLocalAddrs() {
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return base::Failf("getifaddrs: {}", std::strerror(errno));
  std::vector<IP> out;
  for (ifaddrs* i = ifa; i; i = i->ifa_next) {
    // An interface can be listed without an address, and then there is no family to read.
    if (!i->ifa_addr) continue;
    IP ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      ip.v4 = true;
      std::memcpy(ip.b.data(), &s->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      std::memcpy(ip.b.data(), &s->sin6_addr, 16);
      // A mapped address becomes plain IPv4, so that it equals the unmapped form judgeAddr works
      // with.
      ip = Unmap(ip);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  freeifaddrs(ifa);
  return out;
}

}  // namespace

// One process-wide function, returned by reference so that assigning to it replaces the lookup for
// later callers. Nothing here locks it.
LocalAddrs& localAddrs() {
  static LocalAddrs f = systemLocalAddrs;
  return f;
}

bool guarded(std::string_view purpose) {
  return purpose == "webhook" || purpose == "destinations" || purpose == "connectors";
}

// Compares exact text, so the name must come from normalizeHost; capitals or a trailing dot would
// not match here.
bool isMetadataName(std::string_view n) {
  return n == "metadata.google.internal" || n == "metadata.goog" || n == "instance-data.ec2.internal";
}

std::string alwaysRule(const IP& in) { return std::string(DialRule(in)); }

bool isPrivate(const IP& in) {
  IP a = Unmap(in);
  for (const auto& p : T().priv) {
    if (p.Contains(a)) return true;
  }
  return false;
}

std::string PolicyError::Error() const {
  std::string at;
  // Only own-port shows the port, because there the port and not the address is the reason for the
  // refusal.
  if (Addr) at = Rule == "own-port" && Port > 0 ? addrPort(*Addr, Port) : Addr->String();
  std::string subject;
  if (!Addr) {
    subject = Host;
  } else {
    auto n = normalizeHost(Host);
    if (n && n->host != Addr->String()) {
      subject = fmt::format("{} ({})", n->host, at);
    } else {
      subject = at;
    }
  }
  if (Rule == "private")
    return fmt::format("egress: {} is a private address and {} may not reach it; {}", subject, what(Purpose),
                       fixOf(Purpose));
  if (Rule == "loopback")
    return fmt::format("egress: {} is a loopback address and {} may not reach it; {}", subject, what(Purpose),
                       fixOf(Purpose));
  if (Rule == "metadata")
    return fmt::format(
        "egress: {} is a cloud metadata service, which no outbound call may reach (the address policy's metadata "
        "rule; it has no exception)",
        subject);
  if (Rule == "own-port")
    return fmt::format(
        "egress: {} is a port of this deployment's own services (the engine, ClickHouse, Keeper or Vector), which no "
        "outbound call may reach (the address policy's own-port rule; it has no exception)",
        subject);
  if (Rule == "multicast")
    return fmt::format(
        "egress: {} is a multicast or broadcast address, which no outbound call may reach (the address policy's "
        "multicast rule; it has no exception)",
        subject);
  if (Rule == "link-local")
    return fmt::format(
        "egress: {} is a link-local address, which no outbound call may reach (the address policy's link-local rule; "
        "it has no exception)",
        subject);
  if (Rule == "unspecified")
    return fmt::format(
        "egress: {} is an unspecified address, which reaches this host; no outbound call may use it (the address "
        "policy's unspecified rule; it has no exception)",
        subject);
  return fmt::format("egress: {} is refused by the address policy ({})", subject, Rule);
}

base::Error policyError(PolicyError e) {
  // The text is made before the move below empties e.
  base::Error err(e.Error());
  err.Attach(std::make_shared<PolicyError>(std::move(e)));
  return err;
}

const PolicyError* AsPolicy(const base::Error& err) { return err.As<PolicyError>(); }

// Text without a port, and anything with a slash, takes the plain allow-list form. With a port,
// the host is normalised alone and the port rewritten from its number, so "A.example:00080"
// becomes "a.example:80".
base::Result<std::string> normalizeInternal(std::string_view match) {
  std::string_view t = base::TrimSpace(match);
  std::string host, port;
  if (!SplitHostPort(t, &host, &port) || t.find('/') != std::string_view::npos) return normalizeAllowMatch(t);
  int n = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    else n = n * 10 + (c - '0');
  }
  if (!ok || n < 1 || n > 65535) return base::Fail("a port is a number from 1 to 65535");
  auto h = normalizeAllowMatch(host);
  if (!h) return h;
  if (h->starts_with("*.")) return base::Fail("a port goes with a name or an address, not with *.suffix or a CIDR");
  // A colon left in the host means IPv6, which needs its brackets back to be split again in
  // compileInternal.
  if (h->find(':') != std::string::npos) return fmt::format("[{}]:{}", *h, n);
  return fmt::format("{}:{}", *h, n);
}

bool normalizeInternalMatch(const std::string& match, std::string* out) {
  auto n = normalizeInternal(match);
  if (!n) return false;
  *out = std::move(*n);
  return true;
}

// Both lists are built aside and assigned only once the entries have passed, so a failure leaves
// Internal and Kept as they were; Private is already trimmed and lower-cased by then.
base::Status Policy::Validate() {
  Private = base::ToLower(base::TrimSpace(Private));
  if (!Private.empty() && Private != "allow" && Private != "enforce" && Private != "monitor")
    return base::Fail("the address policy's private mode is monitor, enforce, allow");
  std::vector<AllowEntry> kept;
  std::set<std::string> seen;
  for (const auto& e : Internal) {
    std::string_view raw = base::TrimSpace(e.Match);
    auto n = normalizeInternal(raw);
    if (!n) return base::Failf("internal service {}: {}", base::Quote(raw), n.error().message());
    std::string note(base::TrimSpace(e.Note));
    if (note.size() > 200) return base::Failf("internal service {}: the note is over {} characters", *n, 200);
    if (hasControl(note)) return base::Failf("internal service {}: the note holds a control character", *n);
    // The first of two equal matches wins with its note. Duplicates are dropped before the limit
    // below, so they do not count towards the 256.
    if (!seen.insert(*n).second) continue;
    kept.push_back(AllowEntry{*n, std::move(note)});
  }
  if (kept.size() > 256) return base::Failf("the internal services list holds more than {} entries", 256);
  Internal = std::move(kept);
  std::vector<std::string> marks;
  std::set<std::string> had;
  for (const auto& k : Kept) {
    std::string n;
    // A mark survives only if it names an entry of the new Internal list, and only once; an
    // unreadable one is dropped without an error.
    if (!normalizeInternalMatch(k, &n) || !seen.contains(n) || !had.insert(n).second) continue;
    marks.push_back(n);
  }
  Kept = std::move(marks);
  return base::kOk;
}

// Keeps the order and the canonical form of the given list: current {a.example:80, b.example} and
// given {new.example, B.example, a.example:80} yield {b.example, a.example:80}.
std::vector<std::string> keptOf(const std::vector<std::string>& current, const std::vector<std::string>& given) {
  std::set<std::string> stored;
  for (const auto& c : current) {
    std::string n;
    if (normalizeInternalMatch(c, &n)) stored.insert(n);
  }
  std::vector<std::string> out;
  std::set<std::string> had;
  for (const auto& g : given) {
    std::string n;
    if (normalizeInternalMatch(g, &n) && stored.contains(n) && had.insert(n).second) out.push_back(n);
  }
  return out;
}

internalList compileInternal(const std::vector<AllowEntry>& entries) {
  internalList l;
  Allow rest;
  for (const auto& e : entries) {
    auto n = normalizeInternal(e.Match);
    // An entry that does not normalise is skipped, so it lifts no rule.
    if (!n) continue;
    std::string h, p;
    if (SplitHostPort(*n, &h, &p) && n->find('/') == std::string::npos) {
      l.at.insert(*n);
      // An address with a port is stored as an address too, which lets allowsAddrAt match it
      // without formatting text.
      if (auto ip = ParseIP(h, true)) l.addrs_at.insert({*ip, std::atoi(p.c_str())});
    } else {
      rest.Hosts.push_back(AllowEntry{*n, ""});
    }
  }
  l.hosts = compileAllow(rest);
  return l;
}

bool internalList::allowsAt(std::string_view host, int port) const {
  if (hosts.allows(host)) return true;
  if (port <= 0 || at.empty()) return false;
  auto n = normalizeHost(host);
  if (!n) return false;
  // Must build the same text as normalizeInternal, brackets included, or entries with a port would
  // never match.
  std::string k = n->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", n->host, port)
                                                         : fmt::format("{}:{}", n->host, port);
  return at.contains(k);
}

bool internalList::allowsAddrAt(const IP& a, int port) const {
  return hosts.allowsAddr(a) || (port > 0 && addrs_at.contains({a, port}));
}

AddrJudgement judgeAddr(const config& cfg, std::string_view purpose, std::string_view host, const IP& in, int port,
                        bool internal) {
  IP a = Unmap(in);
  if (auto r = alwaysRule(a); !r.empty()) return {r, true};
  // The cluster's own calls (Keeper, the nodes' ClickHouse) go to addresses
  // from the membership root wrote, this node's among them.
  const bool ownCluster = internal && purpose == "cluster";
  if (cfg.m && !ownCluster && cfg.m->owns(a, port)) return {"own-port", true};
  if (!guarded(purpose)) return {};
  // Only loopback and private addresses have rules the internal list lifts.
  bool loop = a.IsLoopback();
  if (!loop && !isPrivate(a)) return {};
  const std::string& mode = cfg.settings.Policy.Private;
  // "allow" lifts the private rule only; loopback goes on to the tests below.
  if (!loop && mode == "allow") return {};
  if (internal) return {};
  const internalList& il = cfg.internals();
  if (il.allowsAddrAt(a, port) || il.allowsAt(host, port)) return {};
  if (loop) return {"loopback", true};
  // An empty mode acts as monitor: the rule is named, but the call may proceed. Loopback above is
  // refused in every mode.
  return {"private", mode == "enforce"};
}

base::Status enforce(const config& cfg, std::string_view purpose, std::string_view host, const IP& in, int port,
                     bool internal) {
  AddrJudgement j = judgeAddr(cfg, purpose, host, in, port, internal);
  if (j.rule.empty()) return base::kOk;
  IP a = Unmap(in);
  std::string rec = j.rule == "own-port" ? addrPort(a, port) : a.String();
  // Reported before the decision below, so that a monitored address is counted although the call
  // goes on.
  if (cfg.m) cfg.m->notePolicyBlock(purpose, rec, j.rule, !j.refuse);
  if (!j.refuse) return base::kOk;
  PolicyError e;
  e.Purpose = purpose;
  e.Host = host;
  e.Addr = a;
  e.Port = port;
  e.Rule = j.rule;
  return base::Fail(policyError(std::move(e)));
}

base::Status guardAddr(const config& cfg, std::string_view purpose, const std::function<base::Status(const IP&)>& guard,
                       const IP& addr) {
  if (!guard) return base::kOk;
  auto st = guard(addr);
  // The guard's own error is returned unchanged; only the count is added here.
  if (!st && cfg.m) cfg.m->notePolicyBlock(purpose, Unmap(addr).String(), "address-guard", false);
  return st;
}

base::Status refuseName(const config& cfg, std::string_view purpose, std::string_view host) {
  auto n = normalizeHost(host);
  // Addresses are left to judgeAddr, and a host that does not normalise is not refused at this
  // point.
  if (!n || n->is_addr || !isMetadataName(n->host)) return base::kOk;
  if (cfg.m) cfg.m->notePolicyBlock(purpose, n->host, "metadata", false);
  PolicyError e;
  e.Purpose = purpose;
  e.Host = n->host;
  e.Rule = "metadata";
  return base::Fail(policyError(std::move(e)));
}

base::Status checkPolicy(const base::Context& ctx, const config& cfg, std::string_view purpose, std::string_view host,
                         int port, bool internal) {
  ORV_CHECK(refuseName(cfg, purpose, host));
  std::string_view h = host;
  // "[::1]" becomes "::1", so a bracketed literal is parsed as an address and not looked up.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = ParseIP(h, true)) return enforce(cfg, purpose, host, *ip, port, internal);
  base::Context bounded = ctx.WithTimeout(std::chrono::seconds(3));
  auto addrs = resolveBounded(bounded, h);
  if (!addrs) {
    // The caller's own end is an error, but the lookup's 3-second limit or a failed lookup is not.
    // Hence ctx is asked and not bounded.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::kOk;
  }
  // One refused address refuses the whole host, even if others would pass.
  for (const auto& a : *addrs) ORV_CHECK(enforce(cfg, purpose, host, a, port, internal));
  return base::kOk;
}

}  // namespace orvanel::egress
