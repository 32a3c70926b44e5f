/*
 * Holds the outbound settings and sends HTTP requests under them. Manager compiles what its source
 * loads into a const config with its own generation number, and current() hands out that snapshot,
 * reloading it when the source's version changes. For each request the round tripper takes one
 * snapshot, picks a route, applies the allow-list and address checks and passes a Hop to the
 * transport. The client on top repeats this for redirects and decides which headers go along. mu_
 * guards the settings state and ca_mu_ the bundle path, so the path can be read while mu_ is held.
 */
#include "internal/egress/manager.h"

#include <netdb.h>
#include <sys/socket.h>

#include <absl/time/clock.h>
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/egress/allow.h"
#include "internal/egress/policy.h"
#include "internal/egress/transport.h"

namespace orvanel::egress {
namespace {

// The source is asked for its version at most once in this span, so a changed setting can go
// unnoticed for up to two seconds unless Refresh is called.
constexpr absl::Duration kVersionCheck = absl::Seconds(2);
constexpr int kMaxRedirects = 10;

base::Result<std::vector<IP>> SystemResolve(const base::Context&, std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: {}", name, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  std::vector<IP> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      ip.v4 = true;
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Drops duplicates but keeps the resolver's order, which is the order in which addresses are
    // judged later.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

base::Result<std::vector<IP>> Resolve(const base::Context& ctx, std::string_view host) {
  return resolveBounded(ctx, host);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& SystemRootsPath() {
  // Asks libcurl once, on first use, for its built-in bundle path and falls back to the path
  // below. The text is copied into p before the cleanup frees the handle that owns it.
  static const std::string path = [] {
    std::string p = "/etc/ssl/certs/ca-certificates.crt";
    if (CURL* h = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &info) == CURLE_OK && info && *info) p = info;
      curl_easy_cleanup(h);
    }
    return p;
  }();
  return path;
}

// The host of a URL as the transport dials it.
int PortOf(const URL& u) {
  std::string p = u.port.empty() ? defaultPort(u.scheme) : u.port;
  int n = 0;
  for (char c : p) {
    // One character that is not a digit discards what was read so far: "80a" gives the scheme's
    // default port, not 80.
    if (c < '0' || c > '9') return std::atoi(defaultPort(u.scheme).c_str());
    n = n * 10 + (c - '0');
  }
  return n;
}

base::Status checkResolved(const base::Context& ctx, std::string_view host,
                           const std::function<base::Status(const IP&)>& check) {
  // A host passes only when each address it resolves to passes, unlike in dialAddrs, which keeps
  // the good ones: here the proxy makes the connection, and which address it will pick is not
  // known.
  if (auto ip = ParseIP(host, true)) return check(*ip);
  auto addrs = Resolve(ctx, host);
  if (!addrs) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::kOk;  // left to the proxy
  }
  for (const auto& a : *addrs) ORV_CHECK(check(Unmap(a)));
  return base::kOk;
}

}  // namespace

