// The engine's event-collector front: one listener per enabled hec input on
// the input's own address, each request checked (firewall, token, halt,
// memory budget), multi-event bodies rewritten so that no event inherits
// another's fields, and everything accepted handed to Vector's collector
// source for that input on the loopback address.
//
//   auto f = hec::Front::New({.Load = [&] { return store.Inputs(); }});
//   std::jthread t([f](std::stop_token st) { f->Run(base::Context::FromStopToken(st), 10s); });
//   f->Error("web");   // why the input "web" does not listen, or ""
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ingest/input.h"
#include "internal/logx/logx.h"
#include "internal/server/http.h"
#include "internal/server/listener.h"

namespace orvanel::hec {

// The listener firewall as the front asks it. Without one no peer is refused.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Whether the request's client may send to the scope ("input:<id>").
  virtual bool Allow(std::string_view scope, const server::Request& r) = 0;
  // Whether the request came on a connection over the scope's limit.
  virtual bool Busy(const server::Request&) { return false; }
  // The accept hook of one input's listener (its own count of open
  // connections against the scope's limit); empty: every connection is taken.
  virtual std::function<server::Accepted(std::string_view peer)> Listener(std::string_view scope) {
    (void)scope;
    return {};
  }
  // The scope's "tls_min" ("1.2", "1.3" or ""); nullopt when there is no such scope.
  virtual std::optional<std::string> TLSMin(std::string_view scope) = 0;
};

// One hand-over to Vector and its answer.
struct Outbound {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  bool has_body = true;
};
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;         // at most 1 MiB
  bool read_error = false;  // the status came, the body broke off
};
// The HTTP client towards Vector.
class Client {
 public:
  virtual ~Client() = default;
  // A failure means Vector did not answer at all.
  virtual base::Result<Answer> Send(const base::Context& ctx, const Outbound& req) = 0;
  // Whether SendLater is the same exchange without blocking: it runs on io's
  // thread and calls done there; req's body must live until then.
  virtual bool SendsLater() const { return false; }
  virtual void SendLater(boost::asio::io_context& io, const base::Context& ctx, const Outbound& req,
                         std::function<void(base::Result<Answer>)> done) {
    (void)io;
    done(Send(ctx, req));
  }
};
// A keep-alive pool of at most pool idle connections, never through a proxy
// from the environment, each exchange bounded by timeout.
std::shared_ptr<Client> NewClient(size_t pool, std::chrono::milliseconds timeout);

// "host:port" or "[v6 address]:port" into its parts; the port is "80" when
// none is given. False when there is no host.
bool splitHostPort(std::string_view authority, std::string* host, std::string* port);

struct Halt {
  bool halted = false;
  std::string reason;
};

struct Options {
  std::shared_ptr<logx::Logger> Logger;
  std::string CertFile, KeyFile;
  std::function<base::Result<std::vector<ingest::Input>>()> Load;
  std::function<std::string(const ingest::Input&)> Upstream;
  std::shared_ptr<hec::Client> Client;
  std::function<base::Result<server::Listener>(std::string_view network, std::string_view address)> Listen;
  std::shared_ptr<hec::Firewall> Firewall;
  int64_t MemBudget = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::function<hec::Halt()> Halt;
  int HaltRetry = 0;
  // Request workers of each listener; 0: the server's default.
  size_t Workers = 0;
};

// The budget for the host's memory: an eighth of it within 128 to 256 MiB,
// 256 MiB when unknown.
int64_t DefaultMemBudget();
int64_t memBudgetFor(int64_t total);

// Bytes of request bodies held at once, across all requests of a front.
struct memBudget {
  std::mutex mu;
  int64_t used = 0;  // guarded by mu
  int64_t max = 0;
};

// One request's share of the budget, taken in whole MiB; released when the
// lease goes.
class memLease {
 public:
  explicit memLease(memBudget* b) : b_(b) {}
  ~memLease() { release(); }
  memLease(const memLease&) = delete;
  memLease& operator=(const memLease&) = delete;
  bool grow(int64_t n);
  void release();
  // The lease alone passes the whole budget.
  bool tooBig() const { return b_->max < used_; }
  int64_t held() const { return held_; }
  int64_t used() const { return used_; }

 private:
  memBudget* b_;
  int64_t held_ = 0;
  int64_t used_ = 0;
};

// The reads of a body that count against a lease.
inline constexpr base::Kind kErrNoRoom{"hec_no_room",
                                       "hec front: the front holds as many request bytes as its budget allows"};
class leaseReader {
 public:
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
  leaseReader(ReadFn r, memLease* l) : r_(std::move(r)), l_(l) {}
  // Bytes read (0 at the end); kErrNoRoom with the bytes in buf when the
  // lease could not grow by them.
  base::Result<size_t> Read(char* buf, size_t n, size_t* got);

 private:
  ReadFn r_;
  memLease* l_;
};

struct tokenSum {
  std::array<unsigned char, 32> sum{};
  std::optional<base::Time> expires;
};

class Front : public std::enable_shared_from_this<Front> {
 public:
  static std::shared_ptr<Front> New(Options o);
  ~Front();

  // Refreshes at once and then every interval until ctx ends; then Close.
  void Run(const base::Context& ctx, std::chrono::nanoseconds interval);
  void Refresh();
  void Reconcile(const std::vector<ingest::Input>& inputs);
  void Close();
  // Why the input's listener could not start; "" when it listens.
  std::string Error(std::string_view input) const;
  // The request handler of an input's listener into its options, with the
  // requests it answers on the I/O threads (refreshes its token digests).
  void Serve(server::HTTPServerOptions& so, const ingest::Input& in, std::string upstream);

  // The front's own channel id.
  const std::string& channel() const { return channel_; }
  // Whether a token secret admits a request for the input now.
  bool accepts(std::string_view input, std::string_view token, base::Time now) const;
  // Logs that Vector did not answer, at most once a minute per input.
  void upstreamDown(std::string_view input, const base::Error& err);
  // The listen address of a running listener, or "".
  std::string addr(std::string_view input) const;
  const Options& options() const { return o_; }
  memBudget& mem() { return mem_; }

  struct listener;

 private:
  explicit Front(Options o);
  void setTokens(const ingest::Input& in);
  void keepTokens(const std::map<std::string, bool, std::less<>>& live);
  base::Status start(const ingest::Input& in, const std::string& address, const std::string& upstream,
                     const std::string& key);
  void stop(const std::string& id);
  std::string tlsMin(const ingest::Input& in) const;
  std::string certStamp(bool tls) const;

  Options o_;
  std::string channel_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<listener>, std::less<>> listeners_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> errs_;                      // guarded by mu_
  std::map<std::string, std::string, std::less<>> logged_;                    // guarded by mu_
  bool closed_ = false;                                                       // guarded by mu_
  // Apart from mu_, which is held while listeners stop and wait for the
  // requests that log here.
  std::mutex down_mu_;
  std::map<std::string, base::Time, std::less<>> down_;  // guarded by down_mu_
  mutable std::shared_mutex tmu_;
  std::map<std::string, std::vector<tokenSum>, std::less<>> tokens_;  // guarded by tmu_
  memBudget mem_;
};

}  // namespace orvanel::hec
