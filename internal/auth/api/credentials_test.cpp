// Credentials drawn against every carrier, in drawn orders and at drawn
// moments within the checks' lifetimes, on a real listener (so the I/O
// thread's shortcut runs too): whatever carries a secret and whatever the
// checks remember, each answer is what the credential as issued may get.
// The same draws go over HTTPS with a certificate of a CA made as the
// installer makes one, and over the ClickHouse state store, signed in as an
// account of its own as an installed engine is (where that shortcut is off).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/auth/records/records.h"
#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/localca/ca.h"
#include "internal/routes/testengine_test.h"
#include "internal/server/testutil_test.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::auth::api {
namespace {

const base::Time kStart = absl::FromCivil(absl::CivilSecond(2027, 1, 3, 8, 0, 0), absl::UTCTimeZone());

// How a secret reaches the engine.
enum class Carrier { kCookie, kBearer, kBasicUser, kBasicPassword, kQuery, kCookieAndBearer, kQuotedCookie };
constexpr Carrier kCarriers[] = {Carrier::kCookie,        Carrier::kBearer, Carrier::kBasicUser,
                                 Carrier::kBasicPassword, Carrier::kQuery,  Carrier::kCookieAndBearer,
                                 Carrier::kQuotedCookie};
std::string_view carrierName(Carrier c) {
  switch (c) {
    case Carrier::kCookie: return "cookie";
    case Carrier::kBearer: return "bearer";
    case Carrier::kBasicUser: return "basic as user";
    case Carrier::kBasicPassword: return "basic as password";
    case Carrier::kQuery: return "query ?token=";
    case Carrier::kCookieAndBearer: return "cookie and bearer";
    case Carrier::kQuotedCookie: return "quoted cookie";
  }
  return "?";
}

struct Route {
  std::string method, path;
  std::vector<std::string> any;  // capabilities, one of which is needed
  bool search_scope = false;
};
const std::vector<Route>& routes() {
  static const std::vector<Route> r = {
      {"GET", "/api/auth/me", {}, true},
      {"GET", "/api/users", {"users.write"}},
      {"GET", "/api/tokens", {"tokens.write", "tokens.admin"}},
      {"GET", "/api/roles", {"users.write", "roles.write"}},
      {"POST", "/api/tokens", {"tokens.write"}},
  };
  return r;
}

// The way into the engine and the store under its accounts.
struct Road {
  std::string name;
  bool tls = false;         // HTTPS, with a certificate of a CA made as the installer makes it
  bool clickhouse = false;  // the accounts on the ClickHouse state store
};

// The stand-in as an account other than default, with a password, as an
// installed engine signs in: the tests' own account when one is given, else
// one made here with every privilege (the installer's orvanel account).
// The account made here serves every test of the binary and is dropped once
// they have all run.
struct madeAccount final : ::testing::Environment {
  std::optional<testutil::TestUser> user;
  void TearDown() override { user.reset(); }
};
madeAccount* const made_account = static_cast<madeAccount*>(::testing::AddGlobalTestEnvironment(new madeAccount));

std::optional<ch::Client> engineAccount() {
  auto c = testutil::StandIn();
  if (!c) return std::nullopt;
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  if (user && *user && std::string_view(user) != "default") return c;
  static const std::optional<ch::Client> made = [&]() -> std::optional<ch::Client> {
    const std::string name = made_account->user.emplace("orvanel_creds_").name();
    auto pw = base::Base64Encode(std::to_string(std::random_device{}()) + std::to_string(getpid()));
    pw.erase(std::remove(pw.begin(), pw.end(), '='), pw.end());
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
    if (!c->Exec(ctx, "CREATE USER IF NOT EXISTS " + name + " IDENTIFIED BY '" + pw + "'") ||
        !c->Exec(ctx, "GRANT ALL ON *.* TO " + name)) {
      return std::nullopt;
    }
    return c->As(name, pw);
  }();
  return made;
}

// The installer's CA and server certificate (localca, the names it covers),
// written where the engine reads them.
struct InstalledTLS {
  std::string ca, cert, key;
  explicit InstalledTLS(const std::string& dir) {
    auto made = localca::NewLocalCA("orvanel-creds.example");
    if (!made) throw std::runtime_error(made.error().message());
    auto issued = made->ca.issue({"orvanel-creds.example", "localhost"}, {"127.0.0.1"},
                                 {localca::ExtKeyUsage::kServerAuth});
    if (!issued) throw std::runtime_error(issued.error().message());
    ca = dir + "/ca.crt", cert = dir + "/server.crt", key = dir + "/server.key";
    for (auto [path, text] : {std::pair{ca, made->certPEM}, {cert, issued->certPEM}, {key, issued->keyPEM}}) {
      if (!fsutil::WriteAtomic(path, text, 0600)) throw std::runtime_error("writing " + path);
    }
  }
};

// One request over TLS, the peer verified against the CA for host, as a
// client that trusts the installation's CA checks it; the answer read to
// the close (the request asks for one).
server::testing::Response tlsRoundTrip(const std::string& addr, const std::string& ca_file, const std::string& host,
                                       const std::string& request) {
  server::testing::Response r;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) return r;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = server::testing::Dial(addr);
  if (fd < 0) return r;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set1_host(ssl.get(), host.c_str());
  std::string data;
  if (SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK &&
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
    char buf[8192];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (SSL_pending(ssl.get()) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      }
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || data.size() < 12) return r;
  r.head = data.substr(0, end);
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  r.body = data.substr(end + 4);
  r.ok = true;
  return r;
}

