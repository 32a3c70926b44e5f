// The egress manager: the outbound settings in force, compiled once per
// generation, and the round trippers through which every outbound HTTP call
// is routed, judged, sent and recorded. A zero Manager works (defaults, the
// proxy of the environment); a process has one, Default().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/blocks.h"
#include "internal/egress/ca.h"
#include "internal/egress/outcome.h"
#include "internal/egress/policy.h"
#include "internal/egress/route.h"
#include "internal/egress/settings.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::egress {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Above 0: the response body is read to at most this many bytes; a longer
  // one ends the transfer there, with Response::cut set.
  size_t max_body = 0;
  // A streamed body, in place of body: read into buf up to n bytes at a time,
  // giving the count (0 at the end) or the error that ends the call;
  // body_size bytes in all.
  std::function<base::Result<size_t>(char* buf, size_t n)> body_reader;
  int64_t body_size = 0;
  // A streamed answer: each piece of the body as it arrives, with the status
  // and headers already read, in place of Response::body; an error ends the
  // call with it.
  std::function<base::Status(const Response& head, std::string_view piece)> sink;
  // A streamed call asks for no content coding: its bytes come as stored,
  // unless decoded is set, when gzip is asked for and inflated as for a
  // plain call, and the sink sees the inflated bytes.
  bool decoded = false;
  bool streamed() const { return body_reader != nullptr || sink != nullptr; }
};

struct Response {
  int status = 0;
  std::string status_text;  // the status line after the version, as "503 Service Unavailable"
  Headers headers;          // names as the peer sent them
  std::string body;
  bool cut = false;  // the body went on past the request's max_body
  std::string url;   // the address that gave this answer, after any redirects (set by HttpClient)
  // The first header of that name, compared without regard to case; "" if none.
  std::string Header(std::string_view name) const;
};

// An HTTP client: follows up to 10 redirects itself, each hop a request of
// its own (routed, judged and recorded again).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request; a transport failure or refusal is an error, any HTTP
  // status is a response.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

// Asked before each redirect is followed, with the count of redirects already
// followed, the request as the caller made it and the next one (the client's
// own rules applied), which it may change; an error stops the walk.
using RedirectCheck = std::function<base::Status(int followed, const Request& first, Request& next)>;

// One request, no redirect followed.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// A client over any round tripper (TransportWith's, say), each redirect asked
// of check when one is given.
std::shared_ptr<HttpClient> NewClient(std::shared_ptr<RoundTripper> rt, std::chrono::milliseconds timeout,
                                      RedirectCheck check = nullptr);

struct Options {
  // Judges every address the call would connect to, before the address
  // policy; also makes a proxied call's target be resolved and judged here.
  std::function<base::Status(const IP&)> Guard;
  int MaxIdleConnsPerHost = 0;                           // 0: 2
  std::chrono::milliseconds ResponseHeaderTimeout{0};    // 0: none
  std::chrono::milliseconds TLSHandshakeTimeout{0};      // 0: 10 s
};

// How a client walks redirects, for callers with stricter rules than the
// default ten hops. Check is asked before each hop (1 for the first
// redirect); an error refuses it. The headers named in Bound, and
// Authorization and Cookie, go only to the first request's origin (scheme,
// host, port): dropped on a hop elsewhere, sent again on a hop back. With
// SameHost they go to the first request's host at any port and in any case.
// The query parameters named in BoundQuery are taken out of the URL of a hop
// off that host (or origin): a Location that repeats the request's query
// hands them on otherwise.
struct RedirectPolicy {
  std::function<base::Status(int hop, const URL& from, const URL& to)> Check;
  std::vector<std::string> Bound;
  std::vector<std::string> BoundQuery;
  bool SameHost = false;
};

// A client over rt that follows redirects under p.
std::shared_ptr<HttpClient> NewClient(std::shared_ptr<RoundTripper> rt, std::chrono::milliseconds timeout,
                                      RedirectPolicy p);

class Manager;
struct TestResult;

// One compiled settings generation; never changed once built.
struct config {
  uint64_t gen = 0;
  std::string version;
  egress::Settings settings;
  Routing routing;
  std::vector<Certificate> bundle;
  std::string roots;  // PEM: the base roots and the bundle; empty without a usable bundle
  Manager* m = nullptr;
  std::shared_ptr<const allowList> allow_list;
  std::shared_ptr<const internalList> internal_list;

  const allowList& allowed() const;
  const internalList& internals() const;

  base::Result<Routed> route(const URL& u) const { return egress::route(routing, u); }
  Route routeOf(std::string_view url) const { return egress::routeOf(routing, url); }
};

