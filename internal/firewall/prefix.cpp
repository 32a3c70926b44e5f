/*
 * Turns address and network text into 16-byte values, and those values back into text. ParseAddr
 * picks the IPv4 or IPv6 parser by the first telling character; ParseNetwork splits off the length
 * and gives the rest to ParseAddr, and ParsePrefix adds bare addresses on top. Bad text comes back
 * as an error result that quotes it. Parsing keeps IPv4-mapped addresses as IPv6, so a caller who
 * wants them to match IPv4 networks must convert them with Unmap or unmapPrefix first.
 */
#include "internal/firewall/prefix.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::firewall {

namespace {

// Callers pass the whole address text, not the piece that failed, so the message shows the address
// in full.
base::Error AddrError(std::string_view in, std::string_view msg) {
  return base::Error(fmt::format("ParseAddr({}): {}", base::Quote(in), msg));
}

// The four dotted-decimal fields of in[off, end) into out[0..3].
base::Status ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  // digits counts the current field only; it tells a lone "0", which is fine, from the start of
  // "010", which is refused at the 1.
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) {
        return std::unexpected(AddrError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Tested after every digit, so val never passes 2559 and a long run of digits can't overflow
      // it.
      if (val > 255) return std::unexpected(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches a dot at the start, at the end or after another dot. Testing i == 0 first keeps
      // s[i - 1] inside the text.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return std::unexpected(AddrError(in, "IPv4 field must have at least one digit"));
      }
      // A fourth dot; stopping here also keeps out[pos] within its four bytes.
      if (pos == 3) return std::unexpected(AddrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return std::unexpected(AddrError(in, "unexpected character"));
    }
  }
  if (pos < 3) return std::unexpected(AddrError(in, "IPv4 address too short"));
  // No dot follows the last field, so it is stored here. Empty text has already failed as too
  // short.
  out[3] = static_cast<uint8_t>(val);
  return base::kOk;
}

// Returns -1 for any other character, which ParseIPv6 takes as the end of a group, not as an error
// in itself.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's parseIPv6, step for step, so that both accept and refuse the same texts.
base::Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  // Looked for before anything else, so a text with a zone gets the zone message even when the
  // rest is malformed.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) {
      return std::unexpected(AddrError(in, "zone must be a non-empty string"));
    }
    return std::unexpected(AddrError(in, "the address has a zone"));
  }
  Addr a;
  a.family = Addr::k6;
  auto& ip = a.bytes;
  // Byte index in ip where "::" stood, or -1 while none has been seen.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return a;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = HexDigit(s[off]);
      if (d < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(d);
      // off counts from zero, so the fifth digit fails, before acc can outgrow its 32 bits.
      if (off > 3) return std::unexpected(AddrError(in, "each group must have 4 or less digits"));
    }
    if (off == 0) {
      return std::unexpected(
          AddrError(in, "each colon-separated field must have at least one digit"));
    }
    // The digits just read as hex were really the first decimal field. s has not moved past them,
    // so the IPv4 parser reads them again.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return std::unexpected(
            AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address"));
      }
      // Reached only with a "::" before it, as after seven groups (i = 14), where four more bytes
      // would run past the end of ip.
      if (i + 4 > 16) {
        return std::unexpected(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address"));
      }
      size_t end = in.size();
      ORV_CHECK(ParseIPv4Fields(in, end - s.size(), end, ip.data() + i));
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::unexpected(AddrError(in, "unexpected character, want colon"));
    // Also makes sure that s[0] exists once the colon is removed.
    if (s.size() == 1) {
      return std::unexpected(AddrError(in, "colon must be followed by more characters"));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected(AddrError(in, "multiple :: in address"));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left once all 16 bytes are filled, such as a ninth group.
  if (!s.empty()) return std::unexpected(AddrError(in, "trailing garbage after address"));
  if (i < 16) {
    if (ellipsis < 0) return std::unexpected(AddrError(in, "address string too short"));
    int n = 16 - i;
    // Moves the groups written after "::" to the end and zeroes the gap. For "2001:db8::1", i is 6
    // and ellipsis 4, so n is 10: bytes 4 and 5 go to 14 and 15, and bytes 4 to 13 become zero. It
    // runs from the back because the two ranges can overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::unexpected(AddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return a;
}

void AppendV4(std::string& out, const uint8_t* b) {
  out += fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equals) as "::".
void AppendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  auto group = [&](int i) { return (b[2 * i] << 8) | b[2 * i + 1]; };
  int zero_start = -1, zero_len = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // The strict comparison keeps the first of equal runs. A single zero group is never shortened.
    if (j - i >= 2 && j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      // Skips the run and prints the group after it in this same pass, with no further colon since
      // "::" ends in one. For 2001:db8::1, i goes from 2 to 7 and "1" follows; a run reaching the
      // last group ends the text.
      i += zero_len;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", group(i));
  }
}

}  // namespace

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Addr out;
  out.family = k4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

