#include "internal/egress/route.h"

#include <absl/strings/ascii.h>

#include <climits>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::egress {
namespace {

constexpr std::string_view kEntryForm = "a host name, .suffix, address or CIDR, with an optional :port";

std::string Normal(std::string_view host) {
  std::string h = AsciiLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

std::string SetVar(const Getenv& getenv, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string v = getenv(n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

bool looksCIDR(std::string_view piece) {
  std::string host, port;
  if (SplitHostPort(piece, &host, &port)) return ParsePrefix(host).has_value();
  return ParsePrefix(piece).has_value();
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (auto label : SplitBy(name, '.')) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
  }
  return true;
}

base::Status parseNPEntry(std::string_view piece, bool* all, npEntry* out) {
  *all = false;
  if (piece == "*") {
    *all = true;
    return base::kOk;
  }
  if (piece.find_first_of(" /\\@?#") != std::string_view::npos && !looksCIDR(piece)) {
    return base::Fail(std::string(kEntryForm));
  }
  npEntry e;
  std::string host, port;
  if (SplitHostPort(piece, &host, &port)) {
    if (!ValidPort(port)) return base::Failf("the port {} is not 1 to 65535", base::Quote(port));
    e.port = port;
  } else {
    host = std::string(piece);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return base::Fail("no host");
  if (auto p = ParsePrefix(host)) {
    e.prefix = p;
  } else if (auto ip = ParseIP(host, true)) {
    e.addr = ip;
  } else {
    std::string_view n = host;
    if (n.starts_with("*.")) n.remove_prefix(1);
    if (n.starts_with(".")) {
      e.suffix = true;
      n.remove_prefix(1);
    }
    if (n.ends_with(".")) n.remove_suffix(1);
    if (!validName(n)) return base::Failf("{} is not a host name", base::Quote(n));
    e.name = std::string(n);
  }
  *out = std::move(e);
  return base::kOk;
}

base::Result<ParsedNoProxy> parseNoProxy(const std::vector<std::string>& list, bool strict) {
  ParsedNoProxy out;
  for (const auto& element : list) {
    for (auto raw : SplitBy(element, ',')) {
      std::string piece = base::ToLower(base::TrimSpace(raw));
      if (piece.empty()) continue;
      bool all = false;
      npEntry e;
      if (auto st = parseNPEntry(piece, &all, &e); !st) {
        if (strict) return base::Failf("no_proxy {}: {}", base::Quote(piece), st.error().message());
        continue;
      }
      if (all) {
        out.list.all = true;
      } else {
        out.list.entries.push_back(std::move(e));
      }
      out.texts.push_back(piece);
    }
  }
  if (strict && out.texts.size() > 256) return base::Failf("no_proxy: at most {} entries", 256);
  return out;
}

bool noProxy::match(std::string_view host_in, std::string_view port) const {
  if (all) return true;
  if (entries.empty()) return false;
  std::string host = Normal(host_in);
  auto ip = ParseIP(host, true);
  for (const auto& e : entries) {
    if (!e.port.empty() && e.port != port) continue;
    if (e.prefix) {
      if (ip && e.prefix->Contains(*ip)) return true;
    } else if (e.addr) {
      if (ip && *ip == *e.addr) return true;
    } else if (!ip) {
      bool below = host.size() > e.name.size() && host.ends_with(e.name) &&
                   host[host.size() - e.name.size() - 1] == '.';
      if (below || (!e.suffix && host == e.name)) return true;
    }
  }
  return false;
}

bool alwaysDirect(std::string_view host_in, const std::vector<std::string>& extra) {
  std::string host = Normal(host_in);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto ip = ParseIP(host, true)) {
    if (ip->IsLoopback() || ip->IsUnspecified()) return true;
    for (const auto& x : extra) {
      std::string_view t = x;
      while (!t.empty() && t.front() == '[') t.remove_prefix(1);
      while (!t.empty() && t.back() == ']') t.remove_suffix(1);
      if (auto other = ParseIP(t, true); other && *other == *ip) return true;
    }
    return false;
  }
  for (const auto& x : extra) {
    if (Normal(x) == host) return true;
  }
  return false;
}

std::optional<std::string> punycode(std::string_view label) {
  if (!base::ValidUTF8(label)) return std::nullopt;
  std::vector<char32_t> cps;
  for (size_t i = 0; i < label.size();) {
    size_t w = 0;
    cps.push_back(base::DecodeRune(label.substr(i), &w));
    i += w;
  }
  constexpr int64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](int64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](int64_t delta, int64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    int64_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  int64_t h = static_cast<int64_t>(out.size()), b = h;
  if (b > 0) out.push_back('-');
  int64_t n = 128, delta = 0, bias = 72;
  int64_t total = static_cast<int64_t>(cps.size());
  while (h < total) {
    int64_t m = INT64_MAX;
    for (char32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    if (delta > INT32_MAX) return std::nullopt;
    n = m;
    for (char32_t c : cps) {
      if (c < n) {
        if (++delta > INT32_MAX) return std::nullopt;
      }
      if (c == n) {
        int64_t q = delta;
        for (int64_t k = kBase;; k += kBase) {
          int64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> asciiHost(std::string_view text) {
  // Most names are already in their form: no case or space to fold.
  bool plain = !text.empty() && text.back() != '.';
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z') || c == ' ' || (c >= '\t' && c <= '\r')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string h = base::ToLower(base::TrimSpace(text));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : h) ascii = ascii && c < 0x80;
  if (ascii) return h;
  std::string out;
  bool first = true;
  for (auto label : SplitBy(h, '.')) {
    if (!first) out.push_back('.');
    first = false;
    bool plain = true;
    for (unsigned char c : label) plain = plain && c < 0x80;
    if (plain) {
      out.append(label);
      continue;
    }
    auto enc = punycode(label);
    if (!enc) return std::nullopt;
    out += "xn--" + *enc;
  }
  return out;
}

base::Result<URL> parseEnvProxy(std::string_view value) {
  auto first = ParseURL(value);
  bool usable = first && !first->host.empty() &&
                (first->scheme == "http" || first->scheme == "https" || first->scheme == "socks5" ||
                 first->scheme == "socks5h");
  if (usable) return first;
  if (auto second = ParseURL("http://" + std::string(value))) return second;
  if (first) return first;
  return base::Failf("invalid proxy address in the environment: {}", Redact(first.error().message()));
}

base::Result<Routed> envProxy(const Getenv& getenv, const URL& u, std::string_view host, std::string_view port) {
  std::string value;
  if (u.scheme == "http" || u.scheme == "ws") {
    if (getenv("REQUEST_METHOD").empty()) value = SetVar(getenv, {"HTTP_PROXY", "http_proxy"});
  } else if (u.scheme == "https" || u.scheme == "wss") {
    value = SetVar(getenv, {"HTTPS_PROXY", "https_proxy"});
  }
  if (value.empty()) return Routed{std::nullopt, "no proxy in the environment"};
  std::string np = SetVar(getenv, {"NO_PROXY", "no_proxy"});
  if (!np.empty()) {
    auto parsed = parseNoProxy({np}, false);
    if (parsed && parsed->list.match(host, port)) return Routed{std::nullopt, "NO_PROXY"};
  }
  auto proxy = parseEnvProxy(value);
  if (!proxy) return base::Fail(std::move(proxy).error());
  return Routed{std::move(*proxy), ""};
}

base::Result<Routed> route(const Routing& r, const URL& u) {
  std::string port = u.port.empty() ? defaultPort(u.scheme) : u.port;
  std::vector<std::string> extra = r.extra ? r.extra() : std::vector<std::string>{};
  if (alwaysDirect(u.host, extra)) return Routed{std::nullopt, std::string(kReasonAlwaysDirect)};
  if (r.mode == "off") return Routed{std::nullopt, "the mode is off"};
  if (r.mode == "manual") {
    if (!r.proxy_url) return Routed{std::nullopt, "no proxy URL"};
    if (r.no_proxy.match(u.host, port)) return Routed{std::nullopt, "no_proxy"};
    return Routed{r.proxy_url, ""};
  }
  return envProxy(r.getenv, u, u.host, port);
}

Route routeOf(const Routing& r, std::string_view text) {
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return {"direct", "", "not a URL"};
  auto routed = route(r, *u);
  if (!routed) return {"direct", "", routed.error().message()};
  if (!routed->proxy) return {"direct", "", routed->reason};
  return {"proxy", routed->proxy->Redacted(), ""};
}

std::vector<URL> proxies(const Routing& r) {
  if (r.mode == "off") return {};
  if (r.mode == "manual") {
    if (r.proxy_url) return {*r.proxy_url};
    return {};
  }
  std::vector<URL> out;
  for (auto name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v = r.getenv(name);
    if (v.empty()) continue;
    if (auto p = parseEnvProxy(v)) out.push_back(std::move(*p));
  }
  return out;
}

bool isProxyAddr(const Routing& r, std::string_view hostport) {
  for (const auto& p : proxies(r)) {
    std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    std::string addr = host + ":" + (p.port.empty() ? defaultPort(p.scheme) : p.port);
    if (EqualFoldASCII(addr, hostport)) return true;
  }
  return false;
}

}  // namespace orvanel::egress
