// The HTTP types every handler of the engine is written against: a request, a
// response writer and a handler function. The listener (listener.h) fills
// them from Beast; nothing here depends on Asio or Beast.
//
//   void handleHealthz(server::ResponseWriter& w, server::Request& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("ok\n");
//   }
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::server {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Entry>& All() const { return entries_; }
  void Reserve(size_t n) { entries_.reserve(n); }

 private:
  std::vector<Entry> entries_;
};

// Reads the request body on demand; made by the listener.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole remaining body, failing past limit bytes with kErrBodyTooLarge.
  virtual base::Result<std::string> ReadAll(size_t limit) = 0;
  // The body a piece at a time into buf: the bytes read, 0 at its end. The
  // same deadline and limit rules as ReadAll; limit counts the whole body and
  // must be the same on every call. This form reads the body whole first;
  // the listener's readers stream it.
  virtual base::Result<size_t> Read(std::span<char> buf, size_t limit);

 private:
  std::optional<std::string> whole_;
  size_t whole_off_ = 0;
};

// Why a request's context ends when its caller leaves before the answer.
inline constexpr base::Kind kErrClientGone{"client_gone", "the client closed the connection"};
// Flush on a writer that holds the whole answer until the handler returns.
inline constexpr base::Kind kErrNoStreaming{"no_streaming", "http: the response writer does not stream"};

inline constexpr base::Kind kErrBodyTooLarge{"body_too_large", "http: request body too large", base::Category::kValidation};

// The route pattern's wildcards of the request that matched it.
struct PathParam {
  std::string name;
  std::string value;
};

struct RequestInfo;  // server.h: the request id and the account let through
struct Forwarded;    // proxy.h: what a trusted proxy reported

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // decoded path, without the query
  std::string raw_path;   // the path as sent
  std::string raw_query;  // after "?", undecoded
  std::string host;       // Host header
  int version = 11;       // 10 or 11
  Headers header;
  std::string remote_addr;  // "ip:port", "[ip]:port" for IPv6
  bool tls = false;
  std::string tls_server_name;                // SNI
  std::string tls_alpn;                       // the negotiated protocol
  int tls_version = 0;                        // 0x0303 TLS 1.2, 0x0304 TLS 1.3; 0 in the clear
  // The connection came over its listener's connection limit.
  bool busy = false;
  std::vector<std::string> peer_certificates;  // DER, leaf first
  int64_t content_length = -1;                // -1 when unknown (chunked)
  // Ends when the client goes away (cause kErrClientGone) or the server
  // stops serving; work done for the caller watches it.
  base::Context ctx = base::Context::Background();

  // Set by the route table.
  std::string pattern;
  std::vector<PathParam> path_values;
  // Set by the middleware.
  std::shared_ptr<RequestInfo> info;
  std::shared_ptr<const Forwarded> forwarded;
  // The signed-in principal, put there by the route guard.
  std::any principal;

  std::shared_ptr<BodyReader> body;

  // The value of the wildcard {name}, or "".
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded, or "".
  std::string Query(std::string_view key) const;
  // Every value of a query parameter, decoded, in order.
  std::vector<std::string> QueryAll(std::string_view key) const;
  // The body, at most limit bytes; "" when there is none.
  base::Result<std::string> ReadBody(size_t limit = 32 << 20);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call sends the status; later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  // Sends status 200 first if none was sent.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Write of bytes the writer may keep as they are: a large answer made
  // whole is not copied again (nor its room allocated twice).
  virtual base::Result<size_t> WriteOwned(std::string&& data) { return Write(std::string_view(data)); }
  // Write of bytes kept elsewhere and never changed (a cached answer): the
  // writer may send them from where they are, holding a share until sent.
  virtual base::Result<size_t> WriteShared(std::shared_ptr<const std::string> data) {
    return Write(data ? std::string_view(*data) : std::string_view());
  }
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Moves the read deadline of the request's connection; false when this
  // writer has no connection.
  virtual bool SetReadDeadline(std::chrono::steady_clock::time_point) { return false; }
  // Sends the status, the headers and the body written so far, and from then
  // on sends as it goes: chunked, or as it is when the handler set
  // Content-Length. Fails with kErrNoStreaming on a writer that holds the
  // answer, or when the client has gone.
  virtual base::Status Flush() { return base::Fail(kErrNoStreaming); }
};

// Flush of the first writer in the wrapping chain that streams (the
// middleware's recorder does not; the listener's writer does).
base::Status Flush(ResponseWriter& w);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Runs fn, a wait that may last long (for a job's end, say), on the handler's
// thread without it counting against the listener's worker pool: the pool
// starts another worker for as long as fn runs, so many waiting requests
// leave the others served. Off a worker thread fn simply runs.
void LongWait(const std::function<void()>& fn);

// Thrown by a handler to drop its answer and the connection (Go's
// http.ErrAbortHandler); the middleware lets it through without logging.
struct AbortHandler {};

// Percent-decoding of a path segment or query part ("+" as space when
// plus_space); invalid escapes fail.
base::Result<std::string> Unescape(std::string_view s, bool plus_space);

}  // namespace orvanel::server
