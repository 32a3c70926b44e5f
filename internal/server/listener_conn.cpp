#include "internal/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/text.h"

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

// ---- Listener ----

namespace {
using base::ErrnoText;
}  // namespace

base::Result<Listener> Listener::Listen(std::string_view address) {
  std::string host, port;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", address);
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("listen tcp {}: {}", address, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return base::Failf("listen tcp {}: socket: {}", address, ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return base::Failf("listen tcp {}: bind: {}", address, ErrnoText(e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  std::string bound;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    bound = fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    bound = fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  return Listener(fd, bound);
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    addr_ = std::move(o.addr_);
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- certificates ----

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

namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, ErrnoText(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<Certificate> Certificate::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto impl = std::make_shared<Impl>();
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  impl->leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (!impl->leaf) {
    BIO_free(cb);
    return base::Fail("tls: failed to find any PEM data in certificate input");
  }
  impl->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, extra);
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  impl->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!impl->key) {
    ERR_clear_error();
    return base::Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  Certificate c;
  c.impl = std::move(impl);
  return c;
}

base::Result<Certificate> Certificate::LoadFiles(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return std::unexpected(key.error());
  return FromPEM(*cert, *key);
}

// ---- the server ----

namespace {

// A set of threads running queued jobs: n of them, plus one for each
// handler that waits long inside a LongWait, so that waits never use up the
// pool (at most kMaxSpare such extra threads; past that a wait holds its
// worker as any handler does).
class WorkerPool;
thread_local WorkerPool* current_pool = nullptr;
// The context of the request the worker runs, for a LongWait to register.
thread_local const base::Context::CancelCauseFunc* current_cancel = nullptr;

class WorkerPool {
 public:
  static constexpr size_t kMaxSpare = 1024;

  explicit WorkerPool(size_t n) : n_(n) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) StartLocked();
  }
  ~WorkerPool() { Stop(); }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    // A wait beginning while this runs starts no thread (Park refuses once
    // stopped), so the rounds end.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
        for (auto& t : ended_) threads.push_back(std::move(t));
        ended_.clear();
      }
      if (threads.empty()) return;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  }
  // Called on a worker of this pool as a long wait begins; false when the
  // pool is stopping or has no spare threads left.
  bool Park() {
    std::lock_guard lock(mu_);
    if (stopped_ || parked_ >= kMaxSpare) return false;
    ++parked_;
    // The pool keeps n threads free for other requests.
    if (threads_.size() - parked_ - retiring_ < n_) StartLocked();
    return true;
  }
  // The request in a long wait is cancelled by CancelWaits until Forget.
  uint64_t Remember(base::Context::CancelCauseFunc cancel) {
    std::optional<base::Error> late;
    {
      std::lock_guard lock(mu_);
      if (!waits_cause_) {
        waits_[++next_wait_] = std::move(cancel);
        return next_wait_;
      }
      late = waits_cause_;
    }
    // Begun after CancelWaits: cancelled at once.
    cancel(*late);
    return 0;
  }
  void Forget(uint64_t id) {
    std::lock_guard lock(mu_);
    waits_.erase(id);
  }
  // Cancels the requests waiting long now (the shutdown's start): their
  // waits would outlast its wait for the requests in progress.
  void CancelWaits(const base::Error& cause) {
    std::vector<base::Context::CancelCauseFunc> fns;
    {
      std::lock_guard lock(mu_);
      waits_cause_ = cause;
      for (const auto& [id, fn] : waits_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn(cause);
  }
  void Unpark() {
    {
      std::lock_guard lock(mu_);
      --parked_;
      if (stopped_ || threads_.size() - parked_ - retiring_ <= n_) return;
      ++retiring_;
    }
    cv_.notify_one();
  }

 private:
  void StartLocked() {
    for (auto& t : ended_) t.join();
    ended_.clear();
    threads_.emplace_back([this] { Loop(); });
  }
  void Loop() {
    current_pool = this;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || retiring_ > 0 || !jobs_.empty(); });
        if (retiring_ > 0 && !stopped_) {
          // A surplus thread leaves; the next start or Stop joins it.
          --retiring_;
          auto me = std::this_thread::get_id();
          for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() != me) continue;
            ended_.push_back(std::move(*it));
            threads_.erase(it);
            break;
          }
          return;
        }
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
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
int ConnInfoIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TLSConnInfo* ConnInfo(SSL* ssl) { return static_cast<TLSConnInfo*>(SSL_get_ex_data(ssl, ConnInfoIndex())); }

std::string WireProtos(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

std::string HostOf(const tcp::endpoint& ep) { return ep.address().to_string(); }

std::string AddrOf(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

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

namespace {

// The response a handler builds: held whole and sent when the handler
// returns, unless the handler flushes; from the first Flush on it goes out as
// it is written, through the connection's I/O thread.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(std::shared_ptr<ConnBase> conn) : conn_(std::move(conn)) { header_.Reserve(16); }
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (failed_) return base::Fail(kErrClientGone);
    body_.append(data);
    if (streaming_ && body_.size() >= kStreamChunk) {
      if (auto st = Flush(); !st) return base::Fail(st.error());
    }
    return data.size();
  }
  bool SetReadDeadline(SteadyClock::time_point t) override {
    conn_->PostDeadline(t);
    return true;
  }
  base::Status Flush() override {
    if (inline_) return base::Fail(kErrNoStreaming);  // the I/O thread itself: nothing to wait on
    if (failed_) return base::Fail(kErrClientGone);
    if (!wrote_) WriteHeader(200);
    bool first = !streaming_;
    streaming_ = true;
    if (!first && body_.empty()) return base::kOk;
    if (!conn_->SendNow(*this, first)) {
      failed_ = true;
      return base::Fail(kErrClientGone);
    }
    return base::kOk;
  }

  // Above this much written and not sent, a streaming answer sends it.
  static constexpr size_t kStreamChunk = 256 * 1024;

  Headers header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
  bool streaming_ = false;  // the head has gone out
  bool chunked_ = false;    // set with the head
  bool failed_ = false;     // a send failed: the client has gone
  bool inline_ = false;     // served on the I/O thread

 private:
  std::shared_ptr<ConnBase> conn_;
};

// Room for one asynchronous operation inside the object that waits on it;
// an operation that does not fit, or a second one, goes to the heap.
struct Room {
  static constexpr size_t kBytes = 112;
  alignas(std::max_align_t) unsigned char bytes[kBytes];
  bool used = false;
};

template <class T>
class RoomAllocator {
 public:
  using value_type = T;
  explicit RoomAllocator(Room* room) : room_(room) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& o) : room_(o.room_) {}
  T* allocate(size_t n) {
    if (!room_->used && n * sizeof(T) <= Room::kBytes && alignof(T) <= alignof(std::max_align_t)) {
      room_->used = true;
      return reinterpret_cast<T*>(room_->bytes);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (reinterpret_cast<unsigned char*>(p) == room_->bytes) {
      room_->used = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const RoomAllocator<U>& o) const {
    return room_ == o.room_;
  }

 private:
  template <class U>
  friend class RoomAllocator;
  Room* room_;
};

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kTLS = !std::is_same_v<Stream, PlainStream>;

 public:
  // A TLS connection holds its stream throughout.
  Conn(HTTPServer::Impl* srv, IoThread* io, Stream stream, std::string remote)
    requires kTLS
      : srv_(srv), io_(io), stream_(std::make_unique<Stream>(std::move(stream))), remote_(std::move(remote)) {}
  // A plain one starts with its bare socket, parked until it has a request.
  Conn(HTTPServer::Impl* srv, IoThread* io, IoSocket socket, std::string remote)
    requires(!kTLS)
      : srv_(srv), io_(io), parked_(std::move(socket)), remote_(std::move(remote)) {}
  ~Conn() override {
    Release();
    IdleList::Remove(this);  // when destroyed with its context, waiting
    if (in_request_) srv_->Leave();
    srv_->Remove(this);
  }

  // Before Start: what the accept hook decided.
  void Admit(bool busy, std::function<void()> release) {
    busy_ = busy;
    release_ = std::move(release);
  }

  void Start() {
    start_ = SteadyClock::now();
    if constexpr (kTLS) {
      tls_.remote = remote_;
      SSL_set_ex_data(S().native_handle(), ConnInfoIndex(), &tls_);
      Lowest().expires_after(srv_->opts.read_header_timeout);
      S().async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) {
                                  self->srv_->Log(fmt::format("http: TLS handshake error from {}: {}", self->remote_,
                                                              ec.message()));
                                  self->Close();
                                  return;
                                }
                                self->WaitRequest();
                              });
    } else {
      // Reads and writes that can be done at once are done in place (idle
      // waits, answers that fit the socket's buffer).
      beast::error_code ec;
      Socket().non_blocking(true, ec);
      if (ec) {
        Close();
        return;
      }
      WaitRequest();
    }
  }

  IoExecutor Executor() { return io_->Executor(); }

  void PostDeadline(SteadyClock::time_point t) override {
    // A handler on the I/O thread reads its body before a posted job runs.
    if (inline_) {
      deadline_ = t;
      return;
    }
    asio::post(Executor(), [self = this->shared_from_this(), t] { self->deadline_ = t; });
  }

  void CloseIfIdle() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (!self->in_request_) self->Close();
    });
  }

  void IdleExpired() override {
    idle_wait_ = false;
    after_watch_ = false;
    Close();
  }

  std::shared_ptr<ConnBase> Share() override { return this->weak_from_this().lock(); }

 private:
  // Only while the connection has its stream (always, for TLS).
  Stream& S() { return *stream_; }
  PlainStream& Lowest() { return beast::get_lowest_layer(*stream_); }
  // The socket, parked or in the stream.
  IoSocket& Socket() {
    if constexpr (!kTLS) {
      if (!stream_) return parked_;
    }
    return Lowest().socket();
  }

  void Release() {
    if (auto r = std::move(release_)) {
      release_ = nullptr;
      r();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Release();
    IdleList::Remove(this);
    idle_wait_ = false;
    after_watch_ = false;
    if (cancel_) cancel_(base::Error(kErrClientGone));
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    if (stream_) {
      Lowest().close();
    } else {
      Socket().close(ec);
    }
  }

  // Ends our side and waits a moment before closing: a client still
  // sending a body we did not take would otherwise get a reset in place of
  // the answer already written.
  void Linger() {
    if (closed_) return;
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    auto t = std::make_shared<IoTimer>(Executor(), std::chrono::milliseconds(500));
    t->async_wait([self = this->shared_from_this(), t](beast::error_code) { self->Close(); });
  }

  void SetActive(bool on) {
    if (on == in_request_) return;
    in_request_ = on;
    if (on) {
      srv_->Enter();
    } else {
      srv_->Leave();
    }
  }

  // Waits for the first byte of the next request: the header time-out for a
  // new connection, the idle time-out between requests.
  void WaitRequest() {
    SetActive(false);
    if (srv_->shutting_down.load() || closed_) {
      Close();
      return;
    }
    if (buf_.size() > 0) {
      request_start_ = SteadyClock::now();
      ReadHeader();
      return;
    }
    // Idle connections keep as little as possible: no parser, and a small
    // buffer for the first bytes of the next request.
    parser_.reset();
    buf_.shrink_to_fit();
    bool first = served_ == 0;
    if constexpr (!kTLS) {
      WaitReadable(first);
      return;
    }
    if (first) {
      Lowest().expires_at(start_ + srv_->opts.read_header_timeout);
    } else {
      Lowest().expires_after(srv_->opts.idle_timeout);
    }
    S().async_read_some(buf_.prepare(512), [self = this->shared_from_this(), first](beast::error_code ec,
                                                                                    size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->buf_.commit(n);
      self->request_start_ = first ? self->start_ : SteadyClock::now();
      self->ReadHeader();
    });
  }

  // A plain connection waits for its next request as its bare socket: no
  // stream, buffer or parser; readiness first, then a read of what has come.
  // Its time-out is kept by its thread's sweep.
  void WaitReadable(bool first) {
    if constexpr (!kTLS) {
      if (stream_) {
        parked_ = std::move(Lowest().socket());
        io_->GiveStream(std::move(stream_));
      }
      io_->Park(this, first ? IoThread::kFirst : IoThread::kNext,
                first ? start_ + srv_->opts.read_header_timeout : SteadyClock::now() + srv_->opts.idle_timeout);
      idle_wait_ = true;
      AwaitData(first);
    }
  }

  void AwaitData(bool first) {
    if constexpr (!kTLS) {
      auto on_ready = [self = this->shared_from_this(), first](beast::error_code ec) {
        if (!self->idle_wait_) return;  // closed meanwhile
        size_t n = 0;
        // The socket is non-blocking (see Start): a wake-up with nothing to
        // read waits on under the same deadline.
        if (!ec) {
          self->io_->Reads()->fetch_add(1, std::memory_order_relaxed);
          n = self->parked_.read_some(self->buf_.prepare(512), ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          self->buf_.shrink_to_fit();
          self->AwaitData(first);
          return;
        }
        self->idle_wait_ = false;
        IdleList::Remove(self.get());
        if (ec) {
          self->Close();
          return;
        }
        self->buf_.commit(n);
        self->stream_ = self->io_->TakeStream(std::move(self->parked_));
        self->request_start_ = first ? self->start_ : SteadyClock::now();
        self->ReadHeader();
      };
      parked_.async_wait(tcp::socket::wait_read, asio::bind_allocator(RoomAllocator<void>(&wait_room_), on_ready));
    }
  }

  void ReadHeader() {
    SetActive(true);
    parser_ = std::make_unique<http::request_parser<http::string_body>>();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes + 4096));
    parser_->body_limit(boost::none);
    body_room_ = 0;
    deadline_ = request_start_ + srv_->opts.read_timeout;
    ParseHeader();
  }

  // Parses what the buffer holds; reads more only when the header is not
  // complete yet (most requests arrive in one read).
  void ParseHeader() {
    for (;;) {
      beast::error_code ec = http::error::need_more;
      if (buf_.size() > 0) {
        ec = {};
        size_t n = parser_->put(buf_.data(), ec);
        buf_.consume(n);
      }
      if (ec == http::error::need_more) break;
      if (ec) {
        OnHeader(ec);
        return;
      }
      if (parser_->is_header_done()) {
        OnHeader({});
        return;
      }
    }
    Lowest().expires_at(std::min(request_start_ + srv_->opts.read_header_timeout, deadline_));
    size_t room = std::max<size_t>(512, std::min<size_t>(buf_.size(), 16384));
    room = std::min(room, buf_.max_size() - buf_.size());
    if (room == 0) {
      OnHeader(http::error::header_limit);
      return;
    }
    S().async_read_some(buf_.prepare(room), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->OnHeader(ec);
        return;
      }
      self->buf_.commit(n);
      self->ParseHeader();
    });
  }

  void WriteRawAndClose(std::string text) {
    auto data = std::make_shared<std::string>(std::move(text));
    Lowest().expires_after(std::chrono::seconds(5));
    asio::async_write(S(), asio::buffer(*data), [self = this->shared_from_this(), data](beast::error_code, size_t) {
      self->Close();
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteRawAndClose(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
        return;
      }
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        Close();
        return;
      }
      WriteRawAndClose(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
      return;
    }
    auto req = std::make_shared<Request>();
    const auto& h = parser_->get();
    req->method = std::string(h.method_string());
    req->target = std::string(h.target());
    req->version = h.version();
    for (const auto& f : h) req->header.Add(std::string(f.name_string()), std::string(f.value()));
    req->host = std::string(h[http::field::host]);
    std::string_view target = req->target;
    size_t q = target.find('?');
    req->raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    if (req->raw_path.starts_with("http://") || req->raw_path.starts_with("https://")) {
      size_t slash = req->raw_path.find('/', req->raw_path.find("//") + 2);
      req->raw_path = slash == std::string::npos ? "/" : req->raw_path.substr(slash);
    }
    auto path = Unescape(req->raw_path, false);
    if (!path || req->raw_path.empty() || (req->raw_path.front() != '/' && req->raw_path != "*")) {
      WriteRawAndClose(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
      return;
    }
    req->path = *path;
    if (auto cl = parser_->content_length()) {
      req->content_length = static_cast<int64_t>(*cl);
    } else if (!parser_->chunked()) {
      req->content_length = 0;
    }
    req->remote_addr = remote_;
    req->busy = busy_;
    head_request_ = req->method == "HEAD";
    keep_alive_ = parser_->keep_alive();
    expect_continue_ = h.version() == 11 && beast::iequals(h[http::field::expect], "100-continue");
    if constexpr (kTLS) {
      SSL* ssl = S().native_handle();
      req->tls = true;
      req->tls_version = SSL_version(ssl);
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) req->tls_server_name = sni;
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      if (alpn) req->tls_alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
      auto add = [&](X509* c) {
        int len = i2d_X509(c, nullptr);
        if (len <= 0) return;
        std::string der(static_cast<size_t>(len), '\0');
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(c, &p);
        req->peer_certificates.push_back(std::move(der));
      };
      // A server's view of the peer's chain leaves out the leaf: it comes first.
      if (X509* leaf = SSL_get0_peer_certificate(ssl)) add(leaf);
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
      }
    }
    body_done_ = parser_->is_done();
    stream_started_ = false;
    auto [ctx, cancel] = io_->Requests().WithCancelCause();
    req->ctx = ctx;
    cancel_ = std::move(cancel);
    ++served_;
    bool chunked = parser_->chunked();
    bool small = req->content_length > 0 && static_cast<uint64_t>(req->content_length) <= kPreReadBytes;
    if (!body_done_ && (small || chunked)) {
      // A body of up to kPreReadBytes is read here, whatever its framing,
      // before a worker takes the request: a client that stalls or trickles
      // in it holds its connection, never a worker. A chunked body that runs
      // past it goes to the handler with what came so far.
      // Its read deadline is judged when the handler reads it, after the
      // handler had its chance to move it (extendUpload); until then only the
      // longest deadline a handler can set, from the request's first byte,
      // bounds the read.
      LimitBody(small ? static_cast<uint64_t>(req->content_length) : kPreReadBytes);
      auto pre_read = [self = this->shared_from_this(), req](beast::error_code ec) {
        if (ec) {
          self->Close();
          return;
        }
        self->ReadBodyLoop(
            [self, req](base::Status st) {
              if (!st && self->limit_hit_ && self->parser_->chunked()) {
                self->body_failed_ = false;
                self->keep_alive_ = self->parser_->keep_alive();
                req->body = std::make_shared<Body>(self);
                self->Dispatch(req);
                return;
              }
              if (!st) {
                self->Close();
                return;
              }
              req->body =
                  std::make_shared<HeldBody>(self, std::move(self->parser_->get().body()), SteadyClock::now());
              self->Dispatch(req);
            },
            self->request_start_ + kLongestUpload);
      };
      if (expect_continue_) {
        SendContinue(std::move(pre_read));
      } else {
        pre_read({});
      }
      return;
    }
    if (req->content_length != 0) req->body = std::make_shared<Body>(this->shared_from_this());
    Dispatch(req);
  }

  // The interim answer a client that sent "Expect: 100-continue" waits for
  // before its body; then next runs.
  template <typename F>
  void SendContinue(F next) {
    expect_continue_ = false;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Lowest().expires_at(deadline_);
    asio::async_write(S(), asio::buffer(kContinue),
                      [self = this->shared_from_this(), next = std::move(next)](beast::error_code ec,
                                                                                size_t) mutable {
                        if (ec) {
                          self->body_failed_ = true;
                          self->keep_alive_ = false;
                        }
                        next(ec);
                      });
  }

  // Bodies up to this size are read before the handler runs.
  static constexpr uint64_t kPreReadBytes = 1 << 20;
  // The read size of a chunked body, whose length is not known ahead.
  static constexpr uint64_t kBodyBlock = 64 * 1024;

  void LimitBody(uint64_t limit) {
    parser_->body_limit(limit);
    body_room_ = limit;
  }

  // Beast reads into the buffer's free room (at least 512 bytes), and an
  // idle connection's buffer was shrunk to its first small read: without
  // room made here a body came 512 bytes a read. The room is what is known
  // to be coming, the rest of a declared length or a block of a chunked
  // body, within the body's limit and the buffer's.
  void ReserveBody() {
    uint64_t want = kBodyBlock;
    if (auto left = parser_->content_length_remaining()) want = std::min(want, *left);
    want = std::min(want, body_room_);
    size_t room = std::min<size_t>(buf_.size() + static_cast<size_t>(want), buf_.max_size());
    if (room > buf_.capacity()) buf_.reserve(room);
  }

  void Dispatch(std::shared_ptr<Request> req) {
    auto self = this->shared_from_this();
    if (srv_->opts.later_handler && body_done_ && !body_failed_ && srv_->opts.later_request &&
        srv_->opts.later_request(*req)) {
      RunLater(req);
      return;
    }
    bool inline_ok = srv_->opts.inline_request && req->content_length == 0 && srv_->opts.inline_request(*req);
    if (inline_ok) {
      inline_ = true;
      Run(req);
      inline_ = false;
      return;
    }
    in_handler_ = true;
    if (body_done_) Watch();
    srv_->workers.Post([self, req] { self->Run(req); });
  }

  // While a handler runs, a read on the connection notices a client that
  // goes away and ends the request's context. A client that has sent its next
  // request already is there: bytes in the buffer end the watch, and stay
  // there for that request.
  void Watch() {
    if (watching_ || closed_ || buf_.size() > 0) return;
    watching_ = true;
    Lowest().expires_never();
    S().async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->watching_ = false;
      if constexpr (!kTLS) {
        if (ec == asio::error::operation_aborted && self->after_watch_ && !self->closed_) {
          // Called off by NextRequest: the connection parks like any idle one.
          self->after_watch_ = false;
          self->WaitRequest();
          return;
        }
      }
      if (ec) {
        self->keep_alive_ = false;
        if (self->cancel_) self->cancel_(base::Error(kErrClientGone));
        if (!self->in_handler_) self->Close();
        return;
      }
      self->buf_.commit(n);
      if (self->after_watch_) {
        self->after_watch_ = false;
        IdleList::Remove(self.get());
        self->request_start_ = SteadyClock::now();
        self->ReadHeader();
        return;
      }
    });
  }

  // The read deadline extendUpload gives: the most a pre-read may wait.
  static constexpr std::chrono::hours kLongestUpload{1};

  // A body read whole before its handler runs; it counts as read in time
  // when it had arrived by the request's read deadline as the handler left it.
  class HeldBody : public BodyReader {
   public:
    HeldBody(std::shared_ptr<Conn> c, std::string b, SteadyClock::time_point arrived)
        : conn_(std::move(c)), b_(std::move(b)), arrived_(arrived) {}
    base::Result<std::string> ReadAll(size_t limit) override {
      auto c = conn_.lock();
      if (!c) return base::Fail("http: connection closed");
      bool late = false;
      if (c->inline_) {
        late = arrived_ > c->deadline_;
      } else {
        // On the connection's thread, after any deadline the handler posted.
        auto p = std::make_shared<std::promise<bool>>();
        auto f = p->get_future();
        asio::post(c->Executor(), [c, p, arrived = arrived_] { p->set_value(arrived > c->deadline_); });
        while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
          if (c->srv_->stopped.load()) return base::Fail("http: server closed");
        }
        late = f.get();
      }
      if (late) {
        auto fail = [c] {
          c->body_failed_ = true;
          c->keep_alive_ = false;
        };
        // On the I/O thread the answer may go out before a posted job runs.
        if (c->inline_) {
          fail();
        } else {
          asio::post(c->Executor(), fail);
        }
        return base::Fail("read: i/o timeout");
      }
      if (b_.size() > limit) return base::Fail(kErrBodyTooLarge);
      return std::exchange(b_, std::string());
    }

   private:
    std::weak_ptr<Conn> conn_;
    std::string b_;
    SteadyClock::time_point arrived_;
  };

  // Reads the body for a handler on a worker thread.
  class Body : public BodyReader {
   public:
    explicit Body(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
    base::Result<std::string> ReadAll(size_t limit) override {
      auto c = conn_.lock();
      if (!c) return base::Fail("http: connection closed");
      if (c->inline_) return base::Fail("http: body read on the I/O thread");
      auto done = std::make_shared<std::promise<base::Result<std::string>>>();
      auto fut = done->get_future();
      asio::post(c->Executor(), [c, limit, done] { c->ReadBody(limit, done); });
      while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (c->srv_->stopped.load()) return base::Fail("http: server closed");
      }
      return fut.get();
    }
    base::Result<size_t> Read(std::span<char> out, size_t limit) override {
      auto c = conn_.lock();
      if (!c) return base::Fail("http: connection closed");
      if (c->inline_) return base::Fail("http: body read on the I/O thread");
      auto done = std::make_shared<std::promise<base::Result<size_t>>>();
      auto fut = done->get_future();
      asio::post(c->Executor(), [c, out, limit, done] { c->ReadSome(out, limit, done); });
      while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (c->srv_->stopped.load()) return base::Fail("http: server closed");
      }
      return fut.get();
    }

   private:
    std::weak_ptr<Conn> conn_;
  };

  // One piece of a streamed body: what the parser holds, else one more read
  // within the gap limit and the request's read deadline. The limit is the
  // whole body's, set on the parser at the first piece.
  void ReadSome(std::span<char> out, size_t limit, std::shared_ptr<std::promise<base::Result<size_t>>> done) {
    if (body_failed_) {
      done->set_value(base::Fail("http: body already failed"));
      return;
    }
    auto& body = parser_->get().body();
    if (!stream_started_) {
      if (auto cl = parser_->content_length(); cl && *cl > limit) {
        body_failed_ = true;
        keep_alive_ = false;
        done->set_value(base::Fail(kErrBodyTooLarge));
        return;
      }
      if (expect_continue_) {
        SendContinue([self = this->shared_from_this(), out, limit, done](beast::error_code ec) {
          if (ec) {
            done->set_value(base::Fail("write: " + ec.message()));
            return;
          }
          self->ReadSome(out, limit, done);
        });
        return;
      }
      if (body.size() > limit) {
        body_failed_ = true;
        keep_alive_ = false;
        done->set_value(base::Fail(kErrBodyTooLarge));
        return;
      }
      LimitBody(limit - body.size());
      stream_started_ = true;
    }
    if (!body.empty()) {
      size_t n = std::min(out.size(), body.size());
      std::memcpy(out.data(), body.data(), n);
      body.erase(0, n);
      done->set_value(n);
      return;
    }
    if (parser_->is_done()) {
      body_done_ = true;
      done->set_value(size_t{0});
      if (in_handler_) Watch();
      return;
    }
    ReserveBody();
    Lowest().expires_at(std::min(deadline_, SteadyClock::now() + srv_->opts.body_gap_timeout));
    http::async_read_some(S(), buf_, *parser_,
                          [self = this->shared_from_this(), out, limit, done](beast::error_code ec, size_t) {
                            if (ec) {
                              self->body_failed_ = true;
                              self->keep_alive_ = false;
                              self->limit_hit_ = ec == http::error::body_limit;
                              if (ec == http::error::body_limit) {
                                done->set_value(base::Fail(kErrBodyTooLarge));
                              } else if (ec == beast::error::timeout) {
                                done->set_value(base::Fail("read: i/o timeout"));
                              } else {
                                done->set_value(base::Fail("read: " + ec.message()));
                              }
                              return;
                            }
                            self->ReadSome(out, limit, done);
                          });
  }

  void ReadBody(size_t limit, std::shared_ptr<std::promise<base::Result<std::string>>> done) {
    if (body_done_ || body_failed_) {
      done->set_value(body_failed_ ? base::Result<std::string>(base::Fail("http: body already failed"))
                                   : base::Result<std::string>(std::string()));
      return;
    }
    if (auto cl = parser_->content_length(); cl && *cl > limit) {
      body_failed_ = true;
      keep_alive_ = false;
      done->set_value(base::Fail(kErrBodyTooLarge));
      return;
    }
    if (expect_continue_) {
      SendContinue([self = this->shared_from_this(), limit, done](beast::error_code ec) {
        if (ec) {
          done->set_value(base::Fail("write: " + ec.message()));
          return;
        }
        self->ReadBody(limit, done);
      });
      return;
    }
    // A chunked body may have come in part before the handler ran.
    size_t have = parser_->get().body().size();
    if (have > limit) {
      body_failed_ = true;
      keep_alive_ = false;
      done->set_value(base::Fail(kErrBodyTooLarge));
      return;
    }
    limit -= have;
    LimitBody(limit);
    ReadBodyLoop(
        [self = this->shared_from_this(), done](base::Status st) {
          if (!st) {
            done->set_value(base::Fail(st.error()));
            return;
          }
          done->set_value(std::move(self->parser_->get().body()));
          if (self->in_handler_) self->Watch();
        },
        std::nullopt);
  }

  // Reads the body to its end, a piece at a time: each read must come within
  // the gap limit (a client that stalls mid-body is cut off), and all of it
  // before until (the request's read deadline when none is given).
  template <typename F>
  void ReadBodyLoop(F done, std::optional<SteadyClock::time_point> until) {
    if (parser_->is_done()) {
      body_done_ = true;
      done(base::kOk);
      return;
    }
    ReserveBody();
    Lowest().expires_at(std::min(until.value_or(deadline_), SteadyClock::now() + srv_->opts.body_gap_timeout));
    http::async_read_some(S(), buf_, *parser_,
                          [self = this->shared_from_this(), done = std::move(done), until](beast::error_code ec,
                                                                                          size_t) mutable {
                            if (ec) {
                              self->body_failed_ = true;
                              self->keep_alive_ = false;
                              self->limit_hit_ = ec == http::error::body_limit;
                              if (ec == http::error::body_limit) {
                                done(base::Fail(kErrBodyTooLarge));
                              } else if (ec == beast::error::timeout) {
                                done(base::Fail("read: i/o timeout"));
                              } else {
                                done(base::Fail("read: " + ec.message()));
                              }
                              return;
                            }
                            self->ReadBodyLoop(std::move(done), until);
                          });
  }

  // Runs a handler: true when it aborted the answer or threw (logged).
  template <typename F>
  bool Aborted(F&& serve) {
    try {
      serve();
      return false;
    } catch (const AbortHandler&) {
    } catch (const std::exception& e) {
      srv_->Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    } catch (...) {
      srv_->Log(fmt::format("http: panic serving {}: unknown exception", remote_));
    }
    return true;
  }

  void Run(std::shared_ptr<Request> req) {
    auto self = this->shared_from_this();
    auto w = std::make_shared<ConnWriter>(self);
    w->inline_ = inline_;
    // A copy: the I/O thread ends the context once the handler returned.
    const base::Context::CancelCauseFunc cancel = cancel_;
    current_cancel = &cancel;
    const bool abort = Aborted([&] { srv_->opts.handler(*w, *req); });
    current_cancel = nullptr;
    bool head = req->method == "HEAD";
    req->body.reset();
    if (inline_) {
      Respond(w, head, abort);
    } else {
      asio::post(Executor(), [self, w, head, abort] { self->Respond(w, head, abort); });
    }
  }

  // The answer of a later handler: given when it calls Done, on this thread.
  class LaterAnswer : public Later {
   public:
    LaterAnswer(std::shared_ptr<Conn> c, std::shared_ptr<ConnWriter> w, std::shared_ptr<Request> r)
        : c_(std::move(c)), w_(std::move(w)), r_(std::move(r)) {}
    asio::io_context& Context() override { return c_->io_->Context(); }
    void Done() override {
      if (done_) return;
      done_ = true;
      if (!returned_) return;  // answered before the handler returned: sent then
      c_->AnswerLater(w_, r_, false);
    }
    std::shared_ptr<Conn> c_;
    std::shared_ptr<ConnWriter> w_;
    std::shared_ptr<Request> r_;
    bool done_ = false;
    bool returned_ = false;
  };

  void RunLater(std::shared_ptr<Request> req) {
    auto self = this->shared_from_this();
    auto w = std::make_shared<ConnWriter>(self);
    w->inline_ = true;
    auto later = std::make_shared<LaterAnswer>(self, w, req);
    // As for a worker: a client that leaves meanwhile ends the context.
    in_handler_ = true;
    Watch();
    inline_ = true;
    const bool abort = Aborted([&] { srv_->opts.later_handler(*w, *req, later); });
    inline_ = false;
    later->returned_ = true;
    if (abort) {
      later->done_ = true;
      AnswerLater(w, req, true);
    } else if (later->done_) {
      AnswerLater(w, req, false);
    }
  }

  void AnswerLater(const std::shared_ptr<ConnWriter>& w, const std::shared_ptr<Request>& req, bool abort) {
    bool head = req->method == "HEAD";
    req->body.reset();
    Respond(w, head, abort);
  }

  void Respond(std::shared_ptr<ConnWriter> w, bool head, bool abort) {
    if (abort || closed_) {
      in_handler_ = false;
      EndContext();
      Close();
      return;
    }
    if (!body_done_ && !body_failed_) {
      // A body the handler did not read: a small one is read and dropped so
      // the connection can serve the next request; a large one closes it.
      auto cl = parser_->content_length();
      if (!cl || *cl > 256 * 1024) {
        keep_alive_ = false;
      } else {
        LimitBody(256 * 1024);
        ReserveBody();
        Lowest().expires_at(deadline_);
        http::async_read(S(), buf_, *parser_, [self = this->shared_from_this(), w, head](beast::error_code ec,
                                                                                            size_t) {
          if (ec) self->keep_alive_ = false;
          self->body_done_ = true;
          self->Respond(w, head, false);
        });
        return;
      }
    }
    in_handler_ = false;
    EndContext();
    bool keep = keep_alive_ && !body_failed_ && !srv_->shutting_down.load();
    bool bodyless = Bodyless(w->status_);
    // A streamed answer's last piece, or the rest of a head the socket did
    // not take at once.
    std::shared_ptr<std::string> out;
    std::string_view text, body;
    if (w->streaming_) {
      keep = keep && stream_keep_;
      out = std::make_shared<std::string>();
      if (!head && !bodyless) {
        if (w->chunked_) {
          AppendChunk(*out, w->body_);
          *out += "0\r\n\r\n";
        } else {
          *out = std::move(w->body_);
        }
      }
      text = *out;
    } else {
      // The head is written by hand into this thread's scratch, and goes out
      // with the body where the handler left it: one write per answer.
      thread_local std::string scratch;
      if (scratch.capacity() > (64 << 10)) scratch = std::string();
      scratch.clear();
      AppendHead(scratch, *w, head, keep, false);
      text = scratch;
      if (!head && !bodyless) body = w->body_;
    }
    bool linger = !keep && (!body_done_ || body_failed_);
    Lowest().expires_never();
    size_t sent = 0;
    if constexpr (!kTLS) {
      // Most answers fit the socket's buffer: written now, with no write
      // operation held per connection; what is left goes out as before. The
      // end is posted all the same, so pipelined requests do not recurse.
      beast::error_code ec;
      std::array<asio::const_buffer, 2> both{asio::buffer(text), asio::buffer(body)};
      sent = Lowest().socket().write_some(both, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sent = 0;
      } else if (ec || sent == text.size() + body.size()) {
        asio::post(Executor(),
                   [self = this->shared_from_this(), keep, linger, ec] { self->AfterWrite(ec, keep, linger); });
        return;
      }
    }
    if (!out) out = std::make_shared<std::string>(text);
    size_t from_text = std::min(sent, out->size());
    body.remove_prefix(sent - from_text);
    if constexpr (kTLS) {
      // The head goes in one record with the body's start (not a record of
      // its own), the rest from where the handler left it.
      size_t room = kRecord > out->size() ? kRecord - out->size() : 0;
      size_t take = std::min(room, body.size());
      out->append(body.substr(0, take));
      body.remove_prefix(take);
    }
    // The writer holds the body until it is out.
    WriteOut({asio::buffer(*out) + from_text, asio::buffer(body)},
             [self = this->shared_from_this(), keep, linger, out, w](beast::error_code ec) {
               self->AfterWrite(ec, keep, linger);
             });
  }

  // The most plain text one TLS record holds.
  static constexpr size_t kRecord = 16 * 1024;

  // Writes both buffers whole, in order, each part the client takes within
  // the write time-out of the one before. The stream is never handed a
  // sequence that starts with an empty buffer: Beast's TLS stream writes
  // nothing for one whose next buffer is over a record's size, and a
  // composed write takes a write of nothing for its end (the body would
  // never follow its head).
  template <typename F>
  void WriteOut(std::array<asio::const_buffer, 2> bufs, F done) {
    if (bufs[0].size() == 0) bufs = {bufs[1], asio::const_buffer()};
    if (bufs[0].size() == 0) {
      done(beast::error_code());
      return;
    }
    Lowest().expires_after(srv_->opts.write_timeout);
    S().async_write_some(bufs, [self = this->shared_from_this(), bufs, done = std::move(done)](beast::error_code ec,
                                                                                              size_t n) mutable {
      // A stream that takes nothing is not asked again.
      if (!ec && n == 0) ec = asio::error::broken_pipe;
      if (ec) {
        done(ec);
        return;
      }
      size_t first = std::min(n, bufs[0].size());
      bufs[0] += first;
      bufs[1] += n - first;
      self->WriteOut(bufs, std::move(done));
    });
  }

  void AfterWrite(beast::error_code ec, bool keep, bool linger) {
    if (ec || !keep) {
      SetActive(false);
      if (!ec && linger) {
        Linger();
      } else {
        Close();
      }
      return;
    }
    NextRequest();
  }

  static bool Bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

  static void AppendChunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  }

  // The status line and the header block. A streamed answer (stream) goes
  // chunked on HTTP/1.1 unless the handler gave its length, and to the end of
  // the connection on HTTP/1.0.
  void AppendHead(std::string& out, ConnWriter& w, bool head, bool& keep, bool stream) {
    int version = parser_->get().version();
    int status = w.status_;
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
    out += "\r\n";
    bool has_type = false, has_date = false;
    std::string handler_length;
    for (const auto& [k, v] : w.header_.All()) {
      if (beast::iequals(k, "Content-Length")) {
        handler_length = v;
        continue;
      }
      if (beast::iequals(k, "Connection")) {
        // A handler may ask to close the connection after its answer.
        if (beast::iequals(v, "close")) keep = false;
        continue;
      }
      if (beast::iequals(k, "Transfer-Encoding")) continue;
      if (beast::iequals(k, "Content-Type")) has_type = true;
      if (beast::iequals(k, "Date")) has_date = true;
      AppendField(out, k, v);
    }
    bool bodyless = Bodyless(status);
    if (!has_date) AppendField(out, "Date", HTTPDate());
    if (!has_type && !w.body_.empty() && !bodyless) AppendField(out, "Content-Type", "text/plain; charset=utf-8");
    if (!bodyless && stream) {
      if (!handler_length.empty()) {
        AppendField(out, "Content-Length", handler_length);
      } else if (version == 11) {
        AppendField(out, "Transfer-Encoding", "chunked");
        w.chunked_ = true;
      } else {
        keep = false;
      }
    } else if (!bodyless) {
      bool keep_handler_length = head && w.body_.empty() && !handler_length.empty();
      AppendField(out, "Content-Length", keep_handler_length ? handler_length : std::to_string(w.body_.size()));
    }
    if (!keep && version == 11) AppendField(out, "Connection", "close");
    if (keep && version == 10) AppendField(out, "Connection", "keep-alive");
    out += "\r\n";
  }

  bool SendNow(ConnWriter& w, bool first) override {
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    asio::post(Executor(), [self = this->shared_from_this(), &w, first, done] {
      if (self->closed_) {
        done->set_value(false);
        return;
      }
      auto out = std::make_shared<std::string>();
      bool bodyless = Bodyless(w.status_);
      if (first) {
        bool keep = self->keep_alive_ && !self->srv_->shutting_down.load();
        self->AppendHead(*out, w, self->head_request_, keep, true);
        self->stream_keep_ = keep;
      }
      if (!self->head_request_ && !bodyless) {
        if (w.chunked_) {
          AppendChunk(*out, w.body_);
        } else {
          out->append(w.body_);
        }
      }
      w.body_.clear();
      if (out->empty()) {
        done->set_value(true);
        return;
      }
      self->WriteOut({asio::buffer(*out), asio::const_buffer()}, [out, done](beast::error_code ec) {
        done->set_value(!ec);
      });
    });
    auto wait = [&] {
      while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (srv_->stopped.load()) return;
      }
    };
    // A client slow to take its answer, or gone quiet until the write
    // time-out, does not hold one of the workers the pool serves others with.
    if (fut.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) LongWait(wait);
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;  // the server stopped
    return fut.get();
  }

  void EndContext() {
    // The handler has returned: its context ends, as Go's does.
    if (cancel_) cancel_(base::Error(base::kCanceled));
    cancel_ = nullptr;
  }

  // After an answer on a connection that stays: the next request. A watch
  // read still waiting becomes that request's first read.
  void NextRequest() {
    if (!watching_) {
      WaitRequest();
      return;
    }
    SetActive(false);
    if (srv_->shutting_down.load() || closed_) {
      Close();
      return;
    }
    after_watch_ = true;
    if constexpr (!kTLS) {
      // The watch read is called off, and the connection parks.
      beast::error_code ec;
      Lowest().socket().cancel(ec);
    } else {
      io_->Park(this, IoThread::kNext, SteadyClock::now() + srv_->opts.idle_timeout);
    }
  }

  // A header line; CR and LF inside a value become spaces, as Go writes them.
  static void AppendField(std::string& out, std::string_view k, std::string_view v) {
    auto put = [&out](std::string_view text, bool name) {
      size_t start = out.size();
      out.append(text);
      bool clean = !std::memchr(text.data(), '\r', text.size()) && !std::memchr(text.data(), '\n', text.size()) &&
                   !(name && std::memchr(text.data(), ':', text.size()));
      if (clean) return;
      for (size_t i = start; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\r' || c == '\n' || (name && c == ':')) out[i] = name ? '-' : ' ';
      }
    };
    put(k, true);
    out.append(": ");
    put(v, false);
    out.append("\r\n");
  }

  static std::string HTTPDate() {
    thread_local time_t cached_at = 0;
    thread_local std::string cached;
    time_t now = ::time(nullptr);
    if (now == cached_at) return cached;
    char buf[64];
    struct tm tm;
    ::gmtime_r(&now, &tm);
    ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
    cached = buf;
    return cached;
  }

  HTTPServer::Impl* srv_;
  IoThread* io_;
  // A plain connection's stream exists only while it serves a request;
  // between requests it is the bare socket in parked_.
  std::unique_ptr<Stream> stream_;
  [[no_unique_address]] std::conditional_t<kTLS, std::monostate, IoSocket> parked_;
  // Where the parked wait's operation lives: not a heap block of its own.
  [[no_unique_address]] std::conditional_t<kTLS, std::monostate, Room> wait_room_;
  std::string remote_;
  bool busy_ = false;
  std::function<void()> release_;  // once, when the connection closes
  [[no_unique_address]] std::conditional_t<kTLS, TLSConnInfo, std::monostate> tls_;
  beast::flat_buffer buf_{65536 + 8192};
  // On the heap, so that an idle connection does not hold its room.
  std::unique_ptr<http::request_parser<http::string_body>> parser_;
  SteadyClock::time_point start_, request_start_, deadline_;
  size_t served_ = 0;
  base::Context::CancelCauseFunc cancel_;  // the running request's context
  bool in_request_ = false;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool limit_hit_ = false;  // the last body read stopped at the parser's limit
  uint64_t body_room_ = 0;  // the body limit last set on the parser
  bool body_done_ = false;
  bool stream_started_ = false;  // a streamed body read has begun
  bool body_failed_ = false;
  bool closed_ = false;
  bool inline_ = false;
  bool in_handler_ = false;   // its handler runs on a worker
  bool watching_ = false;     // a read is waiting for the client to leave
  bool after_watch_ = false;  // the answer is out; that read starts the next request
  bool stream_keep_ = true;   // a streamed answer's framing lets the connection stay
  bool head_request_ = false;
  bool idle_wait_ = false;  // a plain connection waits parked for its next request
};

