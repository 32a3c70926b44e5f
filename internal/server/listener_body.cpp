// A request's body: read whole before the handler when it is small (or
// chunked, up to a limit), or read for the handler as it asks, a piece or
// all of it; each read within the gap limit and the request's read deadline,
// and "Expect: 100-continue" answered first.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/server/listener_conn.h"

namespace orvanel::server {

// The body read here before the handler (small or chunked) or a reader the
// handler reads it through, then the handler.
template <class Stream>
void Conn<Stream>::ReadBodyAndDispatch(std::shared_ptr<Request> req) {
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
template <class Stream>
template <typename F>
void Conn<Stream>::SendContinue(F next) {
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

template <class Stream>
void Conn<Stream>::LimitBody(uint64_t limit) {
  parser_->body_limit(limit);
  body_room_ = limit;
}

// Beast reads into the buffer's free room (at least 512 bytes), and an
// idle connection's buffer was shrunk to its first small read: without
// room made here a body came 512 bytes a read. The room is what is known
// to be coming, the rest of a declared length or a block of a chunked
// body, within the body's limit and the buffer's.
template <class Stream>
void Conn<Stream>::ReserveBody() {
  uint64_t want = kBodyBlock;
  if (auto left = parser_->content_length_remaining()) want = std::min(want, *left);
  want = std::min(want, body_room_);
  size_t room = std::min<size_t>(buf_.size() + static_cast<size_t>(want), buf_.max_size());
  if (room > buf_.capacity()) buf_.reserve(room);
}

// A body read whole before its handler runs; it counts as read in time
// when it had arrived by the request's read deadline as the handler left it.
template <class Stream>
class Conn<Stream>::HeldBody : public BodyReader {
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
template <class Stream>
class Conn<Stream>::Body : public BodyReader {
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
    asio::post(c->Executor(), [c, out, limit, done] { c->ReadSome(out, limit, done, 0); });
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
// whole body's, set on the parser at the first piece. filled is what this
// piece already took on this visit.
template <class Stream>
void Conn<Stream>::ReadSome(std::span<char> out, size_t limit,
                            std::shared_ptr<std::promise<base::Result<size_t>>> done, size_t filled) {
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
        self->ReadSome(out, limit, done, 0);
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
  if (out.empty()) {
    done->set_value(size_t{0});
    return;
  }
  // Each read is moved into the piece at once, while it is still in the
  // cache: gathered in the parser's body first, a 1 MiB piece was copied
  // cold, and that copy cost the I/O thread more than the socket's.
  if (!body.empty()) {
    size_t n = std::min(out.size() - filled, body.size());
    std::memcpy(out.data() + filled, body.data(), n);
    body.erase(0, n);
    filled += n;
  }
  // What has arrived besides is read on this visit while the piece has
  // room: each hop to the I/O thread and back costs more than the copy.
  beast::error_code avail_ec;
  bool more = filled > 0 && filled < out.size() && !parser_->is_done() &&
              Lowest().socket().available(avail_ec) > 0 && !avail_ec;
  if (filled > 0 && !more) {
    done->set_value(filled);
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
                        [self = this->shared_from_this(), out, limit, done, filled](beast::error_code ec, size_t) {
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
                          self->ReadSome(out, limit, done, filled);
                        });
}

template <class Stream>
void Conn<Stream>::ReadBody(size_t limit, std::shared_ptr<std::promise<base::Result<std::string>>> done) {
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
template <class Stream>
template <typename F>
void Conn<Stream>::ReadBodyLoop(F done, std::optional<SteadyClock::time_point> until) {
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

// What the other parts of a connection call, for both kinds.
template void PlainConn::ReadBodyAndDispatch(std::shared_ptr<Request>);
template void TLSConn::ReadBodyAndDispatch(std::shared_ptr<Request>);
template void PlainConn::LimitBody(uint64_t);
template void TLSConn::LimitBody(uint64_t);
template void PlainConn::ReserveBody();
template void TLSConn::ReserveBody();

}  // namespace orvanel::server