// The name resolver of every check and dial: all IPv4 and IPv6 addresses of
// a name. Replaceable (tests give names two addresses).
using Resolver = std::function<base::Result<std::vector<IP>>(const base::Context&, std::string_view host)>;
Resolver& resolveAddrs();
// resolveAddrs bounded by the context, even when the resolver itself is not.
base::Result<std::vector<IP>> resolveBounded(const base::Context& ctx, std::string_view host);
// The next generation number, process-wide, from 1.
uint64_t nextGen();

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes src the source and loads at once; the load error (what could be
  // read applies either way).
  std::optional<base::Error> Use(std::shared_ptr<Source> src);
  // Makes src the source; nothing is read until the first call.
  void Install(std::shared_ptr<Source> src);
  void SetAlwaysDirect(std::function<std::vector<std::string>()> fn);
  void OnLoad(std::function<void(const egress::Settings&)> fn);
  void Refresh();
  std::optional<base::Error> LoadError();
  egress::Settings Settings();
  // The settings in force; asks the source's version at most every 2 s.
  std::shared_ptr<const config> current();
  // Compiles settings without putting them in force.
  std::shared_ptr<const config> compile(const egress::Settings& s);

  // One GET through the settings in force (with the address policy of the
  // purpose, by default the engine's own calls'), or through s unsaved;
  // never fails (see test.h).
  TestResult Test(const base::Context& ctx, std::string_view url, std::string_view purpose = "test");
  TestResult TestSettings(const base::Context& ctx, std::string_view url, const egress::Settings& s);

  std::shared_ptr<RoundTripper> Transport(std::string purpose, Options o = {});
  std::shared_ptr<HttpClient> Client(std::string purpose, std::chrono::milliseconds timeout);
  Route RouteOf(std::string_view url);

  std::vector<Outcome> Outcomes() const { return rec_.Outcomes(); }
  std::optional<Outcome> Last(std::string_view purpose, std::string_view host) const {
    return rec_.Last(purpose, host);
  }
  void Record(std::string_view purpose, std::string_view url, std::string_view via, int status,
              const base::Error* err);

  // The roots outbound TLS trusts besides the settings' bundle: this PEM file
  // instead of the system's (empty: the system's).
  void SetCABundle(std::string path);
  std::string CABundle() const;

  std::vector<std::string> extraHosts();
  std::string getenv(std::string_view name) const;
  absl::Time now() const;

  // The allow-list and the address policy.
  base::Status Check(std::string_view purpose, std::string_view hostport);
  Verdict Judge(const base::Context& ctx, std::string_view purpose, std::string_view hostport, bool internal);
  bool Allows(const Allow& a, std::string_view host);
  bool AllowedNow(std::string_view host);
  std::vector<HostBlocks> Blocks() const;
  HostBlocks BlocksFor(std::string_view host) const;
  std::vector<HostBlocks> PolicyBlocks() const;
  void SetLogger(std::shared_ptr<logx::Logger> l);
  void SetProtectedPorts(std::function<Ports()> fn);
  bool owns(const IP& addr, int port);
  void noteAllowBlock(std::string_view purpose, std::string_view host, bool would);
  void notePolicyBlock(std::string_view purpose, std::string_view addr, std::string_view rule, bool would);

  // Set, when at all, before the manager is used.
  std::function<std::string(std::string_view)> Getenv;
  std::function<absl::Time()> Now;

 private:
  void reloadLocked();
  void recordAt(std::string_view purpose, const URL* u, std::string_view via, int status, const base::Error* err);
  friend class roundTripper;

  mutable std::mutex mu_;
  std::shared_ptr<Source> src_;                               // guarded by mu_
  std::shared_ptr<const config> cfg_;                         // guarded by mu_
  absl::Time checked_ = absl::InfinitePast();                 // guarded by mu_
  std::optional<base::Error> load_err_;                       // guarded by mu_
  std::function<std::vector<std::string>()> extra_;           // guarded by mu_
  std::function<void(const egress::Settings&)> on_load_;      // guarded by mu_
  mutable std::mutex ca_mu_;
  std::string ca_file_;  // guarded by ca_mu_
  recorder rec_;

  blockStats allow_stats_, policy_stats_;
  blockLog allow_log_{false}, policy_log_{true};

  std::mutex own_mu_;
  std::function<Ports()> ports_fn_;  // guarded by own_mu_
  absl::Time own_at_;                // guarded by own_mu_; zero forces a refresh
  bool own_fresh_ = false;           // guarded by own_mu_
  std::set<int> own_local_, own_node_;  // guarded by own_mu_
  std::set<IP, IPLess> own_addrs_;      // guarded by own_mu_
};

// A context whose calls go to a configured internal service.
inline base::Context Internal(const base::Context& ctx) { return ctx.WithInternal(); }
inline bool IsInternal(const base::Context& ctx) { return ctx.Internal(); }

}  // namespace orvanel::egress