using PlainConn = Conn<PlainStream>;
using TLSConn = Conn<beast::ssl_stream<PlainStream>>;

// The client hello: SNI and ALPN read from the raw extensions, the
// configuration asked, and its choice applied to this connection only.
int ClientHelloCallback(SSL* ssl, int* alert, void* arg) {
  auto* cfg = static_cast<const TLSConfig*>(arg);
  auto* info = ConnInfo(ssl);
  if (!cfg || !info) return SSL_CLIENT_HELLO_SUCCESS;
  ClientHello hello;
  hello.remote_addr = info->remote;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5) {
    size_t name_len = (static_cast<size_t>(p[3]) << 8) | p[4];
    if (p[2] == 0 && 5 + name_len <= len) hello.server_name.assign(reinterpret_cast<const char*>(p + 5), name_len);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 && len > 2) {
    size_t i = 2;
    while (i < len) {
      size_t n = p[i];
      if (i + 1 + n > len) break;
      hello.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
  }
  info->next_protos = cfg->next_protos;
  if (cfg->get_config_for_client) {
    TLSChoice choice = cfg->get_config_for_client(hello);
    if (choice.certificate) {
      const auto& c = *choice.certificate;
      if (SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
    }
    if (choice.request_client_cert) {
      // Asked for, not verified here: the handler checks it against its own
      // authority.
      SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      if (!choice.client_ca_names.empty()) {
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& der : choice.client_ca_names) {
          const auto* p = reinterpret_cast<const unsigned char*>(der.data());
          if (X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()))) sk_X509_NAME_push(names, n);
        }
        SSL_set_client_CA_list(ssl, names);  // takes the list
      }
    }
    if (choice.min_version) SSL_set_min_proto_version(ssl, choice.min_version);
    if (!choice.next_protos.empty()) info->next_protos = choice.next_protos;
  }
  info->wire_protos = WireProtos(info->next_protos);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int ALPNSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  auto* info = ConnInfo(ssl);
  if (!info || info->wire_protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(info->wire_protos.data()),
                            static_cast<unsigned>(info->wire_protos.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void HTTPServer::Impl::SetupTLS() {
  if (!opts.tls) return;
  ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = ssl->native_handle();
  SSL_CTX_set_min_proto_version(ctx, opts.tls->min_version ? opts.tls->min_version : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!opts.tls->certificates.empty()) {
    const auto& c = *opts.tls->certificates.front().impl;
    SSL_CTX_use_cert_and_key(ctx, c.leaf, c.key, c.chain, 1);
  }
  SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, const_cast<TLSConfig*>(opts.tls.get()));
  SSL_CTX_set_alpn_select_cb(ctx, ALPNSelect, nullptr);
}

void HTTPServer::Impl::Accept() {
  IoThread* target = ios[next_ioc++ % ios.size()].get();
  acceptor->async_accept(target->Context(), [self = shared_from_this(), target](beast::error_code ec,
                                                                               IoSocket socket) {
    if (ec) {
      if (self->shutting_down.load() || ec == asio::error::operation_aborted) {
        self->FinishServe({});
        return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        // Out of descriptors or memory for now: wait a little, as Go does.
        self->Log(fmt::format("http: Accept error: {}; retrying in 50ms", ec.message()));
        self->accept_retry = std::make_unique<asio::steady_timer>(self->ios[0]->Context(),
                                                                   std::chrono::milliseconds(50));
        self->accept_retry->async_wait([self](beast::error_code) { self->Accept(); });
        return;
      }
      self->FinishServe(base::Fail("accept: " + ec.message()));
      return;
    }
    self->OnAccept(target, std::move(socket));
    self->Accept();
  });
}

void HTTPServer::Impl::OnAccept(IoThread* io, IoSocket socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;
  Accepted a;
  if (opts.accept) a = opts.accept(HostOf(ep));
  if (a.refuse) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl) {
    auto c = std::make_shared<TLSConn>(this, io, beast::ssl_stream<PlainStream>(PlainStream(CountedReads(&reads), std::move(socket)), *ssl),
                                       AddrOf(ep));
    c->Admit(a.busy, std::move(a.release));
    Add(c.get());
    asio::post(io->Executor(), [c] { c->Start(); });
  } else {
    auto c = std::make_shared<PlainConn>(this, io, std::move(socket), AddrOf(ep));
    c->Admit(a.busy, std::move(a.release));
    Add(c.get());
    // Each connection runs on its own I/O thread from the start.
    asio::post(io->Executor(), [c] { c->Start(); });
  }
}