bool Addr::Is4In6() const {
  if (family != k6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool Addr::IsLoopback() const {
  if (family == k4) return bytes[0] == 127;
  if (family != k6) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string Addr::String() const {
  std::string out;
  if (family == k4) {
    AppendV4(out, bytes.data());
  } else if (Is4In6()) {
    // Tested before plain IPv6, which would print the last four bytes as two hex groups.
    out = "::ffff:";
    AppendV4(out, bytes.data() + 12);
  } else if (family == k6) {
    AppendV6(out, bytes);
  } else {
    out = "invalid IP";
  }
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  // Relies on the enum values 0, 4 and 6 for the order of families. Bytes are stored most
  // significant first, so comparing them in order compares the addresses by value.
  if (auto c = family <=> o.family; c != 0) return c;
  return bytes <=> o.bytes;
}

// The first '.', ':' or '%' decides, so "1.2::3" is read as IPv4 and fails there. Text with none
// of them, the empty text included, can't be parsed.
base::Result<Addr> ParseAddr(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      Addr a;
      a.family = Addr::k4;
      ORV_CHECK(ParseIPv4Fields(text, 0, text.size(), a.bytes.data()));
      return a;
    }
    if (c == ':') return ParseIPv6(text);
    if (c == '%') return std::unexpected(AddrError(text, "missing IPv6 address"));
  }
  return std::unexpected(AddrError(text, "unable to parse IP"));
}

// The zero address would come out as ::/0, which contains every IPv6 address, so a must be valid.
Prefix Prefix::Host(const Addr& a) { return Of(a, a.BitLen()); }

// Neither checks bits against the family nor clears host bits; callers bring a length in range.
Prefix Prefix::Of(const Addr& a, int bits) {
  Prefix p;
  p.v4 = a.Is4();
  p.addr = a.bytes;
  p.bits = bits;
  return p;
}

Addr Prefix::Address() const {
  Addr a;
  a.family = v4 ? Addr::k4 : Addr::k6;
  a.bytes = addr;
  return a;
}

Prefix Prefix::Masked() const {
  Prefix out = *this;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;  // bits of byte i that stay
    if (keep >= 8) continue;
    out.addr[i] = keep <= 0 ? 0 : static_cast<uint8_t>(out.addr[i] & (0xff00 >> keep));
  }
  return out;
}

std::string Prefix::String() const { return fmt::format("{}/{}", Address().String(), bits); }

std::strong_ordering Prefix::operator<=>(const Prefix& o) const {
  if (auto c = Address() <=> o.Address(); c != 0) return c;
  return bits <=> o.bits;
}

base::Result<Prefix> ParseNetwork(std::string_view text) {
  auto fail = [&](std::string_view msg) {
    return base::Failf("netip.ParsePrefix({}): {}", base::Quote(text), msg);
  };
  // Splits at the last slash; an earlier one stays in the address part and is refused there.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto a = ParseAddr(text.substr(0, slash));
  if (!a) return fail(a.error().message());
  // Go refuses a sign and leading zeros before strconv.Atoi sees the length.
  std::string_view len = text.substr(slash + 1);
  // At most 18 digits keeps the sum below within int64_t.
  bool digits = !len.empty() && len.size() <= 18 &&
                len.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || (len.size() > 1 && len[0] == '0')) {
    return fail("bad bits after slash: " + base::Quote(len));
  }
  int64_t bits = 0;
  for (char c : len) bits = bits * 10 + (c - '0');
  if (bits > a->BitLen()) return fail("prefix length out of range");
  return Prefix::Of(*a, static_cast<int>(bits));
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return ParseNetwork(text);
  auto a = ParseAddr(text);
  // Replaces ParseAddr's reason with one general message, since the text may have been meant as
  // either form.
  if (!a) return base::Failf("{} is not an IP address or network", base::Quote(text));
  return Prefix::Host(*a);
}

Prefix unmapPrefix(const Prefix& p) {
  Addr a = p.Address();
  if (!a.Is4In6() || p.bits < 96) return p;
  return Prefix::Of(a.Unmap(), p.bits - 96);
}

}  // namespace orvanel::firewall
