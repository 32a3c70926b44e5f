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

namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) of a secret in a text

bool spaceChar(char c) { return absl::ascii_isspace(static_cast<unsigned char>(c)); }
// Where a URL written in text ends, whatever it holds.
bool endsURL(char c) { return spaceChar(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

// A query or fragment key whose name says it holds a secret.
bool secretName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"token", "secret", "pass", "pwd",  "key",     "auth",
                                                "sig",   "cred",   "session", "jwt", "private", "bearer"};
  const std::string lower = AsciiLower(name);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The user information of every "scheme://" in text: each of user and
// password, whatever their shape (a token is often written as the user).
void userinfoSpans(std::string_view text, std::vector<Span>* out) {
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    if (sep == 0 || !SchemeChar(text[sep - 1], false)) continue;
    const size_t p = sep + 3;
    size_t end = p;
    while (end < text.size() && !endsURL(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
    size_t at = text.substr(p, end - p).rfind('@');
    if (at != std::string_view::npos) {
      at += p;
    } else {
      // A password may hold a "/" no one escaped ("svc:Part1/Part2@db"); a
      // port is digits, so "host:8080/a@b" holds none.
      size_t colon = text.substr(p, end - p).find(':');
      if (colon == std::string_view::npos || end >= text.size() || text[end] != '/') continue;
      colon += p;
      if (colon + 1 == end || std::all_of(text.begin() + colon + 1, text.begin() + end, absl::ascii_isdigit)) continue;
      // An IPv6 address in brackets holds colons and is no user.
      if (colon == p || text[p] == '[') continue;
      size_t more = end;
      while (more < text.size() && !endsURL(text[more]) && text[more] != '@' && text[more] != '?' && text[more] != '#')
        ++more;
      if (more >= text.size() || text[more] != '@') continue;
      at = more;
    }
    if (at == p) continue;
    size_t colon = text.substr(p, at - p).find(':');
    if (colon == std::string_view::npos) {
      out->emplace_back(p, at);
    } else {
      out->emplace_back(p, p + colon);
      out->emplace_back(p + colon + 1, at);
    }
  }
}

// The values of query and fragment keys named as secrets (?token=,
// &X-Amz-Signature=, #access_token=), in a URL or standing alone.
void queryValueSpans(std::string_view text, std::vector<Span>* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '?' && c != '&' && c != '#' && c != ';') continue;
    size_t name_end = i + 1;
    while (name_end < text.size() && (absl::ascii_isalnum(static_cast<unsigned char>(text[name_end])) ||
                                      std::strchr("_-.[]", text[name_end]) != nullptr)) {
      ++name_end;
    }
    if (name_end == i + 1 || name_end >= text.size() || text[name_end] != '=') continue;
    if (!secretName(text.substr(i + 1, name_end - i - 1))) continue;
    size_t v = name_end + 1, end = v;
    while (end < text.size() && !endsURL(text[end]) && text[end] != '&' && text[end] != '#' && text[end] != ';') ++end;
    if (end > v) out->emplace_back(v, end);
  }
}

// Every place of each piece in text, as written.
void pieceSpans(std::string_view text, const std::vector<std::string>& pieces, std::vector<Span>* out) {
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
      out->emplace_back(at, at + piece.size());
    }
  }
}

