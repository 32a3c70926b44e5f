/*
 * Works out who a request comes from when it arrives through a proxy, and whether a host name is
 * the engine's own. Addresses are parsed into one 16-byte form with an IPv4 flag, so that a
 * network test is a masked comparison. fromProxy checks the direct peer against the trusted
 * networks before it reads a forwarding header, then replaces the request's remote address and
 * attaches what the proxy reported. forwardedFrom reads that report back, so it gives empty texts
 * until fromProxy has accepted the peer.
 */
#include "internal/server/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include <absl/strings/ascii.h>

#include "internal/base/text.h"

namespace orvanel::server {
namespace {

// net.SplitHostPort's idea of a host and port: "h:p" or "[h]:p".
std::optional<std::string> SplitHost(std::string_view s) {
  // The port is not checked, only its colon is needed: "h:" gives "h". No value means the text has
  // no such form, and the callers then fall back to the text itself.
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::string(s.substr(1, close - 1));
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 without brackets
  return std::string(host);
}

}  // namespace

// IPv4 is stored as its IPv4-mapped IPv6 form, ten zero bytes, two of 0xff, then the address. Both
// spellings of one address therefore give equal bytes and the flag true.
std::optional<std::pair<std::array<uint8_t, 16>, bool>> ParseIP(std::string_view text) {
  std::string t(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    std::memcpy(out.data() + 12, &a4, 4);
    out[10] = out[11] = 0xff;
    return std::make_pair(out, true);
  }
  // Zones ("fe80::1%eth0") are not addresses of a network list.
  in6_addr a6{};
  if (::inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bool v4 = std::memcmp(out.data(), kMapped, 12) == 0;
    return std::make_pair(out, v4);
  }
  return std::nullopt;
}

// The prefix length counts within the address's own family, at most 32 for IPv4 and 128 for IPv6.
// Bits of addr beyond the prefix are kept as given, since Contains masks them out.
base::Result<IPNet> IPNet::Parse(std::string_view text) {
  text = base::TrimASCIISpace(text);
  size_t slash = text.find('/');
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return base::Failf("invalid address {}", std::string(text));
  IPNet n;
  n.addr = ip->first;
  n.v4 = ip->second;
  int max = n.v4 ? 32 : 128;
  n.bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    // Limiting the length to three digits also keeps std::stoi below from overflowing.
    if (b.empty() || b.size() > 3 || !std::all_of(b.begin(), b.end(), ::isdigit)) {
      return base::Failf("invalid CIDR address: {}", std::string(text));
    }
    n.bits = std::stoi(std::string(b));
    if (n.bits > max) return base::Failf("invalid CIDR address: {}", std::string(text));
  }
  return n;
}

bool IPNet::Contains(std::string_view ip) const {
  auto p = ParseIP(ip);
  return p && Contains(p->first, p->second);
}

namespace {
// Puts the first byte in the highest bits, so that a prefix of the address is a run of top bits in
// the word. The copy avoids an unaligned read.
uint64_t bigEndianAt(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}
}  // namespace

bool IPNet::Contains(const std::array<uint8_t, 16>& ip, bool ip_v4) const {
  // Families do not mix: an IPv6 network of length 0 contains no IPv4 address.
  if (ip_v4 != v4) return false;
  // The prefix over the address's two halves, a word each.
  const int total = v4 ? bits + 96 : bits;
  for (int half = 0; half < 2; ++half) {
    const int b = std::clamp(total - 64 * half, 0, 64);
    if (b == 0) break;
    // A full word has its own case because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = b == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> b);
    if ((bigEndianAt(ip.data() + 8 * half) ^ bigEndianAt(addr.data() + 8 * half)) & mask) return false;
  }
  return true;
}

bool Trusted(const std::vector<IPNet>& nets, std::string_view ip) {
  // Read once, not once a network: every request asks.
  auto p = ParseIP(ip);
  if (!p) return false;
  return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.Contains(p->first, p->second); });
}

std::string firstValue(std::string_view s) { return std::string(s.substr(0, s.find(','))); }

// Takes a bare address as well: "[::1]:80", "[::1]" and "::1" all give "::1".
std::string stripPort(std::string_view s) {
  if (auto h = SplitHost(s)) return *h;
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

std::string hostOf(std::string_view addr) {
  if (auto h = SplitHost(addr)) return *h;
  return std::string(addr);
}

bool OwnHost(std::string_view host, const std::vector<std::string>& names) {
  std::string h = absl::AsciiStrToLower(stripPort(host));
  // Leaving here keeps an empty host from matching an empty entry in names.
  if (h.empty()) return false;
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1" || h.starts_with("127.")) return true;
  for (const auto& n : names) {
    if (absl::AsciiStrToLower(n) == h) return true;
  }
  return false;
}

void fromProxy(const TrustedProxies* proxies, Request& r) {
  if (!proxies) return;
  // Holding the pointer keeps the networks alive for the whole call, as nets below only refers to
  // them.
  std::shared_ptr<const std::vector<IPNet>> held = proxies->TrustedNets();
  if (!held || held->empty()) return;
  const std::vector<IPNet>& nets = *held;
  std::string peer = hostOf(r.remote_addr);
  // For any other peer the headers are left unread and the request unchanged.
  if (!Trusted(nets, peer)) return;

  std::optional<std::string> candidate;
  std::vector<std::string> xff = r.header.Values("X-Forwarded-For");
  if (!xff.empty()) {
    std::vector<std::string> list;
    // Several header lines are joined into one list in their order, with empty pieces dropped.
    for (const auto& line : xff) {
      std::string_view rest = line;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = base::TrimASCIISpace(rest.substr(0, comma));
        if (!piece.empty()) list.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // Each proxy appends the address it saw, so the right end is the nearest. The walk passes
    // trusted addresses and stops at the first untrusted one: for "a, b, c" with only c trusted, b
    // is the client and a is ignored. A piece that is no address ends the walk with the last good
    // candidate.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      std::string ip = stripPort(*it);
      if (!ParseIP(ip)) break;
      candidate = ip;
      if (!Trusted(nets, ip)) break;
    }
  } else {
    // X-Real-IP counts only when X-Forwarded-For is absent, not when that header is present but
    // unusable.
    std::string_view real = base::TrimASCIISpace(r.header.Get("X-Real-IP"));
    if (!real.empty()) {
      std::string ip = stripPort(real);
      if (ParseIP(ip)) candidate = ip;
    }
  }

  auto fwd = std::make_shared<Forwarded>();
  fwd->proxy = peer;
  std::string proto = absl::AsciiStrToLower(std::string(base::TrimASCIISpace(firstValue(r.header.Get("X-Forwarded-Proto")))));
  // Any other scheme leaves proto empty, which the rest of the code can read as not reported.
  if (proto == "http" || proto == "https") fwd->proto = proto;
  std::string host(base::TrimASCIISpace(firstValue(r.header.Get("X-Forwarded-Host"))));
  if (!host.empty() && host.find_first_of("/ \\") == std::string::npos) fwd->host = host;
  r.forwarded = std::move(fwd);
  if (candidate) {
    // IPv6 gets its brackets so that hostOf can split the result again.
    r.remote_addr = candidate->find(':') == std::string::npos ? *candidate + ":0" : "[" + *candidate + "]:0";
  }
}

std::tuple<std::string, std::string, std::string> forwardedFrom(const Request& r) {
  if (!r.forwarded) return {"", "", ""};
  return {r.forwarded->proto, r.forwarded->host, r.forwarded->proxy};
}

}  // namespace orvanel::server