// One credential as issued, and what the model knows of it.
struct Cred {
  std::string label;
  std::string secret;
  bool session = false;
  std::string owner;
  auth::Token token;  // tokens: as issued
  auth::Access access;  // what it may do while alive
  bool ended = false;
  std::optional<base::Time> expires;
  bool alive(base::Time now, const std::set<std::string>& disabled) const {
    if (ended || disabled.contains(owner)) return false;
    return !expires || now < *expires;
  }
};

// The drawn steps, replayable on a fresh engine.
struct Step {
  // kSignIn and kLogOut go through the routes: a session as the road issues it.
  enum Kind { kUse, kAdvance, kRevoke, kSignOut, kDisable, kSignIn, kLogOut } kind = kUse;
  int cred = 0;
  Carrier carrier = Carrier::kCookie;
  int route = 0;
  bool client_header = true;
  int seconds = 0;
  std::string owner;  // kDisable, kSignIn
};

struct World : routes::testing::Engine {
  explicit World(const Road& road = {}) : routes::testing::Engine("orvanel-creds"), road(road) {
    if (road.clickhouse) onClickHouse();
    if (road.tls) {
      tls.emplace(dir);
      tls_cert = tls->cert, tls_key = tls->key;
    }
    accounts->Now = [this] { return absl::FromUnixNanos(now_ns.load()); };
    accounts->SessionIdle = absl::Hours(1000);
    accounts->SessionTTL = absl::Hours(1000);
    for (std::string role : {"admin", "power", "user", "readonly"}) {
      std::string name = "u-" + role;
      if (!accounts->CreateUser(name, "", role, "a long enough passphrase 1", false)) throw std::runtime_error(name);
      owners.push_back(name);
    }
    routes::Areas areas;
    Serve(std::move(areas), [](server::Config& cfg) { cfg.BudgetPerMinute = -1; });
    for (const auto& o : owners) {
      issueSession(o);
      issueToken(o, {.Name = "full", .Scope = "full"});
      issueToken(o, {.Name = "search", .Scope = "search"});
      issueToken(o, {.Name = "narrow", .Scope = "search", .Indexes = {"web"}, .Capabilities = {"search"}});
      issueToken(o, {.Name = "short", .Scope = "full", .TTL = absl::Minutes(2)});
      issueToken(o, {.Name = "saved", .Scope = "search", .SavedSearch = "nightly-report"});
      if (o == "u-admin" || o == "u-power") {
        issueToken(o, {.Name = "users", .Scope = "full", .Capabilities = {"dashboards.read", "tokens.write"}});
      }
    }
  }

  ~World() override {
    Stop();
    if (!road.clickhouse) return;
    accounts.reset();
    if (st) (void)st->Close();
    st.reset();
  }

