#include "internal/egress/urls/urls.h"

#include <arpa/inet.h>

#include <absl/strings/ascii.h>

#include <algorithm>
#include <cctype>

#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::egress {
namespace {

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return base::Failf("invalid URL escape {}", base::Quote(s.substr(i)));
    int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
    if (h < 0 || l < 0) return base::Failf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) != absl::ascii_tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string_view> SplitBy(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    *host = std::string(hp.substr(1, end - 1));
    *port = std::string(hp.substr(end + 2));
    return port->find_first_of("[]:") == std::string::npos;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  if (hp.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(hp.substr(0, colon));
  *port = std::string(hp.substr(colon + 1));
  return true;
}

base::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) { return base::Failf("parse {}: {}", base::Quote(text), why); };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, up to the first colon before any "/", "?".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!SchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      auto colon = info.find(':');
      auto user = Unescape(info.substr(0, colon));
      if (!user) return fail("net/url: invalid userinfo");
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(info.substr(colon + 1));
        if (!pw) return fail("net/url: invalid userinfo");
        u.password = *pw;
        u.has_password = true;
      }
    }
    if (!authority.empty() && authority.front() == '[') {
      auto end = authority.find(']');
      if (end == std::string_view::npos) return fail("missing ']' in host");
      u.host = std::string(authority.substr(1, end - 1));
      std::string_view after = authority.substr(end + 1);
      if (!after.empty()) {
        if (after.front() != ':') return fail(fmt::format("invalid port {} after host", base::Quote(after)));
        u.port = std::string(after.substr(1));
      }
    } else {
      auto colon = authority.rfind(':');
      u.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
    }
    for (char c : u.port) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", base::Quote(":" + u.port)));
    }
    if (u.host.find_first_of(" <>\"{}|\\^`") != std::string::npos) return fail("invalid character in host name");
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::Redacted() const {
  std::string out = scheme.empty() ? "" : scheme + ":";
  if (!host.empty() || has_user) out += "//" + HostPort();
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string URL::String() const {
  if (!has_user) return Redacted();
  std::string info = EscapeUserinfo(user);
  if (has_password) info += ":" + EscapeUserinfo(password);
  std::string out = scheme.empty() ? "" : scheme + ":";
  out += "//" + info + "@" + HostPort() + path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

namespace {

// %XX for every byte keep refuses; a blank as "+" when plus is set.
template <typename Keep>
std::string percentEscape(std::string_view s, Keep keep, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || keep(c)) {
      out += static_cast<char>(c);
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return percentEscape(s, [](unsigned char) { return false; }, true);
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string plain(s);
  std::replace(plain.begin(), plain.end(), '+', ' ');
  return Unescape(plain);
}

base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s); }

std::string PathEscape(std::string_view s) {
  return percentEscape(
      s,
      [](unsigned char c) { return c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$'; },
      false);
}

std::string Redact(std::string_view text) {
  auto user_char = [](char c) {
    return c != '/' && c != '@' && c != ':' && c != '"' && c != '\'' && !absl::ascii_isspace(static_cast<unsigned char>(c));
  };
  auto pass_char = [](char c) {
    return c != '@' && c != '"' && c != '\'' && c != '/' && !absl::ascii_isspace(static_cast<unsigned char>(c));
  };
  std::string out;
  size_t i = 0, copied = 0;
  while (true) {
    size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > 0 && SchemeChar(text[start - 1], false)) --start;
    while (start < sep && !SchemeChar(text[start], true)) ++start;
    size_t p = sep + 3;
    if (start == sep || start < copied) {
      i = sep + 3;
      continue;
    }
    size_t user_end = p;
    while (user_end < text.size() && user_char(text[user_end])) ++user_end;
    if (user_end >= text.size() || text[user_end] != ':') {
      i = sep + 3;
      continue;
    }
    size_t pass_end = user_end + 1;
    while (pass_end < text.size() && pass_char(text[pass_end])) ++pass_end;
    // A password may hold a "/" no one escaped ("svc:Part1/Part2@db"); a
    // port is digits, so "host:8080/a@b" holds none.
    if (pass_end < text.size() && text[pass_end] == '/' && pass_end > user_end + 1 &&
        !std::all_of(text.begin() + user_end + 1, text.begin() + pass_end, absl::ascii_isdigit)) {
      size_t more = pass_end;
      while (more < text.size() && (pass_char(text[more]) || text[more] == '/')) ++more;
      if (more < text.size() && text[more] == '@') pass_end = more;
    }
    if (pass_end >= text.size() || text[pass_end] != '@') {
      i = sep + 3;
      continue;
    }
    // A token written as the user ("https://ghp_...:x-oauth-basic@") is the
    // credential itself: long, letters and digits mixed.
    std::string_view user = text.substr(p, user_end - p);
    bool letters = std::any_of(user.begin(), user.end(), absl::ascii_isalpha);
    bool digits = std::any_of(user.begin(), user.end(), absl::ascii_isdigit);
    if (user.size() >= 20 && letters && digits) {
      out.append(text.substr(copied, p - copied));
      out += "xxxxx:xxxxx@";
      copied = pass_end + 1;
      i = copied;
      continue;
    }
    out.append(text.substr(copied, user_end + 1 - copied));
    out += "xxxxx@";
    copied = pass_end + 1;
    i = copied;
  }
  out.append(text.substr(copied));
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

bool IP::IsLoopback() const {
  if (v4) return b[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == one;
}

bool IP::IsUnspecified() const {
  for (int i = 0; i < (v4 ? 4 : 16); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  if (v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  // Only an IPv4-mapped address keeps a dotted tail: the C library also dots
  // the deprecated IPv4-compatible ones (::a00:5 as ::10.0.0.5), which RFC
  // 5952 writes in hex.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), mapped, 12) == 0) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal ones, is "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", w[i]);
  }
  return out;
}

IP Unmap(const IP& ip) {
  if (ip.v4) return ip;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), mapped, 12) != 0) return ip;
  IP out;
  out.v4 = true;
  std::memcpy(out.b.data(), ip.b.data() + 12, 4);
  return out;
}

bool Fetchable(const IP& in) {
  IP ip = Unmap(in);
  if (ip.IsLoopback() || ip.IsUnspecified()) return false;
  if (ip.v4) {
    if (ip.b[0] == 169 && ip.b[1] == 254) return false;  // link-local
    return ip.b[0] < 224 || ip.b[0] > 239;               // multicast
  }
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return ip.b[0] != 0xff;                                         // ff00::/8
}

namespace {

IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.v4 = true;
  ip.b[0] = a, ip.b[1] = b, ip.b[2] = c, ip.b[3] = d;
  return ip;
}

struct dialTables {
  std::vector<IP> metadata{v4(169, 254, 169, 254), v4(169, 254, 170, 2), *ParseIP("fd00:ec2::254"),
                           v4(100, 100, 100, 200)};
  Prefix nat64 = *ParsePrefix("64:ff9b::/96");
  Prefix thisNet = *ParsePrefix("0.0.0.0/8");
  Prefix linkLocal4 = *ParsePrefix("169.254.0.0/16");
  Prefix linkLocal6 = *ParsePrefix("fe80::/10");
  Prefix multicast4 = *ParsePrefix("224.0.0.0/4");
  Prefix multicast6 = *ParsePrefix("ff00::/8");
  IP broadcast = v4(255, 255, 255, 255);
};

const dialTables& DT() {
  static const dialTables t;
  return t;
}

}  // namespace

