// One connection of the listener, plain or over TLS, on its I/O thread
// from accept to close. Its parts are defined by concern: listener_conn.cpp
// (the connection, its requests and keep-alive), listener_body.cpp (the
// request's body) and listener_answer.cpp (the answer and its writes); each
// instantiates for both kinds what the others call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/server/listener_internal.h"

namespace orvanel::server {

// The response a handler builds: held whole and sent when the handler
// returns, unless the handler flushes (from the first Flush on it goes out as
// it is written, through the connection's I/O thread) or defers it (sent at
// Done).
class ConnWriter : public ResponseWriter, public Deferrable, public std::enable_shared_from_this<ConnWriter> {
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
  base::Result<size_t> WriteOwned(std::string&& data) override {
    if (!body_.empty() || streaming_) return Write(std::string_view(data));
    if (!wrote_) WriteHeader(200);
    if (failed_) return base::Fail(kErrClientGone);
    body_ = std::move(data);
    return body_.size();
  }
  // Kept as a piece of the answer and sent from where it is, unless the
  // answer streams or has as many pieces as one write takes.
  base::Result<size_t> WriteShared(std::shared_ptr<const std::string> data) override {
    if (!data || data->empty() || streaming_ || pieces_.size() + 2 > kMaxPieces) {
      return Write(data ? std::string_view(*data) : std::string_view());
    }
    if (!wrote_) WriteHeader(200);
    if (failed_) return base::Fail(kErrClientGone);
    if (!body_.empty()) pieces_.push_back({std::move(body_), nullptr});
    body_.clear();
    const size_t n = data->size();
    pieces_.push_back({std::string(), std::move(data)});
    return n;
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
    if (first) Flatten();
    streaming_ = true;
    if (!first && body_.empty()) return base::kOk;
    if (!conn_->SendNow(*this, first)) {
      failed_ = true;
      return base::Fail(kErrClientGone);
    }
    return base::kOk;
  }

  std::shared_ptr<Deferred> DeferAnswer() override {
    if (streaming_ || deferred_ || !request_) return nullptr;
    deferred_ = true;
    return conn_->Defer(shared_from_this(), request_);
  }

  // Above this much written and not sent, a streaming answer sends it.
  static constexpr size_t kStreamChunk = 256 * 1024;
  // The most pieces an answer keeps: with its head and body_ they go out in
  // one write.
  static constexpr size_t kMaxPieces = 6;

  // The body's bytes so far: the pieces, then body_.
  size_t BodySize() const {
    size_t n = body_.size();
    for (const auto& p : pieces_) n += p.size();
    return n;
  }
  // The pieces and body_ as one body_, for an answer that starts to stream.
  void Flatten() {
    if (pieces_.empty()) return;
    std::string all;
    all.reserve(BodySize());
    for (const auto& p : pieces_) all.append(p.bytes());
    all.append(body_);
    body_ = std::move(all);
    pieces_.clear();
  }
  // A deferred answer's two ends, in either order (later_).
  static constexpr int kReturned = 1, kDone = 2, kAbort = 4;

  Headers header_;
  int status_ = 200;
  bool wrote_ = false;
  // Bytes written before a shared piece, or the shared piece itself.
  struct Piece {
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }
    size_t size() const { return bytes().size(); }
  };
  std::vector<Piece> pieces_;  // the body's start, before body_
  std::string body_;
  bool streaming_ = false;  // the head has gone out
  bool chunked_ = false;    // set with the head
  bool failed_ = false;     // a send failed: the client has gone
  bool inline_ = false;     // served on the I/O thread
  bool head_ = false;       // the answer of a HEAD request
  bool deferred_ = false;   // the handler asked to answer later
  std::atomic<int> later_{0};
  // The request of a worker or the I/O thread, which a deferred answer
  // holds; none for a later handler's (which finishes by itself).
  std::shared_ptr<Request> request_;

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
  ~Conn() override;

  // Before Start: what the accept hook decided.
  void Admit(bool busy, std::function<void()> release) {
    busy_ = busy;
    release_ = std::move(release);
  }

  void Start();

  IoExecutor Executor() { return io_->Executor(); }

  void PostDeadline(SteadyClock::time_point t) override;
  void CloseIfIdle() override;
  void IdleExpired() override;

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

  // The connection, its requests and keep-alive (listener_conn.cpp).
  void AnswerPlainHTTP();
  void Release();
  void Close();
  void Linger();
  void SetActive(bool on);
  void WaitRequest();
  void WaitReadable(bool first);
  void AwaitData(bool first);
  void ReadHeader();
  void ParseHeader();
  void WriteRawAndClose(std::string text);
  void OnHeader(beast::error_code ec);
  void Dispatch(std::shared_ptr<Request> req);
  void Watch();
  template <typename F>
  bool Aborted(F&& serve);
  void Run(std::shared_ptr<Request> req);
  class LaterAnswer;
  void RunLater(std::shared_ptr<Request> req);
  class DeferredAnswer;
  std::shared_ptr<Deferred> Defer(std::shared_ptr<ConnWriter> w, std::shared_ptr<Request> req) override;
  void Settle(const std::shared_ptr<ConnWriter>& w, int bits);
  void AnswerLater(const std::shared_ptr<ConnWriter>& w, const std::shared_ptr<Request>& req, bool abort);
  void EndContext();
  void NextRequest();

  // The request's body (listener_body.cpp).
  void ReadBodyAndDispatch(std::shared_ptr<Request> req);
  template <typename F>
  void SendContinue(F next);
  // Bodies up to this size are read before the handler runs.
  static constexpr uint64_t kPreReadBytes = 1 << 20;
  // The read size of a chunked body, whose length is not known ahead.
  static constexpr uint64_t kBodyBlock = 64 * 1024;
  void LimitBody(uint64_t limit);
  void ReserveBody();
  // The read deadline extendUpload gives: the most a pre-read may wait.
  static constexpr std::chrono::hours kLongestUpload{1};
  class HeldBody;
  class Body;
  void ReadSome(std::span<char> out, size_t limit, std::shared_ptr<std::promise<base::Result<size_t>>> done,
                size_t filled);
  void ReadBody(size_t limit, std::shared_ptr<std::promise<base::Result<std::string>>> done);
  template <typename F>
  void ReadBodyLoop(F done, std::optional<SteadyClock::time_point> until);

  // The answer (listener_answer.cpp).
  void Respond(std::shared_ptr<ConnWriter> w, bool head, bool abort);
  // The most plain text one TLS record holds.
  static constexpr size_t kRecord = 16 * 1024;
  // A head and the body's pieces, in the order they go out.
  using Parts = std::array<asio::const_buffer, ConnWriter::kMaxPieces + 2>;
  static void Consume(Parts& parts, size_t n);
  template <typename F>
  void WriteOut(Parts bufs, F done);
  void AfterWrite(beast::error_code ec, bool keep, bool linger);
  static bool Bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }
  static void AppendChunk(std::string& out, std::string_view data);
  void AppendHead(std::string& out, ConnWriter& w, bool head, bool& keep, bool stream);
  bool SendNow(ConnWriter& w, bool first) override;
  static void AppendField(std::string& out, std::string_view k, std::string_view v);
  static std::string HTTPDate();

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

}  // namespace orvanel::server