  // The accounts on a database of their own, opened as the engine account.
  void onClickHouse() {
    db_client = engineAccount();
    if (!db_client) throw std::runtime_error("no ClickHouse account to open the state store as");
    db.emplace("orvanel_creds_");
    auto opened = state::OpenClickHouse(base::Context::Background().WithTimeout(std::chrono::seconds(60)), *db_client,
                                        db->name(), std::chrono::milliseconds(200));
    if (!opened) throw std::runtime_error("the ClickHouse state store: " + opened.error().message());
    st = std::shared_ptr<state::Store>(std::move(*opened));
    auto a = auth::Store::OpenStore(*st);
    if (!a) throw std::runtime_error(a.error().message());
    accounts = std::move(*a);
    // As on the files store: another administrator, so that any drawn
    // account may be disabled.
    SignIn("alice", "Alice", "admin");
  }

  base::Time now() const { return absl::FromUnixNanos(now_ns.load()); }

  void issueSession(const std::string& owner) {
    auto secret = accounts->CreateSession(owner, "127.0.0.1", "gen");
    if (!secret) throw std::runtime_error(secret.error().message());
    Cred c{.label = "session of " + owner, .secret = *secret, .session = true, .owner = owner};
    c.access = *accounts->Access(owner);
    creds.push_back(std::move(c));
  }
  void issueToken(const std::string& owner, const auth::TokenOptions& o) {
    auto t = accounts->CreateTokenWith(owner, o);
    if (!t) throw std::runtime_error(o.Name + ": " + t.error().message());
    addToken(owner, o.Name + " token of " + owner, t->Secret, t->Token);
  }
  void addToken(const std::string& owner, std::string label, std::string secret, const auth::Token& t) {
    Cred c{.label = std::move(label), .secret = std::move(secret), .owner = owner, .token = t};
    c.access = t.Narrow(*accounts->Access(owner));
    if (!base::IsZeroTime(t.ExpiresAt)) c.expires = t.ExpiresAt;
    creds.push_back(std::move(c));
  }

  server::testing::Response send(const Step& s, const Cred& c, const Route& r, int serial) {
    std::string target = r.path;
    std::string headers;
    switch (s.carrier) {
      case Carrier::kCookie: headers += "Cookie: theme=dark; orvanel_session=" + c.secret + "\r\n"; break;
      case Carrier::kQuotedCookie: headers += "Cookie: orvanel_session=\"" + c.secret + "\"\r\n"; break;
      case Carrier::kBearer: headers += "Authorization: Bearer " + c.secret + "\r\n"; break;
      case Carrier::kBasicUser:
        headers += "Authorization: Basic " + base::Base64Encode(c.secret + ":x") + "\r\n";
        break;
      case Carrier::kBasicPassword:
        headers += "Authorization: Basic " + base::Base64Encode(c.owner + ":" + c.secret) + "\r\n";
        break;
      case Carrier::kQuery: target += "?token=" + c.secret; break;
      case Carrier::kCookieAndBearer:
        headers += "Cookie: orvanel_session=" + c.secret + "\r\nAuthorization: Bearer " + c.secret + "\r\n";
        break;
    }
    if (s.client_header) headers += "X-Orvanel-Client: web\r\n";
    std::string body;
    if (r.method == "POST") body = R"({"name":"g)" + std::to_string(serial) + R"(","scope":"search"})";
    return raw(r.method, target, headers, body);
  }

  // The sign-in form's request, and the sign-out button's.
  server::testing::Response login(const std::string& owner) {
    return raw("POST", "/api/auth/login", "X-Orvanel-Client: web\r\n",
               R"({"username":")" + owner + R"(","password":"a long enough passphrase 1"})");
  }
  server::testing::Response logout(const Cred& c) {
    return raw("POST", "/api/auth/logout", "Cookie: orvanel_session=" + c.secret + "\r\nX-Orvanel-Client: web\r\n",
               "{}");
  }

  server::testing::Response raw(const std::string& method, const std::string& target, const std::string& headers,
                                const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + (tls ? "localhost" : "test") +
                      "\r\nConnection: close\r\n" + headers;
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (tls) return tlsRoundTrip(addr, tls->ca, "localhost", req);
    int fd = server::testing::Dial(addr);
    if (fd < 0) return {};
    server::testing::SendAll(fd, req);
    auto resp = server::testing::ReadResponse(fd, std::chrono::seconds(120));
    ::close(fd);
    return resp;
  }

  Road road;
  std::optional<InstalledTLS> tls;
  std::optional<ch::Client> db_client;
  std::optional<testutil::TestDatabase> db;  // dropped after the store is closed
  std::atomic<int64_t> now_ns{absl::ToUnixNanos(kStart)};
  std::vector<std::string> owners;
  std::vector<Cred> creds;
  std::set<std::string> disabled;
};

