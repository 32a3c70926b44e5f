/*
 * Turns typed addresses and networks into masked networks with one canonical text each.
 * ParseProxies clears the host bits before it asks canonicalNet for the text, so two spellings of
 * one network meet in the same string and the second is dropped. The texts and the networks are
 * pushed together and stay index for index the same.
 */
#include "internal/sso/proxies.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"

namespace orvanel::sso {
namespace {

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written "::".
std::string ipv6Text(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::unexpected<base::Error> notAddress(std::string_view entry) {
  return base::Failf("{} is not an address or a network (10.0.0.5, 10.0.0.0/8, fd00::/8)",
                     base::Quote(entry));
}

}  // namespace

std::string canonicalNet(const server::IPNet& net) {
  if (net.v4) {
    return fmt::format("{}.{}.{}.{}/{}", net.addr[12], net.addr[13], net.addr[14], net.addr[15],
                       net.bits);
  }
  return ipv6Text(net.addr) + "/" + std::to_string(net.bits);
}

base::Result<ParsedProxies> ParseProxies(const std::vector<std::string>& entries) {
  ParsedProxies out;
  for (const auto& raw : entries) {
    std::string_view entry = base::TrimASCIISpace(raw);
    if (entry.empty()) continue;
    auto net = server::IPNet::Parse(entry);
    if (!net) return notAddress(entry);
    // The network that holds the address: host bits cleared.
    int keep = net->v4 ? net->bits + 96 : net->bits;
    for (int i = 0; i < 16; ++i, keep -= 8) {
      if (keep >= 8) continue;
      net->addr[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    }
    if (net->v4) {
      // A mapped address keeps its ::ffff: bytes, as ParseIP gives them.
      net->addr[10] = net->addr[11] = 0xff;
    }
    std::string text = canonicalNet(*net);
    if (std::find(out.texts.begin(), out.texts.end(), text) != out.texts.end()) continue;
    out.texts.push_back(std::move(text));
    out.nets.push_back(*net);
  }
  // Counted after repeats are dropped, so 70 entries naming 64 networks pass.
  if (out.texts.size() > kMaxTrustedProxies) return base::Failf("at most 64 trusted proxies");
  return out;
}

}  // namespace orvanel::sso