// The system resolver cannot be interrupted, so it runs on a thread of its
// own that may outlive the wait.
base::Result<std::vector<IP>> resolveBounded(const base::Context& ctx, std::string_view host) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::vector<IP>>> result;
  };
  // Owned by both the thread and the caller. A caller that gives up leaves at once, and the thread
  // can still store its result in memory that exists.
  auto shared = std::make_shared<Shared>();
  // Copied, so the thread does not depend on the resolver slot after it has started.
  Resolver fn = resolveAddrs();
  std::thread([shared, fn, ctx, name = std::string(host)] {
    auto r = fn(ctx, name);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The result is looked at before the context, so an answer that has arrived wins over a
  // cancellation. The short waits are there for the context, which does not signal cv; a finished
  // lookup wakes the caller directly.
  while (!shared->result) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    shared->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  return std::move(*shared->result);
}

// Returns the slot by reference: assigning to it replaces the resolver for later lookups in the
// whole process.
Resolver& resolveAddrs() {
  static Resolver r = SystemResolve;
  return r;
}

uint64_t nextGen() {
  static std::mutex mu;
  static uint64_t n = 0;
  std::lock_guard lock(mu);
  // The first number is 1, so the 0 a round tripper starts with matches no config and its first
  // request always sets the generation.
  return ++n;
}

// The first matching header wins. A missing header and an empty one both give an empty string.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// ---- the manager ----

std::string Manager::getenv(std::string_view name) const {
  if (Getenv) return Getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

absl::Time Manager::now() const { return Now ? Now() : absl::Now(); }

std::vector<std::string> Manager::extraHosts() {
  std::function<std::vector<std::string>()> fn;
  {
    std::lock_guard lock(mu_);
    fn = extra_;
  }
  return fn ? fn() : std::vector<std::string>{};
}

std::optional<base::Error> Manager::Use(std::shared_ptr<Source> src) {
  std::lock_guard lock(mu_);
  src_ = std::move(src);
  // Dropping the old config first matters when the new source fails to load: reloadLocked would
  // otherwise keep the settings of the former source.
  cfg_.reset();
  checked_ = absl::InfinitePast();
  reloadLocked();
  return load_err_;
}

// Unlike Use, loads nothing yet: the empty cfg_ makes the next current() do it, and LoadError then
// tells how it went.
void Manager::Install(std::shared_ptr<Source> src) {
  std::lock_guard lock(mu_);
  src_ = std::move(src);
  cfg_.reset();
  load_err_.reset();
}

void Manager::SetAlwaysDirect(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lock(mu_);
  extra_ = std::move(fn);
}

void Manager::OnLoad(std::function<void(const egress::Settings&)> fn) {
  std::lock_guard lock(mu_);
  on_load_ = std::move(fn);
}

void Manager::Refresh() {
  std::lock_guard lock(mu_);
  reloadLocked();
}

std::optional<base::Error> Manager::LoadError() {
  // Brings the state up to date first. current() takes mu_ itself, so it has to return before the
  // lock below.
  current();
  std::lock_guard lock(mu_);
  return load_err_;
}

egress::Settings Manager::Settings() { return current()->settings; }

void Manager::SetCABundle(std::string path) {
  std::lock_guard lock(ca_mu_);
  ca_file_ = std::move(path);
}

std::string Manager::CABundle() const {
  std::lock_guard lock(ca_mu_);
  return ca_file_;
}

std::shared_ptr<const config> Manager::current() {
  std::lock_guard lock(mu_);
  if (!cfg_) {
    reloadLocked();
    return cfg_;
  }
  // Without a source there is no version to compare, so the compiled defaults stay until Use,
  // Install or Refresh.
  if (!src_) return cfg_;
  absl::Time t = now();
  if (t - checked_ < kVersionCheck) return cfg_;
  checked_ = t;
  // A failed reload kept the old settings and their version: the version
  // alone would not show that the store answers again.
  bool failed = load_err_ && !load_err_->Is(kErrPasswordUndecryptable);
  // A password that cannot be decrypted does not count as a failure here, since those settings
  // were installed; other errors cause a new load at each check, at most every two seconds.
  if (failed || src_->Version() != cfg_->version) reloadLocked();
  return cfg_;
}

// The caller holds mu_, also while the source loads and on_load_ runs, so neither may call a
// method that takes mu_. On return cfg_ is always set, which current() relies on.
void Manager::reloadLocked() {
  checked_ = now();
  if (!src_) {
    load_err_.reset();
    cfg_ = compile(DefaultSettings());
    return;
  }
  Loaded l = src_->Load();
  bool password_only = l.err && l.err->Is(kErrPasswordUndecryptable);
  // Keeps the working settings when a reload fails. With no config yet there is nothing to keep,
  // so the settings that came with the error are compiled instead.
  if (l.err && !password_only && cfg_) {
    load_err_ = l.err;
    return;
  }
  load_err_ = l.err;
  // Casting const away is allowed because compile has just made this object as non-const and
  // nobody else holds it yet; once it is in cfg_ it is shared between threads and must not change.
  auto c = std::const_pointer_cast<config>(compile(l.settings));
  c->version = l.version;
  cfg_ = std::move(c);
  if (on_load_ && (!l.err || password_only)) on_load_(l.settings);
}

std::shared_ptr<const config> Manager::compile(const egress::Settings& s) {
  auto c = std::make_shared<config>();
  // Each compile gets a new number, even for equal settings, so a reload makes every round tripper
  // replace its connection pools at its next request.
  c->gen = nextGen();
  c->settings = s;
  c->m = this;
  c->allow_list = std::make_shared<const allowList>(compileAllow(s.Allow));
  c->internal_list = std::make_shared<const internalList>(compileInternal(s.Policy.Internal));
  c->routing.mode = s.Proxy.Mode;
  if (s.Proxy.Mode == "manual" && !s.Proxy.URL.empty()) {
    if (auto u = ParseProxyURL(s.Proxy.URL)) {
      // A separate username replaces both user and password from the proxy URL, even when the
      // separate password is empty.
      if (!s.Proxy.Username.empty()) {
        u->has_user = true;
        u->user = s.Proxy.Username;
        u->has_password = true;
        u->password = s.Proxy.Password;
      }
      c->routing.proxy_url = std::move(*u);
    }
  }
  c->routing.no_proxy = parseNoProxy(s.Proxy.NoProxy, false)->list;
  // These two read the environment and the extra hosts when they are called, so such changes need
  // no reload. They hold a bare pointer to the manager, which must outlive the configs it
  // compiled.
  c->routing.getenv = [this](std::string_view name) { return getenv(name); };
  c->routing.extra = [this] { return extraHosts(); };
  // The configured certificates are added to the base roots and do not replace them. The base file
  // is read only here, so a change to it shows after the next compile. When no certificate comes
  // out of the setting, roots stays empty.
  if (!s.CABundle.empty()) {
    c->bundle = bundleCerts(s.CABundle);
    if (!c->bundle.empty()) {
      std::string file = CABundle();
      std::string base = ReadFile(file.empty() ? SystemRootsPath() : file);
      // Keeps the last line of the base file from running into the first line of the added bundle.
      if (!base.empty() && base.back() != '\n') base.push_back('\n');
      c->roots = base + EncodeBundle(c->bundle);
    }
  }
  return c;
}

Route Manager::RouteOf(std::string_view url) { return current()->routeOf(url); }

void Manager::recordAt(std::string_view purpose, const URL* u, std::string_view via, int status,
                       const base::Error* err) {
  rec_.record(purpose, u, via, status, err, now());
}

void Manager::Record(std::string_view purpose, std::string_view url, std::string_view via, int status,
                     const base::Error* err) {
  // A URL that does not parse is still recorded, with a null URL.
  auto u = ParseURL(url);
  recordAt(purpose, u ? &*u : nullptr, via, status, err);
}

// ---- the round tripper ----

class roundTripper : public RoundTripper {
 public:
  roundTripper(Manager* m, std::string purpose, Options o) : m_(m), purpose_(std::move(purpose)), o_(std::move(o)) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    auto parsed = ParseURL(req.url);
    // Returned without a record, as there is no usable URL to record it under.
    if (!parsed || parsed->host.empty()) {
      return base::Failf("unsupported URL {}", base::Quote(Redact(req.url)));
    }
    const URL& u = *parsed;
    // One snapshot serves the whole request, so a reload in between cannot mix old and new rules.
    auto cfg = m_->current();
    auto routed = cfg->route(u);
    bool proxied = routed && routed->proxy.has_value();
    std::string via = proxied ? "proxy" : "direct";
    auto fail = [&](base::Error err) -> base::Result<Response> {
      m_->recordAt(purpose_, &u, via, 0, &err);
      return base::Fail(std::move(err));
    };
    if (auto st = decide(*cfg, purpose_, u.host); !st) return fail(st.error());
    bool internal = IsInternal(ctx);
    auto pool = transport(cfg, internal);
    if (auto st = precheck(ctx, u, *cfg, proxied, internal, *pool); !st) return fail(st.error());
    // A routing error is held back until here, so a refusal by the allow-list or the policy is
    // reported first. Until then the call counts as direct.
    if (!routed) return fail(routed.error());
    Hop hop;
    hop.req = &req;
    hop.url = &u;
    hop.proxy = routed->proxy;
    hop.dial_host = u.host;
    hop.port = PortOf(u);
    // Only a direct call gets pinned addresses. A proxied one goes out with the host name and an
    // empty list, its target having been judged in precheck.
    if (!proxied) {
      auto pinned = dialAddrs(ctx, *pool, u.host, hop.port);
      if (!pinned) return fail(pinned.error());
      hop.pinned = std::move(*pinned);
    }
    auto resp = Send(*pool, ctx, hop);
    if (!resp) return fail(resp.error());
    // Any response counts as a completed call, a 500 too: the status is recorded, without an
    // error.
    m_->recordAt(purpose_, &u, via, resp->status, nullptr);
    return resp;
  }

  void CloseIdleConnections() override {
    std::lock_guard lock(mu_);
    if (tr_) tr_->CloseIdle();
    if (itr_) itr_->CloseIdle();
  }

 private:
  std::shared_ptr<Pool> transport(const std::shared_ptr<const config>& cfg, bool internal) {
    std::lock_guard lock(mu_);
    // The first request after a reload retires both pools. Requests still running hold their own
    // shared_ptr, so a retired pool lives until the last of them is done.
    if (gen_ != cfg->gen) {
      for (auto* p : {&tr_, &itr_}) {
        if (*p) {
          {
            std::lock_guard plock((*p)->mu);
            (*p)->closed = true;
          }
          (*p)->CloseIdle();
          p->reset();
        }
      }
      gen_ = cfg->gen;
    }
    // Internal calls have a pool of their own, so an ordinary call never picks up a connection
    // opened under the internal mark. The bundle path is read when a pool is built; a later
    // SetCABundle shows only after the next change of generation.
    auto& slot = internal ? itr_ : tr_;
    if (!slot) slot = build(cfg, purpose_, o_, internal, m_->CABundle());
    return slot;
  }

  base::Status precheck(const base::Context& ctx, const URL& u, const config& cfg, bool proxied, bool internal,
                        const Pool& pool) {
    ORV_CHECK(refuseName(cfg, purpose_, u.host));
    // For a direct call dialAddrs judges the addresses, and does so on the very ones that are then
    // dialled.
    if (!proxied) return base::kOk;
    int port = PortOf(u);
    bool literal = ParseIP(u.host).has_value();
    // A name sent to the proxy is looked up here only when the purpose or a guard asks for address
    // checks; a literal address is judged in any case.
    if (!literal && !guarded(purpose_) && !o_.Guard) return base::kOk;
    base::Context bounded = ctx.WithTimeout(std::chrono::seconds(3));
    auto st = checkResolved(bounded, u.host, [&](const IP& ip) -> base::Status {
      ORV_CHECK(guardAddr(cfg, purpose_, o_.Guard, ip));
      return enforce(cfg, purpose_, u.host, ip, port, internal);
    });
    (void)pool;
    // Tells this method's own three seconds from the caller's deadline. Running out of the former
    // is treated like a failed lookup and left to the proxy; when ctx itself has ended, the error
    // stands.
    if (!st && st.error().Is(base::kDeadlineExceeded) && !ctx.Done()) return base::kOk;
    return st;
  }

  // The addresses a direct call may connect to: each one the resolver gives,
  // judged; only those that pass are handed to the transport.
  base::Result<std::vector<IP>> dialAddrs(const base::Context& ctx, const Pool& pool, const std::string& host,
                                          int port) {
    std::vector<IP> addrs;
    if (auto ip = ParseIP(host, true)) {
      addrs.push_back(*ip);
    } else {
      auto r = Resolve(ctx, host);
      if (!r) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        return base::Fail(r.error().WithMessage("dial tcp: " + r.error().message()));
      }
      for (const auto& a : *r) addrs.push_back(Unmap(a));
    }
    std::vector<IP> allowed;
    std::optional<base::Error> first;
    for (const auto& a : addrs) {
      if (auto st = judgeDial(pool, host, a, port); !st) {
        // A refused address does not end the call while another one passes. The first refusal is
        // kept for the case that none does.
        if (!first) first = st.error();
        continue;
      }
      allowed.push_back(a);
    }
    if (allowed.empty()) {
      // Nothing allowed and nothing refused means the resolver gave an empty list.
      if (!first) return base::Failf("dial tcp: lookup {}: no such host", host);
      // A host with a colon is an IPv6 literal and needs brackets to set it off from the port: ::1
      // and 443 become [::1]:443.
      std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      return base::Fail(first->WithMessage(fmt::format("dial tcp {}:{}: {}", target, port, first->message())));
    }
    return allowed;
  }

  // Not owned: the manager must outlive its round trippers.
  Manager* const m_;
  const std::string purpose_;
  const Options o_;
  std::mutex mu_;
  std::shared_ptr<Pool> tr_;   // guarded by mu_
  std::shared_ptr<Pool> itr_;  // guarded by mu_
  uint64_t gen_ = 0;           // guarded by mu_
};

