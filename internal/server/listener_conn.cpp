// A connection from its start to its close: the TLS handshake, the wait
// for each request (parked, for a plain one), its header, the handler's run
// on a worker, the I/O thread or later, the watch for a client that leaves,
// and keep-alive.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/server/listener_conn.h"

namespace orvanel::server {

template <class Stream>
Conn<Stream>::~Conn() {
  Release();
  IdleList::Remove(this);  // when destroyed with its context, waiting
  if (in_request_) srv_->Leave();
  srv_->Remove(this);
}

template <class Stream>
void Conn<Stream>::Start() {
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
                                if (ec.category() == asio::error::get_ssl_category() &&
                                    ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
                                  self->AnswerPlainHTTP();
                                }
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

// A plain HTTP request on the TLS port, most often a client set up before the
// engine moved to HTTPS: one answer that says so, rather than a close the
// client can only call an answer cut short. The socket's buffer takes it whole.
template <class Stream>
void Conn<Stream>::AnswerPlainHTTP() {
  static constexpr std::string_view kBody =
      R"j({"error":"this engine serves HTTPS on this port: a client set up with its http:// address needs )j"
      R"j(the https:// one (a collector: enroll it again from the engine's install line)"})j"
      "\n";
  const std::string answer = fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kBody.size(), kBody);
  beast::error_code ignored;
  asio::write(Socket(), asio::buffer(answer), ignored);
}

template <class Stream>
void Conn<Stream>::PostDeadline(SteadyClock::time_point t) {
  // A handler on the I/O thread reads its body before a posted job runs.
  if (inline_) {
    deadline_ = t;
    return;
  }
  asio::post(Executor(), [self = this->shared_from_this(), t] { self->deadline_ = t; });
}

template <class Stream>
void Conn<Stream>::CloseIfIdle() {
  asio::post(Executor(), [self = this->shared_from_this()] {
    if (!self->in_request_) self->Close();
  });
}

template <class Stream>
void Conn<Stream>::IdleExpired() {
  idle_wait_ = false;
  after_watch_ = false;
  Close();
}

template <class Stream>
void Conn<Stream>::Release() {
  if (auto r = std::move(release_)) {
    release_ = nullptr;
    r();
  }
}

