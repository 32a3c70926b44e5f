// The hand-over client: HTTP/1.1 to Vector over kept-alive connections taken
// from a pool, written and read straight on the calling thread (no helper
// thread, no per-request set-up), never through a proxy.
//
// A pooled connection Vector has closed is found before anything is written
// to it. When it breaks under a request all the same, the request goes once
// more on a fresh connection only if Vector cannot have taken it whole: the
// write failed, or the connection was reset before any answer (a peer that
// had read the request would have closed, not reset). A reused connection
// that closes cleanly after the whole request went out may have delivered it,
// so a POST is not sent again: the sender gets the no-answer reply and
// decides.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "internal/hec/front.h"

namespace orvanel::hec {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kAnswerLimit = 1 << 20;
// Servers drop idle keep-alive connections after a while (Vector's HTTP
// layer after 30 s); ours go well before, so a request rarely meets one that
// is being closed.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// How often a wait looks at the sender's context and the deadline.
constexpr auto kSlice = std::chrono::milliseconds(200);

// An answer body of which the first MiB is kept; the rest is read and
// dropped, so the connection stays usable.
struct cappedBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : b_(b) {}
    void init(const boost::optional<std::uint64_t>& n, beast::error_code& ec) {
      if (n) b_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*n, kAnswerLimit)));
      ec = {};
    }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = kAnswerLimit - std::min(kAnswerLimit, b_.size());
        b_.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};

struct conn {
  int fd = -1;
  std::string authority;
  Clock::time_point idle_since;
  bool nonblocking = false;  // last used by the I/O-thread form
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "http://host:port/path?query" into its authority and target.
bool splitURL(std::string_view url, std::string_view* authority, std::string_view* target) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  size_t end = url.find_first_of("/?");
  *authority = url.substr(0, end);
  *target = end == std::string_view::npos ? std::string_view("/") : url.substr(end);
  return !authority->empty();
}


// How one exchange on one connection ended.
struct outcome {
  enum Kind {
    kAnswered,    // a whole answer
    kUnsent,      // the request did not go out whole
    kReset,       // it went out; the connection was reset before any answer
    kClosed,      // it went out; the connection closed before any answer
    kBroken,      // the answer broke off after its head
    kFailed,      // no answer: timed out, the sender left, a bad answer
  } kind = kFailed;
  std::string why;
  bool keep = false;  // the connection may serve another request
};

class pool final : public Client, public std::enable_shared_from_this<pool> {
 public:
  pool(size_t size, std::chrono::milliseconds timeout) : size_(size), timeout_(timeout) {}
  ~pool() override {
    for (auto& c : idle_) closeFd(c.fd);
  }

  // One answer as its bytes come, for both forms: the parser, the bytes it
  // has not taken yet, and how a break or an end reads at each point.
  struct reader {
    explicit reader(Answer* answer) : a(answer) { fresh(); }
    void fresh() {
      p.emplace();
      p->header_limit(64 << 10);
      p->body_limit(boost::none);
      p->eager(true);
    }
    // Past the answer's head a break is a broken answer, before it no answer.
    outcome::Kind late() {
      if (!p->is_header_done()) return outcome::kFailed;
      takeHead(*p, a);
      return outcome::kBroken;
    }
    outcome stop(std::string why) {
      outcome o;
      o.kind = late();
      o.why = std::move(why);
      return o;
    }
    outcome error(bool reset, std::string why) {
      outcome o;
      o.kind = got == 0 && reset ? outcome::kReset : late();
      o.why = std::move(why);
      return o;
    }
    // The peer ended the connection; fd tells a reset from a close.
    outcome ended(int fd) {
      beast::error_code ec;
      // The end of the connection ends an answer without a length.
      if (p->is_header_done()) p->put_eof(ec);
      if (p->is_header_done() && !ec && p->is_done()) return answered(*p, false, a);
      outcome o;
      o.kind = got == 0 ? closedHow(fd) : late();
      o.why = "the connection closed before the answer";
      return o;
    }
    // Bytes read: the outcome once the answer is whole or bad, else none.
    std::optional<outcome> take(std::string_view in) {
      got += in.size();
      if (!held.empty()) {
        held.append(in);
        in = held;
      }
      for (;;) {
        beast::error_code ec;
        size_t used = in.empty() ? 0 : p->put(boost::asio::buffer(in.data(), in.size()), ec);
        in.remove_prefix(used);
        if (ec == http::error::need_more) ec = {};
        if (ec) return stop(fmt::format("answer: {}", ec.message()));
        if (!p->is_done()) {
          if (used > 0 && !in.empty()) continue;
          break;
        }
        int status = p->get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
          fresh();  // an interim answer; the real one follows
          continue;
        }
        // Bytes after the answer were not asked for: the connection goes.
        return answered(*p, in.empty(), a);
      }
      held = std::string(in);
      return std::nullopt;
    }