void HTTPServer::Impl::Stop() {
  if (stopped.exchange(true)) return;
  shutting_down = true;
  requests.second();
  work.clear();
  for (auto& io : ios) io->Context().stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  workers.Stop();
  accept_retry.reset();
  acceptor.reset();
  // Destroys the handlers still queued, and with them the connections.
  ios.clear();
}

HTTPServer::HTTPServer(HTTPServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

HTTPServer::~HTTPServer() { impl_->Stop(); }

base::Status HTTPServer::Serve(Listener listener) {
  auto& im = *impl_;
  im.SetupTLS();
  size_t n = im.opts.io_threads ? im.opts.io_threads : std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < n; ++i) {
    im.ios.push_back(
        std::make_unique<IoThread>(im.opts.read_header_timeout, im.opts.idle_timeout, im.requests.first, &im.reads));
    im.work.push_back(asio::make_work_guard(im.ios.back()->Context()));
  }
  im.acceptor = std::make_unique<tcp::acceptor>(im.ios[0]->Context());
  bool v6 = listener.Addr().starts_with("[");
  beast::error_code ec;
  im.acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return base::Fail("serve: " + ec.message());
  im.Accept();
  for (auto& io : im.ios) im.io_threads.emplace_back([ioc = &io->Context()] { ioc->run(); });
  std::unique_lock lock(im.mu);
  im.cv.wait(lock, [&] { return im.serve_done; });
  return im.serve_result;
}

