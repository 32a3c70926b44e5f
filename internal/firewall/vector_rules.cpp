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

bool Overlap(const Prefix& a, const Prefix& b) { return a.Contains(b) || b.Contains(a); }

// p less every network of remove (each overlapping p), split in halves as far
// as needed; in address order. Work is bounded by the removals times the
// address bits, however many networks result.
void SubtractFrom(const Prefix& p, const std::vector<Prefix>& remove, std::vector<Prefix>* out) {
  if (remove.empty()) {
    out->push_back(p);
    return;
  }
  for (const auto& r : remove) {
    if (r.Contains(p)) return;
  }
  for (bool side : {false, true}) {
    Prefix half = WithBit(p, p.bits, side);
    half.bits = p.bits + 1;
    std::vector<Prefix> inside;
    for (const auto& r : remove) {
      if (Overlap(half, r)) inside.push_back(r);
    }
    SubtractFrom(half, inside, out);
  }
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
  std::vector<Prefix> masked;
  for (const auto& r : remove) masked.push_back(r.Masked());
  std::vector<Prefix> out;
  for (const auto& n0 : nets) {
    Prefix n = n0.Masked();
    std::vector<Prefix> inside;
    for (const auto& r : masked) {
      if (Overlap(n, r)) inside.push_back(r);
    }
    SubtractFrom(n, inside, &out);
  }
  return out;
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