// What the credential as issued may get: the status, and for a 200 of
// /api/auth/me the rights it shows.
struct Want {
  int status;
  std::string why;
};
Want want(const World& w, const Step& s, const Cred& c, const Route& r) {
  const bool alive = c.alive(w.now(), w.disabled);
  bool as_session = false, as_token = false;
  switch (s.carrier) {
    case Carrier::kCookie:
    case Carrier::kQuotedCookie: as_session = c.session; break;
    case Carrier::kBearer:
    case Carrier::kCookieAndBearer: as_token = !c.session; break;
    default: break;  // no other carrier signs in
  }
  if (!alive || (!as_session && !as_token)) return {401, alive ? "not carried as its kind" : "not alive"};
  if (as_token) {
    if (!c.token.SavedSearch.empty()) return {403, "a saved search's token"};
    if (c.token.Scope == "search" && !r.search_scope) return {403, "a search token"};
  }
  if (as_session && r.method == "POST" && !s.client_header) return {403, "no client header"};
  if (!r.any.empty() && std::none_of(r.any.begin(), r.any.end(), [&](auto& cap) { return c.access.Can(cap); })) {
    return {403, "lacks the capability"};
  }
  if (r.method == "POST") return as_token ? Want{403, "tokens are made from sessions"} : Want{201, "made"};
  return {200, "allowed"};
}

std::string describe(const World& w, const Step& s) {
  switch (s.kind) {
    case Step::kAdvance: return "the clock moves " + std::to_string(s.seconds) + " s";
    case Step::kRevoke: return "revoke the " + w.creds[s.cred].label;
    case Step::kSignOut: return "sign out the " + w.creds[s.cred].label;
    case Step::kDisable: return "disable " + s.owner;
    case Step::kSignIn: return "sign in as " + s.owner + " through the sign-in form";
    case Step::kLogOut: return "sign out the " + w.creds[s.cred].label + " through the sign-out button";
    case Step::kUse: break;
  }
  const Route& r = routes()[s.route];
  return r.method + " " + r.path + " with the " + w.creds[s.cred].label + " as " + std::string(carrierName(s.carrier)) +
         (s.client_header ? "" : ", no client header");
}

