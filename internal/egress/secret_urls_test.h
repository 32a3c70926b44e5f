// A seeded generator of URLs that carry secrets (in the user information,
// in query and fragment values, in the path), the forms in which an error
// text carries one (as written, as the client redacts it, with a path a
// library added, escaped into another URL's query, escaped twice, quoted, the
// request line alone), and the check that no output shows a secret: whole or
// a run of ten of its bytes, in any percent-encoded layer. A failure shrinks
// to the fewest secrets and the plainest URL and prints its seed.
//
//   testing::SecretURLGen gen(rng);
//   auto c = gen.Draw(/*known=*/true);
//   if (auto leak = c.Leak(egress::Redact(c.Text(), c.URL()), true)) FAIL() << *leak;
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::egress::testing {

// Where a secret stands in the URL.
enum class Place {
  kUser,            // https://TOKEN@host
  kPassword,        // https://svc:SECRET@host
  kTokenUser,       // https://TOKEN:x-oauth-basic@host
  kSlashPassword,   // postgres://svc:Part1/Part2@host, the "/" unescaped
  kSecretQuery,     // ?token=, &X-Amz-Signature=, ...
  kSecretFragment,  // #access_token=
  kPath,            // /services/T0/B0/SECRET: a secret only by whose URL it is
  kPlainQuery,      // ?k=SECRET: the same
};
// Known by its class wherever it shows (the rest only by whose URL it is).
inline bool ByClass(Place p) { return p != Place::kPath && p != Place::kPlainQuery; }

// How the secret is written in the URL.
enum class Enc { kRaw, kEscaped, kLowerHex, kAllEscaped };

struct Placed {
  Place place;
  std::string secret;
  Enc enc = Enc::kRaw;
  std::string key;  // query and fragment keys
};

inline std::string escapeAs(std::string_view s, Enc e) {
  static constexpr char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (e == Enc::kRaw || (plain && e != Enc::kAllEscaped)) {
      out += static_cast<char>(c);
      continue;
    }
    const char* hex = e == Enc::kLowerHex ? kLower : kUpper;
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

struct SecretURLCase {
  std::string scheme = "https", host = "hooks.example.com", port, path;
  std::vector<Placed> placed;
  int form = 0;
  std::string prefix, suffix;

  std::string URL() const {
    std::string user, password, query, fragment, p = path;
    bool has_password = false;
    for (const auto& x : placed) {
      const std::string v = escapeAs(x.secret, x.enc);
      switch (x.place) {
        case Place::kUser: user = v; break;
        case Place::kPassword: user = "svc", password = v, has_password = true; break;
        case Place::kTokenUser: user = v, password = "x-oauth-basic", has_password = true; break;
        case Place::kSlashPassword: {
          size_t half = x.secret.size() / 2;
          user = "svc", has_password = true;
          password = escapeAs(x.secret.substr(0, half), x.enc) + "/" + escapeAs(x.secret.substr(half), x.enc);
          break;
        }
        case Place::kSecretQuery:
        case Place::kPlainQuery: query += (query.empty() ? "" : "&") + x.key + "=" + v; break;
        case Place::kSecretFragment: fragment = x.key + "=" + v; break;
        case Place::kPath: p += "/services/T0B1/" + v; break;
      }
    }
    std::string out = scheme + "://";
    if (!user.empty()) out += user + (has_password ? ":" + password : "") + "@";
    out += host + (port.empty() ? "" : ":" + port) + p;
    if (!query.empty()) out += "?" + query;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
  }

  // The forms an error text carries the URL in.
  static constexpr int kForms = 8;
  std::string Carried() const {
    const std::string u = URL();
    switch (form) {
      case 1: return Redact(u);  // as the client's error writes it
      case 2: return u + (u.find_first_of("?#", u.find("://") + 3) == std::string::npos ? "/chat.postMessage" : "");
      case 3: return "https://proxy.example/login?next=" + QueryEscape(u);
      case 4: return QueryEscape(QueryEscape(u));
      case 5: return base::Quote(u);
      case 6: {  // the request line's target alone
        SecretURLCase bare = *this;
        std::erase_if(bare.placed, [](const Placed& x) {
          return x.place == Place::kUser || x.place == Place::kPassword || x.place == Place::kTokenUser ||
                 x.place == Place::kSlashPassword;
        });
        const std::string b = bare.URL();
        size_t p = b.find_first_of("/?", b.find("://") + 3);
        std::string target = p == std::string::npos ? "/" : b.substr(p);
        return "POST " + target.substr(0, target.find('#')) + " HTTP/1.1";
      }
      case 7: {  // escaped again with lower-case hexadecimal
        std::string out = u;
        for (size_t i = 0; i + 2 < out.size(); ++i) {
          if (out[i] == '%') out[i + 1] = static_cast<char>(std::tolower(out[i + 1])), out[i + 2] = static_cast<char>(std::tolower(out[i + 2]));
        }
        return out;
      }
      default: return u;
    }
  }
  std::string Text() const { return prefix + Carried() + suffix; }

  // The first secret the output shows, whole or a run of ten of its bytes,
  // as written or in any percent-decoded layer; known: every secret counts,
  // else only those known by their class (and not in the request line's
  // form, which holds no user information).
  std::optional<std::string> Leak(std::string_view output, bool known) const {
    std::vector<std::string> layers = {std::string(output)};
    for (int i = 0; i < 4; ++i) {
      std::string d;
      const std::string& s = layers.back();
      for (size_t j = 0; j < s.size(); ++j) {
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (s[j] == '%' && j + 2 < s.size() && hex(s[j + 1]) && hex(s[j + 2])) {
          d += static_cast<char>(std::stoi(s.substr(j + 1, 2), nullptr, 16));
          j += 2;
        } else {
          d += s[j];
        }
      }
      if (d == s) break;
      layers.push_back(std::move(d));
    }
    for (const auto& x : placed) {
      if (!known && !ByClass(x.place)) continue;
      for (size_t at = 0; at + 10 <= x.secret.size(); ++at) {
        std::string run = x.secret.substr(at, 10);
        if (x.place == Place::kSlashPassword && run.find('/') != std::string::npos) continue;
        for (const auto& l : layers) {
          if (l.find(run) != std::string::npos) return "the secret " + x.secret + " (its bytes " + run + ")";
        }
      }
    }
    return std::nullopt;
  }

  std::string Describe() const {
    std::string out = "URL " + URL() + "\n  carried as " + base::Quote(Text());
    return out;
  }
};

class SecretURLGen {
 public:
  explicit SecretURLGen(std::mt19937_64& rng) : rng_(rng) {}
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string secret() {
    static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::string_view kMore = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+/=!*$:@?&";
    std::string_view from = pick(2) == 0 ? kAlnum : kMore;
    std::string out;
    const int n = 16 + pick(13);
    for (int i = 0; i < n; ++i) out += from[static_cast<size_t>(pick(static_cast<int>(from.size())))];
    return out;
  }

  // known: secrets that only the URL's owner knows are ones may be drawn;
  // host and port, when given, are the URL's.
  SecretURLCase Draw(bool known, std::string host = "", std::string port = "", std::string scheme = "") {
    SecretURLCase c;
    static const char* kHosts[] = {"hooks.example.com", "10.0.0.5", "[2001:db8::1]", "upload.example.net"};
    static const char* kSchemes[] = {"https", "http", "clickhouse", "postgres"};
    c.scheme = !scheme.empty() ? scheme : kSchemes[pick(4)];
    c.host = !host.empty() ? host : kHosts[pick(4)];
    c.port = !host.empty() ? port : pick(2) == 0 ? "" : std::to_string(1024 + pick(60000));
    static const char* kPaths[] = {"", "/", "/api/v2/events", "/upload/db"};
    c.path = kPaths[pick(4)];
    static const char* kSecretKeys[] = {"token", "access_token", "api_key", "X-Amz-Signature", "sig", "client_secret",
                                        "password", "auth", "apiKey", "X-Amz-Credential", "session_id", "jwt"};
    const int places = 1 + pick(3);
    bool user_placed = false;
    for (int i = 0; i < places; ++i) {
      Placed p;
      int kind = pick(known ? 8 : 6);
      if (kind <= 3 && user_placed) kind = 4;
      p.place = static_cast<Place>(kind);
      user_placed = user_placed || kind <= 3;
      p.secret = secret();
      const bool alnum = std::all_of(p.secret.begin(), p.secret.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
      static const Enc kEncs[] = {Enc::kRaw, Enc::kEscaped, Enc::kLowerHex, Enc::kAllEscaped};
      p.enc = kEncs[pick(4)];
      if (p.enc == Enc::kRaw && !alnum) p.enc = Enc::kEscaped;
      if (p.place == Place::kSecretQuery) p.key = kSecretKeys[pick(12)];
      if (p.place == Place::kSecretFragment) p.key = pick(2) == 0 ? "access_token" : "id_token";
      if (p.place == Place::kPlainQuery) p.key = pick(2) == 0 ? "k" : "hook";
      c.placed.push_back(std::move(p));
    }
    c.form = pick(SecretURLCase::kForms);
    static const char* kPrefixes[] = {"", "POST ", "dial ", "error: ", "{\"url\":\"", "<a href=\""};
    static const char* kSuffixes[] = {"", ": connection refused", "\" failed", "\"}", ", retrying", "\">"};
    c.prefix = kPrefixes[pick(6)];
    c.suffix = kSuffixes[pick(6)];
    return c;
  }

 private:
  std::mt19937_64& rng_;
};

// The fewest secrets, the plainest URL and text that still fail; a URL
// drawn for a peer keeps its address.
inline SecretURLCase ShrinkSecretURL(SecretURLCase c, const std::function<bool(const SecretURLCase&)>& fails,
                                     bool keep_address = false) {
  for (size_t i = 0; c.placed.size() > 1 && i < c.placed.size();) {
    SecretURLCase fewer = c;
    fewer.placed.erase(fewer.placed.begin() + static_cast<long>(i));
    if (fails(fewer)) {
      c = std::move(fewer);
    } else {
      ++i;
    }
  }
  for (auto plainer : std::vector<std::function<void(SecretURLCase&)>>{
           [](SecretURLCase& x) { x.prefix.clear(), x.suffix.clear(); },
           [keep_address](SecretURLCase& x) {
             if (!keep_address) x.port.clear();
           },
           [](SecretURLCase& x) { x.path.clear(); },
           [](SecretURLCase& x) { x.form = 0; },
           [](SecretURLCase& x) {
             for (auto& p : x.placed) p.enc = Enc::kEscaped;
           },
       }) {
    SecretURLCase p = c;
    plainer(p);
    if (fails(p)) c = std::move(p);
  }
  return c;
}

// A peer on loopback that fails a request as real peers and proxies do,
// each way saying the URL back: an error page quoting the request line and
// Host, a redirect to the URL with a path added whose target then closes,
// or a close with no answer. One request at a time is enough here.
class FailingPeer {
 public:
  enum Mode { kEcho, kRedirect, kClose };
  static constexpr int kModes = 3;

  FailingPeer() {
    if (listening_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~FailingPeer() {
    stop_ = true;
    listening_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listening_.port(); }
  std::atomic<int> mode{kEcho};

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listening_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < (1 << 16)) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, static_cast<int>(std::chrono::milliseconds(testutil::kWait).count())) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string line = req.substr(0, req.find("\r\n"));
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.rfind(' '));
      std::string host;
      if (size_t h = req.find("\r\nHost: "); h != std::string::npos) host = req.substr(h + 8, req.find("\r\n", h + 8) - h - 8);
      std::string answer;
      const int m = mode.load();
      if (m == kEcho) {
        std::string body = "<html><body>Bad gateway: " + line + " (Host: " + host + ")</body></html>\n";
        answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
      } else if (m == kRedirect && target.find("/moved-on") == std::string::npos) {
        size_t q = target.find('?');
        std::string to = q == std::string::npos ? target + "/moved-on" : target.substr(0, q) + "/moved-on" + target.substr(q);
        answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvanel::egress::testing