// The secrets of text by their class, and the pieces given, in the text as
// written and in each percent-encoded layer of it (a URL in another's query,
// a URL a library escaped again), mapped back to the bytes that wrote them.
void secretSpans(std::string_view text, const std::vector<std::string>& pieces, int depth, std::vector<Span>* out) {
  userinfoSpans(text, out);
  queryValueSpans(text, out);
  pieceSpans(text, pieces, out);
  if (depth >= 4) return;
  for (size_t i = 0; i < text.size();) {
    if (endsURL(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    bool escaped = false;
    while (end < text.size() && !endsURL(text[end])) {
      if (text[end] == '%' && end + 2 < text.size() && Hex(text[end + 1]) >= 0 && Hex(text[end + 2]) >= 0) escaped = true;
      ++end;
    }
    if (escaped) {
      // The run decoded, each byte knowing the bytes it came from.
      std::string plain;
      std::vector<Span> from;
      for (size_t j = i; j < end;) {
        if (text[j] == '%' && j + 2 < end && Hex(text[j + 1]) >= 0 && Hex(text[j + 2]) >= 0) {
          plain.push_back(static_cast<char>(Hex(text[j + 1]) * 16 + Hex(text[j + 2])));
          from.emplace_back(j, j + 3);
          j += 3;
        } else {
          plain.push_back(text[j]);
          from.emplace_back(j, j + 1);
          ++j;
        }
      }
      std::vector<Span> inner;
      secretSpans(plain, pieces, depth + 1, &inner);
      for (auto [b, e] : inner) {
        if (b < e) out->emplace_back(from[b].first, from[e - 1].second);
      }
    }
    i = end;
  }
}

std::string withheld(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < spans.size();) {
    auto [b, e] = spans[k];
    // Overlapping or touching spans are one.
    while (++k < spans.size() && spans[k].first <= e) e = std::max(e, spans[k].second);
    if (b < copied) b = copied;
    if (b >= e) continue;
    out.append(text.substr(copied, b - copied));
    out += "xxxxx";
    copied = e;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::vector<Span> spans;
  secretSpans(text, {}, 0, &spans);
  return withheld(text, std::move(spans));
}

std::string Redact(std::string_view text, std::string_view url) {
  // The parts of the URL that may be its secret, as written and decoded: a
  // webhook's path is often the credential itself. Short parts ("/", "x")
  // would blank the text around them and hide nothing worth hiding.
  constexpr size_t kShortest = 6;
  std::vector<std::string> pieces;
  auto add = [&](std::string_view piece) {
    while (!piece.empty() && piece.front() == '/') piece.remove_prefix(1);
    for (std::string form : {std::string(piece), Unescape(piece).value_or(""), QueryUnescape(piece).value_or("")}) {
      if (form.size() >= kShortest && std::find(pieces.begin(), pieces.end(), form) == pieces.end()) {
        pieces.push_back(std::move(form));
      }
    }
  };
  std::string_view rest = url;
  // The user information as the class finds it (a password may hold a "/"),
  // each of user and password, and split at that "/" too: a parser that
  // stops there quotes the first part as a port, the second as a path.
  std::vector<Span> info;
  userinfoSpans(url, &info);
  // The URL's own, not a URL's in its query.
  std::erase_if(info, [&](const Span& s) { return s.first > std::min(url.find_first_of("?#"), url.size()); });
  for (auto [b, e] : info) {
    std::string_view part = url.substr(b, e - b);
    add(part);
    for (std::string_view piece : SplitBy(part, '/')) add(piece);
    rest = url.substr(std::max<size_t>(e + 1, rest.data() - url.data()));
  }
  std::string_view authority;
  if (size_t sep = rest.find("://"); info.empty() && sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  if (!info.empty() || url.find("://") != std::string_view::npos) {
    size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // Path, query and fragment whole and each segment and value of them.
  add(rest);
  for (std::string_view part = rest; !part.empty();) {
    size_t cut = part.find_first_of("/?#&=;");
    add(part.substr(0, cut));
    if (cut == std::string_view::npos) break;
    add(part.substr(cut + 1));  // what follows a separator: a library may print it alone
    part.remove_prefix(cut + 1);
  }
  // The host is what a reader needs to know which call failed, and no
  // secret: a part it holds ("upload" of upload.example) stays.
  if (!authority.empty()) {
    const std::string host = AsciiLower(authority);
    std::erase_if(pieces, [&](const std::string& p) { return host.find(AsciiLower(p)) != std::string::npos; });
  }
  // Longest first, so that a part inside a longer one hides the whole.
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<Span> spans;
  secretSpans(text, pieces, 0, &spans);
  // Nor does a value the class reads in a decoded layer run over it.
  if (!authority.empty()) {
    std::vector<Span> kept;
    for (auto [b, e] : spans) {
      for (size_t at = text.find(authority, b >= authority.size() ? b - authority.size() + 1 : 0);
           at != std::string_view::npos && at < e;
           at = text.find(authority, at + 1)) {
        if (at > b) kept.emplace_back(b, at);
        b = std::max(b, at + authority.size());
      }
      if (b < e) kept.emplace_back(b, e);
    }
    spans = std::move(kept);
  }
  return withheld(text, std::move(spans));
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
