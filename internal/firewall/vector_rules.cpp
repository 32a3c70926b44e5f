#include "internal/firewall/vector_rules.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::firewall {

namespace {

bool Bit(const Prefix& p, int i) { return (p.addr[i / 8] >> (7 - i % 8)) & 1; }

Prefix WithBit(Prefix p, int i, bool on) {
  uint8_t mask = static_cast<uint8_t>(1u << (7 - i % 8));
  if (on) {
    p.addr[i / 8] |= mask;
  } else {
    p.addr[i / 8] &= static_cast<uint8_t>(~mask);
  }
  return p;
}

// p less r, where p holds r: the sibling at each level from p down to r.
void SplitOff(const Prefix& p, const Prefix& r, std::vector<Prefix>* out) {
  Prefix cur = p;
  std::vector<Prefix> kept;
  while (cur.bits < r.bits) {
    int i = cur.bits;
    bool side = Bit(r, i);
    Prefix sibling = WithBit(cur, i, !side);
    sibling.bits = i + 1;
    kept.push_back(sibling);
    cur = WithBit(cur, i, side);
    cur.bits = i + 1;
  }
  // In address order: siblings below r first (deepest last), then those above.
  std::vector<Prefix> below, above;
  for (const auto& k : kept) (Bit(k, k.bits - 1) ? above : below).push_back(k);
  out->insert(out->end(), below.begin(), below.end());
  out->insert(out->end(), above.rbegin(), above.rend());
}

}  // namespace

Prefix Prefix::Masked() const {
  Prefix out = *this;
  for (int i = bits; i < MaxBits(); ++i) out = WithBit(out, i, false);
  return out;
}

bool Prefix::Contains(const Prefix& other) const {
  if (v4 != other.v4 || other.bits < bits) return false;
  for (int i = 0; i < bits; ++i) {
    if (Bit(*this, i) != Bit(other, i)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, bits);
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  std::string s(text);
  std::string addr = s;
  int bits = -1;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    addr = s.substr(0, slash);
    std::string len = s.substr(slash + 1);
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) {
      return base::Failf("netip.ParsePrefix({}): bad bits after slash: {}", base::Quote(s),
                         base::Quote(len));
    }
    bits = std::stoi(len);
  }
  Prefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.v4 = true;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.v4 = false;
  } else {
    return base::Failf("{} is not an IP address or network", base::Quote(s));
  }
  p.bits = bits < 0 ? p.MaxBits() : bits;
  if (p.bits > p.MaxBits()) {
    return base::Failf("netip.ParsePrefix({}): prefix length out of range", base::Quote(s));
  }
  return p;
}

std::vector<Prefix> Subtract(const std::vector<Prefix>& nets, const std::vector<Prefix>& remove) {
  std::vector<Prefix> cur;
  for (const auto& n : nets) cur.push_back(n.Masked());
  for (const auto& r0 : remove) {
    Prefix r = r0.Masked();
    std::vector<Prefix> next;
    for (const auto& p : cur) {
      if (r.Contains(p)) continue;  // wholly removed
      if (p.Contains(r)) {
        SplitOff(p, r, &next);
      } else {
        next.push_back(p);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

Prefix Mapped(const Prefix& p) {
  if (!p.v4) return p;
  Prefix out;
  out.v4 = false;
  out.addr.fill(0);
  out.addr[10] = 0xff;
  out.addr[11] = 0xff;
  for (int i = 0; i < 4; ++i) out.addr[12 + i] = p.addr[i];
  out.bits = p.bits + 96;
  return out;
}

bool VectorType(std::string_view t) {
  return t == "tcp" || t == "udp" || t == "syslog" || t == "http";
}
bool VectorTCP(std::string_view t, std::string_view protocol) {
  return t == "tcp" || (t == "syslog" && protocol == "tcp");
}
bool VectorUDP(std::string_view t, std::string_view protocol) {
  return t == "udp" || (t == "syslog" && protocol != "tcp");
}

}  // namespace orvanel::firewall