std::string_view DialRule(const IP& in) {
  const dialTables& t = DT();
  IP a = Unmap(in);
  if (!a.v4 && t.nat64.Contains(a)) a = v4(a.b[12], a.b[13], a.b[14], a.b[15]);
  for (const auto& m : t.metadata) {
    if (m == a) return "metadata";
  }
  if (a.IsUnspecified() || (a.v4 && t.thisNet.Contains(a))) return "unspecified";
  if (a.v4 ? t.linkLocal4.Contains(a) : t.linkLocal6.Contains(a)) return "link-local";
  if ((a.v4 ? t.multicast4.Contains(a) : t.multicast6.Contains(a)) || a == t.broadcast) return "multicast";
  return "";
}

std::optional<IP> ParseIP(std::string_view s, bool unmap) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  std::string z(s);
  IP ip;
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.b.data()) != 1) return std::nullopt;
  return unmap ? Unmap(ip) : ip;
}

std::optional<Prefix> ParsePrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int max = ip->v4 ? 32 : 128;
  if (n > max) return std::nullopt;
  Prefix p{*ip, n};
  for (int i = 0; i < max / 8; ++i) {
    int keep = std::clamp(n - i * 8, 0, 8);
    p.addr.b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

bool Prefix::Contains(const IP& ip) const {
  if (ip.v4 != addr.v4) return false;
  for (int i = 0; i < (addr.v4 ? 4 : 16); ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
    if ((ip.b[i] & mask) != addr.b[i]) return false;
  }
  return true;
}

}  // namespace orvanel::egress
