// Address arithmetic: parsing, widening, ranges into prefixes, the reserved
// ranges and the location id.
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "internal/geoip/geoip.h"

namespace orvanel::geoip {
namespace {

constexpr u128 kAllOnes = ~u128{0};
constexpr u128 kMappedBase = u128{0xffff} << 32;  // ::ffff:0.0.0.0

u128 FromBytes(const unsigned char* b) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

// The top bits set and the rest clear. Both ends are cases of their own, because shifting a
// 128-bit value by 128 is undefined.
u128 Mask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 128) return kAllOnes;
  return kAllOnes << (128 - bits);
}

bool InMapped(u128 v) { return (v >> 32) == u128{0xffff}; }

// Split into halves since the builtin takes 64 bits, and zero is answered first since the builtin
// is undefined for it. 128 is right for zero: a block of any size may start there.
int TrailingZeros(u128 v) {
  if (v == 0) return 128;
  uint64_t lo = static_cast<uint64_t>(v);
  if (lo != 0) return __builtin_ctzll(lo);
  return 64 + __builtin_ctzll(static_cast<uint64_t>(v >> 64));
}

int HighestBit(u128 v) {  // v != 0
  uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 127 - __builtin_clzll(hi);
  return 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

// Reads the result without a check, so the text must be a valid prefix; it is given only the
// literals of Reserved().
Prefix Widened(std::string_view text) {
  auto p = ParsePrefix(text);
  return widePrefix(p->first, p->second);
}

}  // namespace

bool Addr::IsFour() const { return four || InMapped(v); }

std::optional<Addr> ParseAddr(std::string_view text) {
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // zones are IPv6 only
    // The zone is dropped, so fe80::1%eth0 gives fe80::1. ParsePrefix looks for the % itself and
    // refuses it.
    text = text.substr(0, pct);
  }
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    Addr a;
    a.v = kMappedBase | (u128{b[0]} << 24) | (u128{b[1]} << 16) | (u128{b[2]} << 8) | b[3];
    a.four = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    Addr a;
    a.v = FromBytes(b);
    return a;
  }
  return std::nullopt;
}

base::Result<std::pair<Addr, int>> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::Failf("netip.ParsePrefix({:?}): no '/'", text);
  auto a = ParseAddr(text.substr(0, slash));
  if (!a || text.substr(0, slash).find('%') != std::string_view::npos) {
    return base::Failf("netip.ParsePrefix({:?}): bad address", text);
  }
  std::string_view len = text.substr(slash + 1);
  int bits = 0;
  // Three digits at most keep bits below 1000, so the sum cannot overflow; "0" is allowed and "08"
  // is not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) {
    return base::Failf("netip.ParsePrefix({:?}): bad bits", text);
  }
  for (char c : len) {
    if (c < '0' || c > '9') return base::Failf("netip.ParsePrefix({:?}): bad bits", text);
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->four ? 32 : 128)) {
    return base::Failf("netip.ParsePrefix({:?}): prefix length out of range", text);
  }
  return std::pair{*a, bits};
}

std::string Prefix::String() const {
  if ((addr >> 32) == (kMappedBase >> 32)) {
    // IPv4-mapped, nearly every network of a file: inet_ntop's own form of
    // these without its formatted printing.
    char buf[32] = "::ffff:";
    char* p = buf + 7;
    for (int i = 3; i >= 0; --i) {
      p = std::to_chars(p, buf + sizeof buf, static_cast<unsigned>(addr >> (8 * i)) & 0xFF).ptr;
      *p++ = i ? '.' : '/';
    }
    p = std::to_chars(p, buf + sizeof buf, bits).ptr;
    return std::string(buf, p);
  }
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(addr >> (8 * (15 - i)));
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

Prefix widePrefix(const Addr& a, int bits) {
  int wide = a.four ? bits + 96 : bits;
  return Prefix{a.v & Mask(wide), wide};
}

// The exponent of the largest power of two that fits in x + 1 addresses, where x is last minus
// first: 255 gives 8. For all ones x + 1 would wrap to 0, which HighestBit cannot take.
int floorLog2Plus1(u128 x) {
  if (x == kAllOnes) return 128;
  return HighestBit(x + 1);
}

base::Result<std::vector<Prefix>> RangePrefixes(const Addr& first, const Addr& last) {
  // IPv4 lies low in the IPv6 space, so a mixed range could pass the order check and cover far
  // more than either end means.
  if (first.IsFour() != last.IsFour()) return base::Fail("the range's ends are of two families");
  u128 start = first.v, end = last.v;
  if (end < start) return base::Fail("the range ends before it starts");
  std::vector<Prefix> out;
  for (;;) {
    int k = std::min(TrailingZeros(start), floorLog2Plus1(end - start));
    out.push_back(Prefix{start, 128 - k});
    // The whole space in one block; the shift by 128 below would be undefined.
    if (k == 128) break;
    u128 step = u128{1} << k;
    if (start > kAllOnes - step) break;  // passes the top
    start += step;
    if (start > end) break;
  }
  return out;
}

const std::vector<Prefix>& Reserved() {
  static const std::vector<Prefix> kReserved = [] {
    std::vector<Prefix> r;
    for (const char* t :
         {"0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
          "172.16.0.0/12",  "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
          "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
          "::/128",         "::1/128",         "100::/64",       "2001::/23",      "2001:db8::/32",
          "3fff::/20",      "fc00::/7",        "fe80::/10",      "fec0::/10",      "ff00::/8"}) {
      r.push_back(Widened(t));
    }
    return r;
  }();
  return kReserved;
}

bool isReserved(const Prefix& p) {
  for (const auto& r : Reserved()) {
    if (r.bits <= p.bits && (p.addr & Mask(r.bits)) == r.addr) return true;
  }
  return false;
}

bool Location::empty() const {
  for (auto v : values()) {
    if (!v.empty()) return false;
  }
  return true;
}

// Views into this Location's own strings, valid while it lives unchanged.
std::vector<std::string_view> Location::values() const {
  return {City, Region, Country, CountryCode, Continent, Timezone, Postal, Metro, Lat, Lon};
}

// A hash of the fields, so equal places get the same id in every file. The order and the
// separators are part of the result: changing either changes the ids.
uint64_t Location::id() const {
  if (empty()) return 0;
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  // The fields in the order of values(), without making its vector: this
  // runs once for every block of a file.
  for (const std::string* v : {&City, &Region, &Country, &CountryCode, &Continent, &Timezone, &Postal, &Metro, &Lat, &Lon}) {
    for (char c : *v) mix(static_cast<unsigned char>(c));
    // Ends each field, so "ab" then "" differs from "a" then "b".
    mix(0);
  }
  // 0 is kept for the empty location, so a hash that comes out as 0 moves to 1.
  return h == 0 ? 1 : h;
}

// Escapes what would break a tab-separated row. For a, tab, b it appends "a", then a backslash and
// t, and the tail "b" after the loop.
void AppendTSV(std::string& out, std::string_view v) {
  // The runs between escapes appended whole: most values have none.
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char* esc;
    switch (v[i]) {
      case '\\': esc = "\\\\"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      default: continue;
    }
    out.append(v.data() + from, i - from);
    out.append(esc, 2);
    from = i + 1;
  }
  out.append(v.data() + from, v.size() - from);
}

}  // namespace orvanel::geoip
