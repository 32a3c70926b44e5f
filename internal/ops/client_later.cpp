// The client's exchange with its answer awaited on an I/O thread: a caller
// following a job (a page polling its output) holds no thread while the
// root helper answers. Same line, limits and errors as HelperClient::Do.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <chrono>
#include <cstring>
#include <memory>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/helper/client/client.h"
#include "internal/ops/client.h"

namespace orvanel::ops {

namespace {

namespace asio = boost::asio;
using unix_stream = asio::local::stream_protocol;
using Answer = base::Result<helper::HelperResponse>;

// One exchange: its socket, its deadline's timer and the caller's cancel,
// either of which closes the socket. done runs once, on the I/O thread.
class exchangeLater : public std::enable_shared_from_this<exchangeLater> {
 public:
  exchangeLater(asio::io_context& io, std::string socket, const base::Context& ctx, std::string line,
                std::function<void(Answer)> done)
      : sock_(io), timer_(io), path_(std::move(socket)), ctx_(ctx), out_(std::move(line)), done_(std::move(done)) {}

  // On the caller's thread: the connect and the request line, which a
  // local socket takes at once, so that only the answer is waited for on the
  // I/O thread. A connect that would wait is left to that thread whole.
  void Begin() {
    auto fail = [this](base::Error err) {
      asio::post(sock_.get_executor(), [self = shared_from_this(), err = std::move(err)]() mutable {
        std::lock_guard lock(self->mu_);
        self->Finish(base::Fail(std::move(err)));
      });
    };
    if (ctx_.Done()) return fail(ctx_.Err());
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return fail(base::Error(helper::kErrHelperNotRunning));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return fail(base::Error(fmt::format("dial unix {}: path too long", path_)));
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(base::Error(fmt::format("dial unix {}: {}", path_, base::ErrnoText(errno))));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      int e = errno;
      ::close(fd);
      if (e == ECONNREFUSED) return fail(base::Error(helper::kErrHelperNotRunning));
      if (e == EAGAIN || e == EINPROGRESS || e == EINTR) {
        asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Start(); });
        return;
      }
      return fail(base::Error(fmt::format("dial unix {}: connect: {}", path_, base::ErrnoText(e))));
    }
    ssize_t n = ::send(fd, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return fail(base::Error(fmt::format("write unix {}: {}", path_, base::ErrnoText(e))));
    }
    sent_ = n > 0 ? static_cast<size_t>(n) : 0;
    // The I/O thread's handlers wait for the rest of this.
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    sock_.assign(unix_stream(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(base::Error(fmt::format("dial unix {}: {}", path_, ec.message())));
    }
    Watch();
    if (sent_ < out_.size()) return Write();
    Read();
  }

  // On the I/O thread: the whole exchange.
  void Start() {
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return Finish(base::Fail(ctx_.Err()));
    Watch();
    sock_.async_connect(unix_stream::endpoint(path_), [self = shared_from_this()](boost::system::error_code ec) {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return self->Finish(base::Fail(*self->stopped_));
      if (ec == asio::error::connection_refused) return self->Finish(base::Fail(helper::kErrHelperNotRunning));
      if (ec) return self->Finish(base::Failf("dial unix {}: connect: {}", self->path_, ec.message()));
      self->Write();
    });
  }

 private:
  // The deadline and the caller's cancel, either of which closes the socket.
  void Watch() {
    auto remaining = ctx_.Remaining();
    timer_.expires_after(remaining ? *remaining : std::chrono::seconds(30));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      std::lock_guard lock(self->mu_);
      if (!ec) self->Stop(base::Error("i/o timeout"));
    });
    // The cancel comes from any thread; the socket is the I/O thread's.
    std::weak_ptr<exchangeLater> weak = weak_from_this();
    auto ex = sock_.get_executor();
    cancel_hook_ = ctx_.OnCancel([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu_);
          self->Stop(self->ctx_.Err());
        }
      });
    });
  }

  void Write() {
    asio::async_write(sock_, asio::buffer(out_) + sent_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return self->Finish(base::Fail(*self->stopped_));
      if (ec) return self->Finish(base::Failf("write unix {}: {}", self->path_, ec.message()));
      self->Read();
    });
  }

  void Read() {
    sock_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      std::lock_guard lock(self->mu_);
      self->OnRead(ec, n);
    });
  }

  void OnRead(boost::system::error_code ec, size_t n) {
    if (!ec) {
      const char* nl = static_cast<const char*>(std::memchr(buf_, '\n', n));
      in_.append(buf_, nl ? static_cast<size_t>(nl - buf_) + 1 : n);
      // Never hold more than one line's worth of a misbehaving peer.
      if (in_.size() > helper::kHelperLineMax + 1) return Finish(base::Fail("helper: bad reply: the reply is over 1 MiB"));
      if (nl) return Parse();
      return Read();
    }
    // What came before the end, a time-out or a failed read is the answer.
    if (!in_.empty()) return Parse();
    if (stopped_) return Finish(base::Fail(*stopped_));
    if (ec == asio::error::eof) return Finish(base::Fail("EOF"));
    Finish(base::Failf("read unix {}: {}", path_, ec.message()));
  }

  void Parse() {
    helper::HelperResponse resp;
    if (auto st = json::Unmarshal(in_, &resp); !st) return Finish(base::Wrap(st.error(), "helper: bad reply"));
    if (!resp.OK && resp.Error == helper::kErrHelperRefused.message) {
      return Finish(base::Fail(helper::kErrHelperRefused));
    }
    Finish(std::move(resp));
  }

  void Stop(base::Error why) {
    if (finished_ || stopped_) return;
    stopped_ = std::move(why);
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  void Finish(Answer a) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    cancel_hook_.reset();
    boost::system::error_code ignored;
    sock_.close(ignored);
    auto done = std::move(done_);
    done(std::move(a));
  }

  unix_stream::socket sock_;
  asio::steady_timer timer_;
  std::string path_;
  base::Context ctx_;
  std::string out_;
  std::string in_;
  char buf_[4096];
  std::shared_ptr<void> cancel_hook_;
  std::optional<base::Error> stopped_;
  bool finished_ = false;
  size_t sent_ = 0;  // of out_, by Begin
  std::function<void(Answer)> done_;
  // Held by Begin until its operations are under way, and by each handler
  // on the I/O thread.
  std::mutex mu_;
};

}  // namespace

void Client::StatusLater(boost::asio::io_context& io, const base::Context& ctx, const std::string& id,
                         int64_t offset, std::function<void(base::Result<Job>)> done) const {
  auto data = json::Marshal(helperRequest{.Do = "status", .ID = id, .Offset = offset});
  auto line = data ? json::Marshal(helper::HelperRequest{.Action = "ops", .Data = *data}) : data;
  if (!line) {
    asio::post(io, [done = std::move(done), err = line.error()] { done(base::Fail(err)); });
    return;
  }
  *line += '\n';
  auto x = std::make_shared<exchangeLater>(io, Socket, ctx, std::move(*line), [done = std::move(done)](Answer a) {
    if (!a) return done(base::Fail(std::move(a).error()));
    if (!a->OK) return done(base::Fail(base::Error(kErrRefusal, a->Error)));
    Job job;
    if (auto st = json::Unmarshal(a->Output, &job); !st) {
      return done(base::Fail("helper: bad reply to ops: " + st.error().message()));
    }
    done(std::move(job));
  });
  x->Begin();
}

}  // namespace orvanel::ops