// Runs the steps on a fresh engine; gives the first step whose answer is not
// what the credential may get, with what differed, or nothing.
// said, when given, gets each step as a person would read it.
std::optional<std::pair<size_t, std::string>> replay(const Road& road, const std::vector<Step>& steps,
                                                     std::vector<std::string>* said = nullptr) {
  World w(road);
  int serial = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind != Step::kSignIn && s.cred >= static_cast<int>(w.creds.size())) {  // made by a step shrunk away
      if (said) said->push_back("(a token no longer made)");
      continue;
    }
    if (said) said->push_back(describe(w, s));
    if (s.kind == Step::kSignIn) {
      auto got = w.login(s.owner);
      if (w.disabled.contains(s.owner)) {
        if (got.status != 401 && got.status != 429) {
          return std::pair{i, "a disabled account signed in: " + std::to_string(got.status)};
        }
        continue;
      }
      // The cookie as a browser keeps it: Secure over HTTPS, so that it never
      // goes over plain HTTP.
      size_t at = got.head.find("orvanel_session=");
      if (got.status != 200 || at == std::string::npos) {
        return std::pair{i, "the sign-in answered " + std::to_string(got.status) + ": " + got.body.substr(0, 200)};
      }
      std::string cookie = got.head.substr(at, got.head.find("\r\n", at) - at);
      if ((cookie.find("; Secure") != std::string::npos) != road.tls) {
        return std::pair{i, "the session cookie over " + road.name + ": " + cookie};
      }
      std::string secret = cookie.substr(16, cookie.find(';') - 16);
      Cred made{.label = "session g" + std::to_string(++serial) + " of " + s.owner, .secret = secret, .session = true,
                .owner = s.owner};
      made.access = *w.accounts->Access(s.owner);
      w.creds.push_back(std::move(made));
      continue;
    }
    Cred& c = w.creds[s.cred];
    switch (s.kind) {
      case Step::kAdvance:
        w.now_ns += absl::ToInt64Nanoseconds(absl::Seconds(s.seconds));
        continue;
      case Step::kRevoke:
        if (!c.session && !c.ended) {
          if (!w.accounts->RevokeToken(c.token.ID, c.owner)) return std::pair{i, std::string("the revoke failed")};
          c.ended = true;
        }
        continue;
      case Step::kSignOut:
        if (c.session) {
          (void)w.accounts->EndSession(c.secret);
          c.ended = true;
        }
        continue;
      case Step::kDisable:
        if (auto st = w.accounts->Update(s.owner, {.Disabled = true}); !st) {
          return std::pair{i, "the disable failed: " + st.error().message()};
        }
        w.disabled.insert(s.owner);
        continue;
      case Step::kLogOut:
        if (c.session) {
          const int expect = c.alive(w.now(), w.disabled) ? 200 : 401;
          if (auto got = w.logout(c); got.status != expect) {
            return std::pair{i, "the sign-out answered " + std::to_string(got.status) + ", the session as issued gets " +
                                    std::to_string(expect) + ": " + got.body.substr(0, 200)};
          }
          c.ended = true;
        }
        continue;
      case Step::kSignIn:
      case Step::kUse: break;
    }
    const Route& r = routes()[s.route];
    const Want expect = want(w, s, c, r);
    auto got = w.send(s, c, r, ++serial);
    if (got.status != expect.status) {
      return std::pair{i, "answered " + std::to_string(got.status) + ", the credential as issued gets " +
                              std::to_string(expect.status) + " (" + expect.why + "): " + got.body.substr(0, 200)};
    }
    if (got.status == 201) {
      // A token made here is one more credential, with its maker's rights at most.
      auto v = json::Parse(got.body);
      auth::Token t;
      if (!v || !v->Find("secret") || !json::FromValue(*v->Find("token"), &t)) {
        return std::pair{i, "a made token's answer does not read: " + got.body.substr(0, 200)};
      }
      w.addToken(c.owner, "token g" + std::to_string(serial) + " made by the " + c.label, v->Find("secret")->AsString(),
                 t);
    }
    if (got.status == 200 && r.path == "/api/auth/me") {
      auto v = json::Parse(got.body);
      auth::Access shown;
      if (!v || !json::FromValue(*v->Find("access"), &shown)) return std::pair{i, "/api/auth/me does not read"};
      const std::string via = v->Find("via")->AsString();
      if (via != (c.session ? "session" : "token") || shown.Capabilities != c.access.Capabilities ||
          shown.Indexes != c.access.Indexes) {
        return std::pair{i, "shown as " + via + " with " + json::Encode(*v->Find("access")) +
                                ", issued with " + json::Encode(json::ToValue(c.access))};
      }
    }
  }
  return std::nullopt;
}

std::vector<Step> draw(std::mt19937_64& rng, int creds, int n) {
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint64_t>(k)); };
  // Sign-ins and sign-outs through the routes come from a stream of their
  // own, so that the other steps of a seed stay as they were drawn.
  std::mt19937_64 routed = rng;
  routed.seed(routed() ^ 0x277277);
  auto pick_routed = [&](int k) { return static_cast<int>(routed() % static_cast<uint64_t>(k)); };
  static const std::vector<std::string> kOwners = {"u-admin", "u-power", "u-user", "u-readonly"};
  std::vector<Step> out;
  // The creds made by POST /api/tokens get numbers past the issued ones.
  int known = creds;
  for (int i = 0; i < n; ++i) {
    Step s;
    const int roll = pick(100);
    if (roll < 12) {
      s.kind = Step::kAdvance;
      static const int kMoves[] = {0, 1, 15, 30, 59, 61, 70, 125};
      s.seconds = kMoves[pick(8)];
    } else if (roll < 15) {
      s.kind = Step::kRevoke;
      s.cred = pick(known);
    } else if (roll < 18) {
      s.kind = Step::kSignOut;
      s.cred = pick(known);
    } else if (roll < 19) {
      s.kind = Step::kDisable;
      s.owner = kOwners[pick(4)];
    } else {
      s.cred = pick(known);
      // A secret is used first as its own kind more often than not, so that
      // its check is in the table when the other carriers come.
      s.carrier = pick(3) == 0 ? Carrier::kBearer : pick(2) == 0 ? Carrier::kCookie : kCarriers[pick(7)];
      s.route = pick(static_cast<int>(routes().size()));
      s.client_header = pick(6) != 0;
      if (routes()[s.route].method == "POST") ++known;  // may make one
    }
    out.push_back(s);
    if (const int r = pick_routed(100); r < 3) {
      out.push_back({.kind = Step::kSignIn, .owner = kOwners[pick_routed(4)]});
      ++known;
    } else if (r < 5) {
      out.push_back({.kind = Step::kLogOut, .cred = pick_routed(known)});
    }
  }
  return out;
}