    Answer* a;
    std::optional<http::response_parser<cappedBody>> p;
    std::string held;  // bytes the parser has not taken yet
    size_t got = 0;
  };

  // Whether a failed exchange on a pooled connection goes again on a fresh
  // one: only when Vector cannot have taken the request whole.
  static bool again(const outcome& o, bool idempotent) {
    return o.kind == outcome::kUnsent || o.kind == outcome::kReset || (o.kind == outcome::kClosed && idempotent);
  }

  base::Result<Answer> Send(const base::Context& ctx, const Outbound& req) override {
    std::string_view authority, target;
    if (!splitURL(req.url, &authority, &target)) return base::Fail(fmt::format("Post {}: bad URL", req.url));
    std::string head = headOf(req, target, authority);
    bool idempotent = req.method == "GET" || req.method == "HEAD";
    auto deadline = Clock::now() + timeout_;

    for (int round = 0;; ++round) {
      conn c;
      c.authority = std::string(authority);
      // The second try goes on a new connection, not another pooled one.
      bool reused = round == 0 && take(authority, &c);
      if (!reused) {
        std::string why;
        if (!dial(ctx, authority, deadline, &c, &why)) return base::Fail(fmt::format("Post {}: {}", req.url, why));
      }
      Answer a;
      outcome o = exchange(ctx, c.fd, head, req.has_body ? req.body : std::string_view(), deadline, &a);
      if (o.kind == outcome::kAnswered) {
        if (o.keep) {
          give(std::move(c));
        } else {
          closeFd(c.fd);
        }
        return a;
      }
      closeFd(c.fd);
      if (reused && round == 0 && again(o, idempotent) && !ctx.Done() && Clock::now() < deadline) continue;
      if (o.kind == outcome::kBroken) {
        a.read_error = true;  // with the status and type of the head
        return a;
      }
      return base::Fail(fmt::format("Post {}: {}", req.url, o.why));
    }
  }

  bool SendsLater() const override { return true; }

  // The same exchange, connection rules and retry as Send, as a chain of
  // operations on io's thread.
  void SendLater(asio::io_context& io, const base::Context& ctx, const Outbound& req,
                 std::function<void(base::Result<Answer>)> done) override {
    std::string_view authority, target;
    if (!splitURL(req.url, &authority, &target)) {
      done(base::Fail(fmt::format("Post {}: bad URL", req.url)));
      return;
    }
    auto x = std::make_shared<later>(shared_from_this(), io, ctx, req, authority, target, std::move(done));
    x->start();
  }

 private:
  static std::string headOf(const Outbound& req, std::string_view target, std::string_view authority) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, authority);
    for (const auto& [k, v] : req.headers) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (req.has_body) head += fmt::format("Content-Length: {}\r\n", req.body.size());
    head += "\r\n";
    return head;
  }

  static std::string errText(const beast::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
    return ec.message();
  }

  // One SendLater: its socket, a timer that looks at the sender's context
  // and the deadline every slice, and the answer's parser.
  struct later : std::enable_shared_from_this<later> {
    later(std::shared_ptr<pool> owner, asio::io_context& io, const base::Context& c, const Outbound& req,
          std::string_view auth, std::string_view target, std::function<void(base::Result<Answer>)> d)
        : p(std::move(owner)),
          s(io),
          timer(io),
          ctx(c),
          url(req.url),
          authority(auth),
          head(headOf(req, target, auth)),
          body(req.has_body ? req.body : std::string_view()),
          idempotent(req.method == "GET" || req.method == "HEAD"),
          deadline(Clock::now() + p->timeout_),
          done(std::move(d)) {}

    void start() {
      conn c;
      reused = round == 0 && p->take(authority, &c, false);
      why.clear();
      a = Answer{};
      in.reset();
      finished = false;
      arm();
      if (reused) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&ss), &len);
        beast::error_code ec;
        s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), c.fd, ec);
        if (ec) {
          ::close(c.fd);
          return fail("connect: " + errText(ec));
        }
        return write();
      }
      dial();
    }

    void dial() {
      std::string host, port;
      if (!splitHostPort(authority, &host, &port)) return fail("bad address");
      beast::error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(fmt::format("resolve {}: not a numeric address", host));
      char* end = nullptr;
      unsigned long pn = std::strtoul(port.c_str(), &end, 10);
      if (port.empty() || *end || pn > 65535) return fail(fmt::format("resolve {}: bad port", host));
      tcp::endpoint ep(addr, static_cast<unsigned short>(pn));
      s.open(ep.protocol(), ec);
      if (ec) return fail(errText(ec));
      s.set_option(tcp::no_delay(true), ec);
      // Slices for the blocking form, should it take this connection later.
      timeval tv{.tv_sec = 0, .tv_usec = std::chrono::microseconds(kSlice).count()};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      s.async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
        // The slice may also have called the wait off after the connect was done.
        if (!self->why.empty()) {
          return self->fail(self->why == "timed out" ? "connect: timed out" : self->why);
        }
        if (ec) return self->fail("connect: " + errText(ec));
        self->write();
      });
    }

    void arm() {
      timer.expires_after(kSlice);
      timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->finished) return;
        if (auto w = stopped(self->ctx, self->deadline); !w.empty()) {
          self->why = w;
          beast::error_code ignored;
          self->s.cancel(ignored);
          return;
        }
        self->arm();
      });
    }

    void write() {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      asio::async_write(s, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
        outcome o;
        if (ec) {
          if (!self->why.empty()) {
            o.why = self->why;
          } else {
            o.kind = outcome::kUnsent;
            o.why = "write: " + errText(ec);
          }
          return self->end(o);
        }
        self->in.emplace(&self->a);
        if (!self->why.empty()) return self->end(self->in->stop(self->why));
        self->read();
      });
    }

    void read() {
      s.async_read_some(asio::buffer(buf), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->onRead(ec, n);
      });
    }

    void onRead(beast::error_code ec, size_t n) {
      if (ec == asio::error::eof) return end(in->ended(s.native_handle()));
      if (ec) {
        if (!why.empty()) return end(in->stop(why));
        bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
        return end(in->error(reset, "read: " + errText(ec)));
      }
      if (auto o = in->take(std::string_view(buf.data(), n))) return end(std::move(*o));
      if (!why.empty()) return end(in->stop(why));
      read();
    }

    void close() {
      beast::error_code ec;
      s.close(ec);
    }

    void fail(std::string w) {
      finished = true;
      timer.cancel();
      close();
      finish(base::Fail(fmt::format("Post {}: {}", url, w)));
    }

    void end(outcome o) {
      finished = true;
      timer.cancel();
      if (o.kind == outcome::kAnswered) {
        if (o.keep) {
          beast::error_code ec;
          conn c;
          c.fd = s.release(ec);
          c.authority = authority;
          c.nonblocking = true;
          if (!ec && c.fd >= 0) p->give(std::move(c));
        } else {
          close();
        }
        return finish(std::move(a));
      }
      close();
      if (reused && round == 0 && again(o, idempotent) && !ctx.Done() && Clock::now() < deadline) {
        ++round;
        return start();
      }
      if (o.kind == outcome::kBroken) {
        a.read_error = true;  // with the status and type of the head
        return finish(std::move(a));
      }
      finish(base::Fail(fmt::format("Post {}: {}", url, o.why)));
    }

    void finish(base::Result<Answer> r) {
      auto d = std::move(done);
      done = nullptr;
      if (d) d(std::move(r));
    }

    std::shared_ptr<pool> p;
    tcp::socket s;
    asio::steady_timer timer;
    base::Context ctx;
    std::string url, authority, head;
    std::string_view body;
    bool idempotent;
    Clock::time_point deadline;
    std::function<void(base::Result<Answer>)> done;
    int round = 0;
    bool reused = false;
    bool finished = false;
    std::string why;  // why the timer called the wait off
    std::array<char, 16 << 10> buf;
    Answer a;
    std::optional<reader> in;  // the answer, once the request went out
  };

  // A pooled connection to authority that is still open and quiet.
  bool take(std::string_view authority, conn* out, bool blocking = true) {
    std::vector<int> stale;
    bool found = false;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      for (size_t k = idle_.size(); k-- > 0;) {
        if (now - idle_[k].idle_since > kIdleLimit) {
          stale.push_back(idle_[k].fd);
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
        if (found || idle_[k].authority != authority) continue;
        *out = std::move(idle_[k]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(k));
        found = true;
      }
    }
    for (int fd : stale) ::close(fd);
    while (found) {
      // Readable means closed (or stray bytes): either way not reusable.
      char b;
      ssize_t n = ::recv(out->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (out->nonblocking && blocking) ::fcntl(out->fd, F_SETFL, ::fcntl(out->fd, F_GETFL) & ~O_NONBLOCK);
        out->nonblocking = !blocking;
        return true;
      }
      closeFd(out->fd);
      std::lock_guard lk(mu_);
      found = false;
      for (size_t k = idle_.size(); k-- > 0;) {
        if (idle_[k].authority != authority) continue;
        *out = std::move(idle_[k]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(k));
        found = true;
        break;
      }
    }
    out->authority = std::string(authority);
    return false;
  }

  void give(conn c) {
    c.idle_since = Clock::now();
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < size_) {
        idle_.push_back(std::move(c));
        return;
      }
    }
    closeFd(c.fd);
  }

  // A new connection; blocking afterwards, its waits cut into slices.
  static bool dial(const base::Context& ctx, std::string_view authority, Clock::time_point deadline, conn* c,
                   std::string* why) {
    std::string host, port;
    if (!splitHostPort(authority, &host, &port)) {
      *why = "bad address";
      return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      *why = fmt::format("resolve {}: {}", host, gai_strerror(rc));
      return false;
    }
    *why = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        *why = std::strerror(errno);
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) rc = awaitConnect(ctx, fd, deadline, why);
      else if (rc != 0) *why = fmt::format("connect: {}", std::strerror(errno));
      if (rc != 0) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{.tv_sec = 0, .tv_usec = std::chrono::microseconds(kSlice).count()};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      c->fd = fd;
      break;
    }
    ::freeaddrinfo(res);
    return c->fd >= 0;
  }

  static int awaitConnect(const base::Context& ctx, int fd, Clock::time_point deadline, std::string* why) {
    for (;;) {
      if (ctx.Done()) {
        *why = ctx.Cause().message();
        return -1;
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        *why = "connect: timed out";
        return -1;
      }
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(left, kSlice));
      int n = ::poll(&p, 1, static_cast<int>(ms.count()) + 1);
      if (n < 0 && errno != EINTR) {
        *why = fmt::format("connect: {}", std::strerror(errno));
        return -1;
      }
      if (n <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return 0;
      *why = fmt::format("connect: {}", std::strerror(err));
      return -1;
    }
  }

  // Why a wait must end now, or "".
  static std::string stopped(const base::Context& ctx, Clock::time_point deadline) {
    if (ctx.Done()) return ctx.Cause().message();
    if (Clock::now() >= deadline) return "timed out";
    return "";
  }

  static outcome exchange(const base::Context& ctx, int fd, std::string_view head, std::string_view body,
                          Clock::time_point deadline, Answer* a) {
    outcome o;
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = body.empty() ? 1 : 2;
    while (m.msg_iovlen > 0) {
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto why = stopped(ctx, deadline); !why.empty()) {
            o.why = why;
            return o;
          }
          continue;
        }
        o.kind = outcome::kUnsent;
        o.why = fmt::format("write: {}", std::strerror(errno));
        return o;
      }
      auto left = static_cast<size_t>(n);
      while (m.msg_iovlen > 0 && left >= m.msg_iov[0].iov_len) {
        left -= m.msg_iov[0].iov_len;
        ++m.msg_iov;
        --m.msg_iovlen;
      }
      if (m.msg_iovlen > 0) {
        m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + left;
        m.msg_iov[0].iov_len -= left;
      }
    }

    reader in(a);
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto why = stopped(ctx, deadline); !why.empty()) return in.stop(why);
          continue;
        }
        int err = errno;
        return in.error(err == ECONNRESET || err == EPIPE, fmt::format("read: {}", std::strerror(err)));
      }
      if (n == 0) return in.ended(fd);
      if (auto o = in.take(std::string_view(buf, static_cast<size_t>(n)))) return std::move(*o);
    }
  }

  // A connection that ended with no answer byte: a reset after its close
  // means the peer had closed before the request arrived, or left it unread.
  static outcome::Kind closedHow(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == ECONNRESET || err == EPIPE ? outcome::kReset : outcome::kClosed;
  }

  // The status and type of an answer whose head has come.
  static void takeHead(http::response_parser<cappedBody>& p, Answer* a) {
    auto& msg = p.get();
    a->status = msg.result_int();
    for (const auto& f : msg) {
      if (f.name() == http::field::content_type) a->content_type = std::string(f.value());
    }
  }

  static outcome answered(http::response_parser<cappedBody>& p, bool clean, Answer* a) {
    auto& msg = p.get();
    takeHead(p, a);
    a->body = std::move(msg.body());
    outcome o;
    o.kind = outcome::kAnswered;
    o.keep = clean && msg.keep_alive() && !p.need_eof();
    return o;
  }

  size_t size_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<conn> idle_;  // guarded by mu_; the most recently used last
};

}  // namespace

bool splitHostPort(std::string_view authority, std::string* host, std::string* port) {
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    *port = rest.starts_with(':') ? std::string(rest.substr(1)) : "80";
    return true;
  }
  size_t colon = authority.rfind(':');
  *host = std::string(authority.substr(0, colon));
  *port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  return !host->empty();
}

std::shared_ptr<Client> NewClient(size_t size, std::chrono::milliseconds timeout) {
  return std::make_shared<pool>(size, timeout);
}

}  // namespace orvanel::hec
