// What the listener's parts share: the connections' I/O types, the worker
// pool, the lists of open and idle connections, the I/O threads, the
// per-connection TLS state and the server's own (HTTPServer::Impl). Only the
// listener's files include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/context.h"
#include "internal/server/later.h"
#include "internal/server/listener.h"

namespace orvanel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// Connections use their I/O thread's executor type rather than the
// type-erased one: it is one word, not seven, in every socket and timer.
using IoExecutor = asio::io_context::executor_type;
using IoSocket = asio::basic_stream_socket<tcp, IoExecutor>;
using IoTimer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, IoExecutor>;
// Unlimited like Beast's own policy, but counting each read of the socket
// for HTTPServer::Reads.
class CountedReads {
 public:
  explicit CountedReads(std::atomic<uint64_t>* reads) : reads_(reads) {}

 private:
  friend class beast::rate_policy_access;
  size_t available_read_bytes() const noexcept { return std::numeric_limits<size_t>::max(); }
  size_t available_write_bytes() const noexcept { return std::numeric_limits<size_t>::max(); }
  void transfer_read_bytes(size_t) const noexcept { reads_->fetch_add(1, std::memory_order_relaxed); }
  void transfer_write_bytes(size_t) const noexcept {}
  void on_timer() const noexcept {}
  std::atomic<uint64_t>* reads_;
};
using PlainStream = beast::basic_stream<tcp, IoExecutor, CountedReads>;

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

// A set of threads running queued jobs: n of them, plus one for each
// handler that waits long inside a LongWait, so that waits never use up the
// pool (at most kMaxSpare such extra threads; past that a wait holds its
// worker as any handler does).
class WorkerPool {
 public:
  static constexpr size_t kMaxSpare = 1024;

  explicit WorkerPool(size_t n);
  ~WorkerPool() { Stop(); }
  void Post(std::function<void()> fn);
  void Stop();
  // Called on a worker of this pool as a long wait begins; false when the
  // pool is stopping or has no spare threads left.
  bool Park();
  // The request in a long wait is cancelled by CancelWaits until Forget.
  uint64_t Remember(base::Context::CancelCauseFunc cancel);
  void Forget(uint64_t id);
  // Cancels the requests waiting long now (the shutdown's start): their
  // waits would outlast its wait for the requests in progress.
  void CancelWaits(const base::Error& cause);
  void Unpark();

 private:
  void StartLocked();
  void Loop();
  const size_t n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  size_t parked_ = 0;                       // guarded by mu_: threads inside a LongWait
  size_t retiring_ = 0;                     // guarded by mu_: surplus threads told to leave
  std::map<uint64_t, base::Context::CancelCauseFunc> waits_;  // guarded by mu_: requests inside a LongWait
  uint64_t next_wait_ = 0;                                    // guarded by mu_
  std::optional<base::Error> waits_cause_;                    // guarded by mu_: set by CancelWaits
  std::vector<std::thread> threads_;        // guarded by mu_
  std::vector<std::thread> ended_;          // guarded by mu_: left, not yet joined
};

// The context of the request the worker runs, for a LongWait to register.
extern constinit thread_local const base::Context::CancelCauseFunc* current_cancel;

class ConnWriter;

class IdleList;

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  // Moves the read deadline, from any thread.
  virtual void PostDeadline(SteadyClock::time_point t) = 0;
  // From the handler's thread: sends what the writer holds (its head first
  // when first) and waits until it is written; false when it could not be.
  virtual bool SendNow(ConnWriter& w, bool first) = 0;
  // From the handler's thread: its answer is sent when the returned object's
  // Done comes, not when the handler returns.
  virtual std::shared_ptr<Deferred> Defer(std::shared_ptr<ConnWriter> w, std::shared_ptr<Request> req) = 0;
  // Its I/O thread's sweep found it idle past its deadline (it is off the
  // list already).
  virtual void IdleExpired() = 0;
  // Empty once the connection is being destroyed.
  virtual std::shared_ptr<ConnBase> Share() = 0;

  // On the server's list of open connections.
  ConnBase* open_prev = nullptr;
  ConnBase* open_next = nullptr;

  // On an idle list while it waits for its next request.
  IdleList* idle_list = nullptr;
  ConnBase* idle_prev = nullptr;
  ConnBase* idle_next = nullptr;
  SteadyClock::time_point idle_deadline;
};