std::shared_ptr<RoundTripper> Manager::Transport(std::string purpose, Options o) {
  return std::make_shared<roundTripper>(this, std::move(purpose), std::move(o));
}

// ---- the client ----

namespace {

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && EqualFoldASCII(a.host, b.host) &&
         (a.port.empty() ? defaultPort(a.scheme) : a.port) == (b.port.empty() ? defaultPort(b.scheme) : b.port);
}

// A query parameter's name, decoded as a form decodes it; a broken escape
// keeps its text.
std::string paramName(std::string_view part) {
  // A part without '=' is all name, since find then gives npos. Decoding matters for the
  // comparison: "to%6Ben=x" has to match "token".
  std::string_view raw = part.substr(0, part.find('='));
  return QueryUnescape(raw).value_or(std::string(raw));
}

// text (u written out) without the query parameters named in names; as it
// stands when it has none of them.
std::string withoutParams(const std::string& text, URL u, const std::vector<std::string>& names) {
  std::string kept;
  bool dropped = false;
  // With names holding "token", "a=1&token=x&b=2" becomes "a=1&b=2". Parts that stay keep their
  // original escapes.
  for (auto part : SplitBy(u.query, '&')) {
    if (std::find(names.begin(), names.end(), paramName(part)) != names.end()) {
      dropped = true;
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += part;
  }
  if (!dropped) return text;
  u.query = std::move(kept);
  return u.String();
}

// Location resolved against the URL it came from.
std::optional<std::string> ResolveLocation(const URL& base, std::string_view location) {
  if (location.empty()) return std::nullopt;
  auto abs = ParseURL(location);
  if (!abs) return std::nullopt;  // not a URL at all, not a relative path either
  if (!abs->scheme.empty()) return std::string(location);
  std::string origin = base.scheme + "://" + base.HostPort();
  // Has to come before the test for a single slash, which would also match and take the host for a
  // path.
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  // The directory of the current path, up to its last slash: from /a/b, "c" leads to /a/c, while
  // "?q=1" stays on /a/b.
  std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  if (location.starts_with("?")) return origin + (base.path.empty() ? "/" : base.path) + std::string(location);
  return origin + dir + std::string(location);
}

// Follows redirects in one of two ways. With a RedirectPolicy, each hop's headers are rebuilt from
// the first request; without one, the headers are carried along, lose their credentials on a
// change of origin and then go to check_, if it is set.
class client : public HttpClient {
 public:
  client(std::shared_ptr<RoundTripper> rt, std::chrono::milliseconds timeout, RedirectCheck check = nullptr,
         std::optional<RedirectPolicy> policy = std::nullopt)
      : rt_(std::move(rt)), timeout_(timeout), check_(std::move(check)), policy_(std::move(policy)) {}

  base::Result<Response> Do(const base::Context& outer, const Request& first) override {
    // One timeout covers the whole chain of redirects, not each hop.
    base::Context ctx = timeout_.count() > 0 ? outer.WithTimeout(timeout_) : outer;
    Request req = first;
    auto origin = ParseURL(first.url);
    // hop is the number of redirects followed so far. At the first redirect check_ therefore sees
    // 0, while the policy's Check sees 1.
    for (int hop = 0;; ++hop) {
      auto resp = rt_->RoundTrip(ctx, req);
      if (!resp) {
        // Cancellation and timeout are returned without the URL wrapping, preferably as the
        // context's own error.
        if (resp.error().Is(base::kCanceled) || resp.error().Is(base::kDeadlineExceeded)) {
          return base::Fail(ctx.Err().message().empty() ? resp.error() : ctx.Err());
        }
        return base::Fail(WrapURLError(req.method, req.url, resp.error()));
      }
      int s = resp->status;
      bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      std::string location = resp->Header("Location");
      // A redirect status without a Location is handed to the caller as the final answer, as is
      // any other status such as 304.
      if (!redirect || location.empty()) {
        resp->url = req.url;
        return resp;
      }
      auto from = ParseURL(req.url);
      auto next_url = from ? ResolveLocation(*from, location) : std::nullopt;
      auto to = next_url ? ParseURL(*next_url) : base::Result<URL>(base::Fail("no URL"));
      if (!to || to->host.empty()) {
        return base::Fail(WrapURLError(req.method, req.url,
                                       base::Error(fmt::format("failed to parse Location header {}", base::Quote(location)))));
      }
      // With a policy only its Check limits the number of hops. The cap of ten is for clients
      // without one: the tenth redirect is followed, the eleventh refused.
      if (policy_) {
        if (policy_->Check) {
          if (auto st = policy_->Check(hop + 1, *from, *to); !st)
            return base::Fail(WrapURLError(req.method, *next_url, st.error()));
        }
      } else if (hop + 1 > kMaxRedirects) {
        return base::Fail(WrapURLError(req.method, *next_url, base::Error("stopped after 10 redirects")));
      }
      // These statuses turn a POST into a GET without a body, so the headers describing the body
      // go too. 307 and 308 repeat the method and body, and HEAD stays HEAD.
      if ((s == 301 || s == 302 || s == 303) && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        std::erase_if(req.headers, [](const auto& h) {
          return EqualFoldASCII(h.first, "Content-Type") || EqualFoldASCII(h.first, "Content-Length");
        });
      }
      if (policy_) {
        // Bound headers are judged against the first origin on every hop, so
        // a hop back to it gets them again.
        bool home = origin && (policy_->SameHost ? EqualFoldASCII(origin->host, to->host) : SameOrigin(*origin, *to));
        // Compared with the first request because the headers are copied from it again on each
        // hop: after a POST has become a GET, its content headers must be left out every time.
        bool to_get = req.method != first.method;
        auto bound = [&](const std::string& name) {
          if (EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Cookie") ||
              EqualFoldASCII(name, "Cookie2") || EqualFoldASCII(name, "Proxy-Authorization"))
            return true;
          for (const auto& b : policy_->Bound)
            if (EqualFoldASCII(name, b)) return true;
          return false;
        };
        req.headers.clear();
        for (const auto& h : first.headers) {
          if (!home && bound(h.first)) continue;
          if (to_get && (EqualFoldASCII(h.first, "Content-Type") || EqualFoldASCII(h.first, "Content-Length")))
            continue;
          req.headers.push_back(h);
        }
        // Away from home the bound query parameters are cut from the redirect's target, so the URL
        // cannot carry what the headers leave out.
        req.url = home || policy_->BoundQuery.empty() ? *next_url : withoutParams(*next_url, *to, policy_->BoundQuery);
        continue;
      }
      // Credentials go only to the origin they were given for.
      if (!SameOrigin(*from, *to)) {
        std::erase_if(req.headers, [](const auto& h) {
          return EqualFoldASCII(h.first, "Authorization") || EqualFoldASCII(h.first, "Cookie") ||
                 EqualFoldASCII(h.first, "Cookie2") || EqualFoldASCII(h.first, "WWW-Authenticate") ||
                 EqualFoldASCII(h.first, "Proxy-Authorization");
        });
      }
      req.url = *next_url;
      // Runs last, on the request as it would be sent, so the headers it sets are the ones that go
      // out.
      if (check_) {
        if (auto st = check_(hop, first, req); !st) {
          return base::Fail(WrapURLError(first.method, req.url, st.error()));
        }
      }
    }
  }

 private:
  std::shared_ptr<RoundTripper> rt_;
  std::chrono::milliseconds timeout_;
  RedirectCheck check_;
  std::optional<RedirectPolicy> policy_;
};

}  // namespace

std::shared_ptr<HttpClient> NewClient(std::shared_ptr<RoundTripper> rt, std::chrono::milliseconds timeout,
                                      RedirectCheck check) {
  return std::make_shared<client>(std::move(rt), timeout, std::move(check));
}

// Passes no RedirectCheck, since the policy branch of Do continues the loop before check_ would be
// reached.
std::shared_ptr<HttpClient> NewClient(std::shared_ptr<RoundTripper> rt, std::chrono::milliseconds timeout,
                                      RedirectPolicy p) {
  return std::make_shared<client>(std::move(rt), timeout, nullptr, std::move(p));
}

// Has neither check nor policy, so the cap of ten and the removal of credentials between origins
// apply.
std::shared_ptr<HttpClient> Manager::Client(std::string purpose, std::chrono::milliseconds timeout) {
  return std::make_shared<client>(Transport(std::move(purpose)), timeout);
}

}  // namespace orvanel::egress
