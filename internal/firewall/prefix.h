// IP addresses and networks as the firewall reads and matches them: strict
// parsing (IPv4 in dotted decimal only, no leading zeros, zones detected so
// callers can refuse them), RFC 5952 text, IPv4-mapped forms turned back into
// IPv4, and containment by word compares, which the guard asks on every
// accept and request.
//
//   auto a = firewall::ParseAddr("::ffff:192.0.2.1");   // a->Unmap().String() == "192.0.2.1"
//   auto p = firewall::ParsePrefix("10.1.2.3/8");       // p->Masked().String() == "10.0.0.0/8"
//   p->Contains(*firewall::ParseAddr("10.9.9.9"));       // true
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::firewall {

// One IP address, or the zero address (no family), which no prefix holds.
struct Addr {
  enum Family : uint8_t { kNone = 0, k4 = 4, k6 = 6 };
  Family family = kNone;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes

  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool Valid() const { return family != kNone; }
  bool Is4() const { return family == k4; }
  bool Is6() const { return family == k6; }
  // ::ffff:a.b.c.d
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other unchanged.
  Addr Unmap() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  int BitLen() const { return family == k4 ? 32 : family == k6 ? 128 : 0; }
  // "10.0.0.5", "2001:db8::1", "::ffff:10.0.0.5"; "invalid IP" for the zero
  // address.
  std::string String() const;

  bool operator==(const Addr&) const = default;
  // The zero address first, then IPv4, then IPv6, each by value.
  std::strong_ordering operator<=>(const Addr& o) const;
};

// netip.ParseAddr: IPv4 as four decimal fields without leading zeros, IPv6 as
// in RFC 4291 (an embedded IPv4 in the last 32 bits). The message says why, as
// Go's does: ParseAddr("010.0.0.1"): IPv4 field has octet with leading zero.
// An address with a zone ("fe80::1%eth0") parses in Go; here it is refused
// ("... has a zone"), since no rule may name one.
base::Result<Addr> ParseAddr(std::string_view text);

// An IPv4 or IPv6 network: an address and a prefix length.
struct Prefix {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  int bits = 0;

  // The host prefix of a (32 or 128 bits); a must be valid.
  static Prefix Host(const Addr& a);
  static Prefix Of(const Addr& a, int bits);

  int MaxBits() const { return v4 ? 32 : 128; }
  Addr Address() const;
  // The address with the bits past the prefix cleared.
  Prefix Masked() const;
  // Whether every address of other lies in this network (same family,
  // other at least as long, leading bits equal).
  bool Contains(const Prefix& other) const {
    return v4 == other.v4 && other.bits >= bits && SameLead(other.addr.data());
  }
  // Whether a lies in this network; host bits of the prefix are ignored.
  bool Contains(const Addr& a) const {
    return a.family == (v4 ? Addr::k4 : Addr::k6) && SameLead(a.bytes.data());
  }
  // "10.0.0.0/8", "::ffff:10.0.0.0/104", "::1/128".
  std::string String() const;
  bool operator==(const Prefix&) const = default;
  // IPv4 before IPv6, then by address, then by length.
  std::strong_ordering operator<=>(const Prefix& o) const;

 private:
  static uint64_t Word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return __builtin_bswap64(w);
  }
  // The first bits bits of addr and of other are equal: two 64-bit compares.
  bool SameLead(const uint8_t* other) const {
    int n = bits < 0 ? 0 : bits > 128 ? 128 : bits;
    uint64_t hi = Word(addr.data()) ^ Word(other);
    uint64_t lo = Word(addr.data() + 8) ^ Word(other + 8);
    uint64_t hi_mask = n == 0 ? 0 : n >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - n);
    uint64_t lo_mask = n <= 64 ? 0 : n == 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - n);
    return ((hi & hi_mask) | (lo & lo_mask)) == 0;
  }
};

// A network "a.b.c.d/n" or "x::y/n" as netip.ParsePrefix reads it (strict
// address, no zone, a length without sign or leading zeros), or a bare
// address as its host prefix. Host bits are kept.
base::Result<Prefix> ParsePrefix(std::string_view text);
// "address/length" only: netip.ParsePrefix, with its messages.
base::Result<Prefix> ParseNetwork(std::string_view text);

// An IPv4-mapped IPv6 network of length 96 or more as the IPv4 network of
// length minus 96; any other prefix unchanged.
Prefix unmapPrefix(const Prefix& p);

}  // namespace orvanel::firewall
