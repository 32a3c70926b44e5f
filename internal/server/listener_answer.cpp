// The answer: its head written by hand, sent whole with its body in one
// write where the socket takes it, streamed from the handler's first Flush,
// each part within the write time-out; then keep-alive or close.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "internal/server/listener_conn.h"

namespace orvanel::server {

template <class Stream>
void Conn<Stream>::Respond(std::shared_ptr<ConnWriter> w, bool head, bool abort) {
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
  // The head, then the body's pieces where the handler left them.
  Parts parts{};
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
    parts[0] = asio::buffer(*out);
  } else {
    // The head is written by hand into this thread's scratch, and goes out
    // with the body where the handler left it: one write per answer.
    thread_local std::string scratch;
    if (scratch.capacity() > (64 << 10)) scratch = std::string();
    scratch.clear();
    AppendHead(scratch, *w, head, keep, false);
    parts[0] = asio::buffer(scratch);
    if (!head && !bodyless) {
      size_t k = 1;
      for (const auto& p : w->pieces_) parts[k++] = asio::buffer(p.bytes());
      parts[k] = asio::buffer(w->body_);
    }
  }
  bool linger = !keep && (!body_done_ || body_failed_);
  Lowest().expires_never();
  size_t sent = 0;
  if constexpr (!kTLS) {
    // Most answers fit the socket's buffer: written now, with no write
    // operation held per connection; what is left goes out as before. The
    // end is posted all the same, so pipelined requests do not recurse.
    beast::error_code ec;
    sent = Lowest().socket().write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
    } else if (ec || sent == asio::buffer_size(parts)) {
      asio::post(Executor(),
                 [self = this->shared_from_this(), keep, linger, ec] { self->AfterWrite(ec, keep, linger); });
      return;
    }
  }
  // The head leaves the thread's scratch; the writer holds the body.
  if (!out) out = std::make_shared<std::string>(static_cast<const char*>(parts[0].data()), parts[0].size());
  parts[0] = asio::buffer(*out);
  if constexpr (!kTLS) {
    Consume(parts, sent);
  } else {
    // The head goes in one record with the body's start (not a record of
    // its own), the rest from where the handler left it.
    size_t room = kRecord > out->size() ? kRecord - out->size() : 0;
    size_t took = 0;
    for (size_t i = 1; i < parts.size() && took < room; ++i) {
      size_t take = std::min(room - took, parts[i].size());
      out->append(static_cast<const char*>(parts[i].data()), take);
      took += take;
    }
    Parts body = parts;
    body[0] = asio::const_buffer();
    Consume(body, took);
    parts = Parts{asio::buffer(*out)};
    std::copy(body.begin(), body.end() - 1, parts.begin() + 1);
  }
  WriteOut(parts, [self = this->shared_from_this(), keep, linger, out, w](beast::error_code ec) {
    self->AfterWrite(ec, keep, linger);
  });
}

// Drops the first n bytes of parts, then the empty ones, keeping the order.
template <class Stream>
void Conn<Stream>::Consume(Parts& parts, size_t n) {
  Parts left{};
  size_t k = 0;
  for (auto b : parts) {
    size_t d = std::min(n, b.size());
    b += d;
    n -= d;
    if (b.size() > 0) left[k++] = b;
  }
  parts = left;
}

// Writes the parts whole, in order, each part the client takes within the
// write time-out of the one before. The stream is never handed a sequence
// that starts with an empty buffer: Beast's TLS stream writes nothing for
// one whose next buffer is over a record's size, and a composed write takes
// a write of nothing for its end (the body would never follow its head).
template <class Stream>
template <typename F>
void Conn<Stream>::WriteOut(Parts bufs, F done) {
  Consume(bufs, 0);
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
    Consume(bufs, n);
    self->WriteOut(bufs, std::move(done));
  });
}

template <class Stream>
void Conn<Stream>::AfterWrite(beast::error_code ec, bool keep, bool linger) {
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

template <class Stream>
void Conn<Stream>::AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  out += fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out += "\r\n";
}

// The status line and the header block. A streamed answer (stream) goes
// chunked on HTTP/1.1 unless the handler gave its length, and to the end of
// the connection on HTTP/1.0.
template <class Stream>
void Conn<Stream>::AppendHead(std::string& out, ConnWriter& w, bool head, bool& keep, bool stream) {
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
  const size_t size = w.BodySize();
  if (!has_type && size > 0 && !bodyless) AppendField(out, "Content-Type", "text/plain; charset=utf-8");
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
    bool keep_handler_length = head && size == 0 && !handler_length.empty();
    AppendField(out, "Content-Length", keep_handler_length ? handler_length : std::to_string(size));
  }
  if (!keep && version == 11) AppendField(out, "Connection", "close");
  if (keep && version == 10) AppendField(out, "Connection", "keep-alive");
  out += "\r\n";
}

template <class Stream>
bool Conn<Stream>::SendNow(ConnWriter& w, bool first) {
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
    self->WriteOut(Parts{asio::buffer(*out)}, [out, done](beast::error_code ec) {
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

// A header line; CR and LF inside a value become spaces, as Go writes them.
template <class Stream>
void Conn<Stream>::AppendField(std::string& out, std::string_view k, std::string_view v) {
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

template <class Stream>
std::string Conn<Stream>::HTTPDate() {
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

// What the other parts of a connection call, for both kinds.
template void PlainConn::Respond(std::shared_ptr<ConnWriter>, bool, bool);
template void TLSConn::Respond(std::shared_ptr<ConnWriter>, bool, bool);
template bool PlainConn::SendNow(ConnWriter&, bool);
template bool TLSConn::SendNow(ConnWriter&, bool);

}  // namespace orvanel::server