// The shortest steps that still fail: a step at a time, then the tail.
std::vector<Step> shrink(const Road& road, std::vector<Step> steps, size_t failing) {
  steps.resize(failing + 1);
  for (size_t i = 0; i + 1 < steps.size();) {
    std::vector<Step> fewer = steps;
    fewer.erase(fewer.begin() + static_cast<long>(i));
    // A later step's credential number stays valid only if no made token is
    // dropped; replay skips steps whose credential no longer exists.
    auto f = replay(road, fewer);
    if (f) {
      fewer.resize(f->first + 1);
      steps = std::move(fewer);
    } else {
      ++i;
    }
  }
  return steps;
}

// cases drawn runs of steps on the road (or more for a timed budget); a
// failure is shrunk and printed with its seed.
void generate(const Road& road, uint64_t seed, int cases, int steps_per_case) {
  auto gen = testutil::GenFromEnv(seed, cases);
  int creds = 0;
  {
    World probe(road);
    creds = static_cast<int>(probe.creds.size());
  }
  for (uint64_t n = 0; gen.More(n); ++n) {
    std::mt19937_64 rng(gen.seed + n);
    auto steps = draw(rng, creds, steps_per_case);
    auto failed = replay(road, steps);
    if (!failed) continue;
    auto shortest = shrink(road, steps, failed->first);
    std::vector<std::string> said;
    auto last = replay(road, shortest, &said);
    std::ostringstream out;
    out << road.name << ": seed " << gen.seed << " case " << n << " (ORVANEL_GEN_SEED=" << gen.seed << "), "
        << shortest.size() << " steps:\n";
    for (size_t i = 0; i < said.size(); ++i) out << "  " << i + 1 << ". " << said[i] << "\n";
    out << "  → " << (last ? last->second : failed->second);
    FAIL() << out.str();
  }
}

TEST(Credentials, EachAnswerIsWhatTheCredentialAsIssuedMayGet) { generate({.name = "plain HTTP, files"}, 277, 6, 160); }

TEST(Credentials, EachAnswerIsWhatTheCredentialAsIssuedMayGetOverTLS) {
  generate({.name = "HTTPS, files", .tls = true}, 2771, 2, 120);
}

TEST(CredentialsIT, EachAnswerIsWhatTheCredentialAsIssuedMayGetOnTheClickHouseStore) {
  if (!testutil::StandIn()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  generate({.name = "HTTPS, ClickHouse state store", .tls = true, .clickhouse = true}, 2772, 2, 120);
}

// The fixed form of what the generator found: a token used once as a bearer
// and then as the session cookie passed as its owner's whole session.
TEST(Credentials, ATokenAsTheSessionCookieIsRefused) {
  World w;
  const Cred* search = nullptr;
  const Cred* narrow = nullptr;
  for (const auto& c : w.creds) {
    if (c.label == "search token of u-admin") search = &c;
    if (c.label == "narrow token of u-admin") narrow = &c;
  }
  ASSERT_TRUE(search && narrow);
  const auto users = 1, me = 0, make = 4;
  for (const Cred* c : {search, narrow}) {
    for (int i = 0; i < 2; ++i) {
      Step bearer{.cred = 0, .carrier = Carrier::kBearer, .route = me};
      ASSERT_EQ(w.send(bearer, *c, routes()[me], 0).status, 200) << c->label;
      Step cookie{.cred = 0, .carrier = Carrier::kCookie, .route = users};
      EXPECT_EQ(w.send(cookie, *c, routes()[users], 0).status, 401) << c->label << " as a cookie";
      EXPECT_EQ(w.send(cookie, *c, routes()[make], 1).status, 401) << c->label << " making a token as a cookie";
      w.now_ns += absl::ToInt64Nanoseconds(absl::Seconds(30));
    }
  }
}

}  // namespace
}  // namespace orvanel::auth::api