// Connections waiting under one time-out, in the order they began to wait:
// their deadlines ascend, so a sweep looks only at the front.
class IdleList {
 public:
  ConnBase* Front() const { return head_; }
  void PushBack(ConnBase* c) {
    c->idle_list = this;
    c->idle_prev = tail_;
    c->idle_next = nullptr;
    (tail_ ? tail_->idle_next : head_) = c;
    tail_ = c;
  }
  static void Remove(ConnBase* c) {
    IdleList* l = c->idle_list;
    if (!l) return;
    (c->idle_prev ? c->idle_prev->idle_next : l->head_) = c->idle_next;
    (c->idle_next ? c->idle_next->idle_prev : l->tail_) = c->idle_prev;
    c->idle_list = nullptr;
    c->idle_prev = c->idle_next = nullptr;
  }

 private:
  ConnBase* head_ = nullptr;
  ConnBase* tail_ = nullptr;
};

// One I/O thread: its context, and the idle time-outs of its connections
// kept by one timer that sweeps the lists rather than one timer per
// connection. Deadlines are rounded up to the sweep's grain, so a connection
// is closed at most one grain late and never early.
class IoThread {
 public:
  // The two waits: a new connection for its first request (header
  // time-out), a kept-alive one for its next (idle time-out).
  enum Wait { kFirst = 0, kNext = 1 };

  IoThread(std::chrono::nanoseconds header_timeout, std::chrono::nanoseconds idle_timeout, const base::Context& requests,
           std::atomic<uint64_t>* reads)
      : requests_(requests.WithCancel().first), reads_(reads) {
    auto shortest = std::min(header_timeout, idle_timeout);
    grain_ = std::clamp<SteadyClock::duration>(shortest / 10, std::chrono::milliseconds(1), std::chrono::seconds(1));
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& Context() { return ioc_; }
  IoExecutor Executor() { return ioc_.get_executor(); }
  // The parent of this thread's request contexts, under the server's: a
  // request's context is made and ended without a lock the other I/O threads
  // take.
  const base::Context& Requests() const { return requests_; }

  // A stream for a plain connection's socket as it takes a request; given
  // back when it parks, for the next (a stream and its timers are made once
  // per busy connection, not per request). On this thread only.
  std::unique_ptr<PlainStream> TakeStream(IoSocket socket) {
    if (spare_.empty()) return std::make_unique<PlainStream>(CountedReads(reads_), std::move(socket));
    auto s = std::move(spare_.back());
    spare_.pop_back();
    s->socket() = std::move(socket);
    s->expires_never();
    return s;
  }
  void GiveStream(std::unique_ptr<PlainStream> s) {
    if (spare_.size() < kSpareStreams) spare_.push_back(std::move(s));
  }
  // The server's count of socket reads, which its streams add to.
  std::atomic<uint64_t>* Reads() const { return reads_; }

  // On this thread only.
  void Park(ConnBase* c, Wait wait, SteadyClock::time_point deadline) {
    IdleList::Remove(c);
    c->idle_deadline = deadline;
    lists_[wait].PushBack(c);
    auto at = RoundUp(deadline);
    if (at < sweep_at_) Arm(at);
  }

 private:
  SteadyClock::time_point RoundUp(SteadyClock::time_point t) const {
    auto since = t.time_since_epoch();
    auto n = (since + grain_ - SteadyClock::duration(1)) / grain_;
    return SteadyClock::time_point(n * grain_);
  }
  void Arm(SteadyClock::time_point at) {
    sweep_at_ = at;
    sweep_.expires_at(at);
    sweep_.async_wait([this](beast::error_code ec) {
      if (!ec) Sweep();
    });
  }
  void Sweep() {
    sweep_at_ = SteadyClock::time_point::max();
    auto now = SteadyClock::now();
    auto next = SteadyClock::time_point::max();
    for (auto& l : lists_) {
      while (ConnBase* c = l.Front()) {
        if (c->idle_deadline > now) {
          next = std::min(next, c->idle_deadline);
          break;
        }
        IdleList::Remove(c);
        c->IdleExpired();
      }
    }
    if (next != SteadyClock::time_point::max()) Arm(RoundUp(next));
  }

  // The lists outlive the context: connections still held by its queued
  // handlers leave them as the context is destroyed.
  IdleList lists_[2];
  base::Context requests_;
  std::atomic<uint64_t>* reads_;
  SteadyClock::duration grain_;
  SteadyClock::time_point sweep_at_ = SteadyClock::time_point::max();
  asio::io_context ioc_{1};
  IoTimer sweep_{ioc_.get_executor()};
  static constexpr size_t kSpareStreams = 256;
  std::vector<std::unique_ptr<PlainStream>> spare_;
};

// Per-connection TLS state reachable from OpenSSL's callbacks.
struct TLSConnInfo {
  std::string remote;
  std::vector<std::string> next_protos;
  std::string wire_protos;  // next_protos in ALPN wire form
};

// Asio keeps its verify callback in the SSL app data; ours has its own slot.
int ConnInfoIndex();
// What the handshake settled, for the request: the version, the server
// name, the protocol and the peer's chain.
void FillRequestTLS(SSL* ssl, Request* req);

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  explicit Impl(HTTPServerOptions o)
      : opts(std::move(o)),
        workers(opts.workers ? opts.workers : std::max<size_t>(16, 4 * std::thread::hardware_concurrency())) {}