template <class Stream>
void Conn<Stream>::Close() {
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
template <class Stream>
void Conn<Stream>::Linger() {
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

template <class Stream>
void Conn<Stream>::SetActive(bool on) {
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
template <class Stream>
void Conn<Stream>::WaitRequest() {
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
template <class Stream>
void Conn<Stream>::WaitReadable(bool first) {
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

template <class Stream>
void Conn<Stream>::AwaitData(bool first) {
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

template <class Stream>
void Conn<Stream>::ReadHeader() {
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
template <class Stream>
void Conn<Stream>::ParseHeader() {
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

template <class Stream>
void Conn<Stream>::WriteRawAndClose(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  Lowest().expires_after(std::chrono::seconds(5));
  asio::async_write(S(), asio::buffer(*data), [self = this->shared_from_this(), data](beast::error_code, size_t) {
    self->Close();
  });
}

template <class Stream>
void Conn<Stream>::OnHeader(beast::error_code ec) {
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
  if constexpr (kTLS) FillRequestTLS(S().native_handle(), req.get());
  body_done_ = parser_->is_done();
  stream_started_ = false;
  auto [ctx, cancel] = io_->Requests().WithCancelCause();
  req->ctx = ctx;
  cancel_ = std::move(cancel);
  ++served_;
  ReadBodyAndDispatch(req);
}

template <class Stream>
void Conn<Stream>::Dispatch(std::shared_ptr<Request> req) {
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
template <class Stream>
void Conn<Stream>::Watch() {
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

// Runs a handler: true when it aborted the answer or threw (logged).
template <class Stream>
template <typename F>
bool Conn<Stream>::Aborted(F&& serve) {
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

template <class Stream>
void Conn<Stream>::Run(std::shared_ptr<Request> req) {
  auto self = this->shared_from_this();
  auto w = std::make_shared<ConnWriter>(self);
  w->inline_ = inline_;
  w->head_ = req->method == "HEAD";
  w->request_ = req;
  // A copy: the I/O thread ends the context once the handler returned.
  const base::Context::CancelCauseFunc cancel = cancel_;
  current_cancel = &cancel;
  const bool abort = Aborted([&] { srv_->opts.handler(*w, *req); });
  current_cancel = nullptr;
  bool head = w->head_;
  req->body.reset();
  if (w->deferred_) {
    w->request_.reset();
    if (inline_) {
      // As for a worker: a client that leaves before the answer ends the
      // request's context.
      in_handler_ = true;
      if (body_done_) Watch();
    }
    Settle(w, abort ? ConnWriter::kReturned | ConnWriter::kDone | ConnWriter::kAbort : ConnWriter::kReturned);
  } else if (inline_) {
    w->request_.reset();
    Respond(w, head, abort);
  } else {
    w->request_.reset();
    asio::post(Executor(), [self, w, head, abort] { self->Respond(w, head, abort); });
  }
}

// An answer its handler on a worker defers: the connection, the writer and
// the request stay until Done. Its wait is cancelled, as a LongWait's is, as
// soon as the server begins to stop.
template <class Stream>
class Conn<Stream>::DeferredAnswer : public Deferred {
 public:
  DeferredAnswer(std::shared_ptr<Conn> c, std::shared_ptr<ConnWriter> w, std::shared_ptr<Request> r, uint64_t wait)
      : c_(std::move(c)), w_(std::move(w)), r_(std::move(r)), wait_(wait) {}
  ~DeferredAnswer() override {
    // Never done: the answer is given up (its connection closes), unless
    // the server has stopped and frees what is left itself.
    if (!done_.exchange(true)) End(ConnWriter::kDone | ConnWriter::kAbort);
  }
  asio::io_context& Context() override { return c_->io_->Context(); }
  ResponseWriter& Writer() override { return *w_; }
  void Done() override {
    if (!done_.exchange(true)) End(ConnWriter::kDone);
  }

 private:
  void End(int bits) {
    if (wait_) c_->srv_->workers.Forget(wait_);
    if (c_->srv_->stopped.load()) return;
    c_->Settle(w_, bits);
  }
  std::shared_ptr<Conn> c_;
  std::shared_ptr<ConnWriter> w_;
  std::shared_ptr<Request> r_;
  uint64_t wait_;
  std::atomic<bool> done_{false};
};

template <class Stream>
std::shared_ptr<Deferred> Conn<Stream>::Defer(std::shared_ptr<ConnWriter> w, std::shared_ptr<Request> req) {
  uint64_t wait = current_cancel && *current_cancel ? srv_->workers.Remember(*current_cancel) : 0;
  return std::make_shared<DeferredAnswer>(this->shared_from_this(), std::move(w), std::move(req), wait);
}

// The handler's return and the deferred answer's end come in either order,
// on different threads: the second sends the answer. An abort at the return
// sends at once, and a Done after it changes nothing.
template <class Stream>
void Conn<Stream>::Settle(const std::shared_ptr<ConnWriter>& w, int bits) {
  const int prev = w->later_.fetch_or(bits);
  const int now = prev | bits;
  const bool send = (bits & ConnWriter::kReturned) ? (now & ConnWriter::kDone) != 0
                                                   : !(prev & ConnWriter::kDone) && (prev & ConnWriter::kReturned);
  if (!send) return;
  const bool abort = (now & ConnWriter::kAbort) != 0;
  // A Done on this connection's own thread (the end of a wait there) sends
  // at once.
  if (Executor().running_in_this_thread()) return Respond(w, w->head_, abort);
  asio::post(Executor(), [self = this->shared_from_this(), w, abort] { self->Respond(w, w->head_, abort); });
}

// The answer of a later handler: given when it calls Done, on this thread.
template <class Stream>
class Conn<Stream>::LaterAnswer : public Later {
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

template <class Stream>
void Conn<Stream>::RunLater(std::shared_ptr<Request> req) {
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

template <class Stream>
void Conn<Stream>::AnswerLater(const std::shared_ptr<ConnWriter>& w, const std::shared_ptr<Request>& req, bool abort) {
  bool head = req->method == "HEAD";
  req->body.reset();
  Respond(w, head, abort);
}

template <class Stream>
void Conn<Stream>::EndContext() {
  // The handler has returned: its context ends, as Go's does.
  if (cancel_) cancel_(base::Error(base::kCanceled));
  cancel_ = nullptr;
}

// After an answer on a connection that stays: the next request. A watch
// read still waiting becomes that request's first read.
template <class Stream>
void Conn<Stream>::NextRequest() {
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

// What the other parts of a connection call, for both kinds.
template Conn<PlainStream>::~Conn();
template Conn<beast::ssl_stream<PlainStream>>::~Conn();
template void PlainConn::Start();
template void TLSConn::Start();
template void PlainConn::PostDeadline(SteadyClock::time_point);
template void TLSConn::PostDeadline(SteadyClock::time_point);
template void PlainConn::CloseIfIdle();
template void TLSConn::CloseIfIdle();
template void PlainConn::IdleExpired();
template void TLSConn::IdleExpired();
template void PlainConn::Close();
template void TLSConn::Close();
template void PlainConn::Linger();
template void TLSConn::Linger();
template void PlainConn::SetActive(bool);
template void TLSConn::SetActive(bool);
template void PlainConn::Dispatch(std::shared_ptr<Request>);
template void TLSConn::Dispatch(std::shared_ptr<Request>);
template void PlainConn::Watch();
template void TLSConn::Watch();
template void PlainConn::EndContext();
template void TLSConn::EndContext();
template void PlainConn::NextRequest();
template void TLSConn::NextRequest();
template std::shared_ptr<Deferred> PlainConn::Defer(std::shared_ptr<ConnWriter>, std::shared_ptr<Request>);
template std::shared_ptr<Deferred> TLSConn::Defer(std::shared_ptr<ConnWriter>, std::shared_ptr<Request>);

}  // namespace orvanel::server