base::Status HTTPServer::Shutdown(std::chrono::nanoseconds budget) {
  auto& im = *impl_;
  auto until = SteadyClock::now() + budget;
  im.shutting_down = true;
  if (im.acceptor) {
    asio::post(im.acceptor->get_executor(), [self = impl_] {
      beast::error_code ec;
      if (self->acceptor) self->acceptor->close(ec);
      self->FinishServe({});
    });
  } else {
    im.FinishServe({});
  }
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard lock(im.mu);
    for (ConnBase* p = im.conns; p; p = p->open_next) {
      if (auto c = p->Share()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->CloseIfIdle();
  conns.clear();
  im.draining = true;
  im.workers.CancelWaits(base::Error(base::kCanceled, "the engine is stopping"));
  std::unique_lock lock(im.mu);
  if (!im.cv.wait_until(lock, until, [&] { return im.active.load() == 0; })) {
    lock.unlock();
    // Requests still running are told that the server no longer waits, and
    // get one more budget to notice: what they use is freed after us.
    im.requests.second();
    lock.lock();
    im.cv.wait_for(lock, budget, [&] { return im.active.load() == 0; });
    return base::Fail(base::kDeadlineExceeded);
  }
  return {};
}

size_t HTTPServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conn_count;
}

size_t HTTPServer::Active() const { return impl_->active.load(); }

uint64_t HTTPServer::Reads() const { return impl_->reads.load(std::memory_order_relaxed); }

void LongWait(const std::function<void()>& fn) {
  WorkerPool* pool = current_pool;
  if (!pool) {
    fn();
    return;
  }
  // Once the server stops, a wait this long is not waited for: its request
  // is cancelled (remembered even when no spare thread was free).
  struct forget {
    WorkerPool* pool;
    uint64_t id;
    ~forget() {
      if (id) pool->Forget(id);
    }
  } remembered{pool, current_cancel && *current_cancel ? pool->Remember(*current_cancel) : 0};
  if (!pool->Park()) {
    fn();
    return;
  }
  struct unpark {
    WorkerPool* pool;
    ~unpark() { pool->Unpark(); }
  } guard{pool};
  fn();
}

}  // namespace orvanel::server