  HTTPServerOptions opts;
  // One single-threaded context per I/O thread: a connection lives on one
  // and needs no strand; the first also runs the acceptor.
  std::vector<std::unique_ptr<IoThread>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_ioc = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> ssl;
  std::vector<std::thread> io_threads;
  WorkerPool workers;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};  // a shutdown waits for the requests in progress
  std::atomic<size_t> active{0};
  std::atomic<uint64_t> reads{0};  // reads of the connections' sockets
  // Every request's context is a child: ended when the server stops serving
  // before its requests finished.
  std::pair<base::Context, base::Context::CancelFunc> requests = base::Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  ConnBase* conns = nullptr;  // guarded by mu: the open connections, linked through open_next
  size_t conn_count = 0;      // guarded by mu
  bool serve_done = false;                                       // guarded by mu
  base::Status serve_result;                                     // guarded by mu
  std::unique_ptr<asio::steady_timer> accept_retry;

  void Log(std::string_view msg) {
    if (opts.error_log) opts.error_log(msg);
  }
  void Add(ConnBase* c) {
    std::lock_guard lock(mu);
    c->open_next = conns;
    if (conns) conns->open_prev = c;
    conns = c;
    ++conn_count;
  }
  void Remove(ConnBase* c) {
    std::lock_guard lock(mu);
    (c->open_prev ? c->open_prev->open_next : conns) = c->open_next;
    if (c->open_next) c->open_next->open_prev = c->open_prev;
    --conn_count;
  }
  void Enter() { active.fetch_add(1); }
  void Leave() {
    // Only a shutdown waits for the count to reach zero.
    if (active.fetch_sub(1) == 1 && draining.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  void FinishServe(base::Status st) {
    std::lock_guard lock(mu);
    if (serve_done) return;
    serve_done = true;
    serve_result = std::move(st);
    cv.notify_all();
  }

  void SetupTLS();
  void Accept();
  void OnAccept(IoThread* io, IoSocket socket);
  void Stop();
};

}  // namespace orvanel::server
