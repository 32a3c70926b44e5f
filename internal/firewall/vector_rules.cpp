#include "internal/firewall/vector_rules.h"

namespace orvanel::firewall {

namespace {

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
